#include "planner.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "aggregate_registry.hpp"
#include "arguments.hpp"
#include "catalog_intake.hpp"
#include "errors.hpp"
#include "explain.hpp"
#include "policy.hpp"
#include "policy_spec.hpp"
#include "rewriter/rewriter.hpp"
#include "stats.hpp"
#include "text.hpp"

namespace nb = nanobind;

namespace lumaret::py {

namespace {

class PyPlanner {
 public:
  LumaretRewriter rewriter;

  // Marks the conversion of one method call's arguments, where host code may run (a `sources` sequence's
  // items), on the calling thread. Host code that calls this planner again from there, on the same thread,
  // raises RuntimeError instead of working on arguments half read: any call inside a change's conversion
  // ("Already mutably borrowed" for a reader), a change inside any conversion ("Already borrowed"). Other
  // threads are not held back: a conversion touches no engine state, and their calls wait for the engine's
  // lock as usual.
  class Borrow {
   public:
    static Borrow shared(PyPlanner& planner) { return Borrow(planner, false); }
    static Borrow exclusive(PyPlanner& planner) { return Borrow(planner, true); }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { release(); }
    // Ends the borrow before the call's engine work.
    void release() {
      if (!held_) return;
      held_ = false;
      std::lock_guard guard(planner_.borrows_mutex_);
      auto& borrows = planner_.borrows_;
      borrows.erase(std::find(borrows.begin(), borrows.end(), std::pair{std::this_thread::get_id(), exclusive_}));
    }

   private:
    Borrow(PyPlanner& planner, bool exclusive) : planner_(planner), exclusive_(exclusive) {
      std::lock_guard guard(planner_.borrows_mutex_);
      const std::thread::id me = std::this_thread::get_id();
      for (const auto& [thread, held_exclusive] : planner_.borrows_) {
        if (thread != me) continue;
        if (held_exclusive && !exclusive) throw std::runtime_error("Already mutably borrowed");
        if (exclusive) throw std::runtime_error("Already borrowed");
      }
      planner_.borrows_.emplace_back(me, exclusive);
    }
    PyPlanner& planner_;
    bool exclusive_;
    bool held_ = true;
  };

  // Runs `work` on the engine without the interpreter lock, so that other threads run host code, and rewrite,
  // meanwhile: readers (rewriting, explaining, reading results) share the engine. `work` touches no host
  // object; the engine is let go before the interpreter lock is taken back, so a thread never holds one
  // while waiting for the other.
  template <class Work>
  auto reading(Work&& work) {
    nb::gil_scoped_release released;
    arrived_.fetch_add(1, std::memory_order_relaxed);
    { std::lock_guard passed(gate_); }
    std::shared_lock lock(engine_);
    entered_.fetch_add(1, std::memory_order_relaxed);
    return work();
  }
  // A change (registration, deletion, catalog sync, aggregate declaration), likewise without the
  // interpreter lock. Changes run one at a time: `prepare` reads the engine beside the readers (only
  // changes write it, and the others wait), then `apply` gets the engine alone, briefly, with what
  // `prepare` returned. While `apply` waits for the readers, it holds the gate, which new readers pass
  // through, so that a stream of rewrites cannot keep it waiting for ever. `apply` gets what `prepare`
  // returned by reference: what it leaves there (the engine's former state) is dropped after the engine is
  // shared again.
  template <class Prepare, class Apply>
  auto changing(Prepare&& prepare, Apply&& apply) {
    nb::gil_scoped_release released;
    std::lock_guard one_at_a_time(changes_);
    auto prepared = prepare();
    std::lock_guard waiting(gate_);
    std::unique_lock lock(engine_);
    return apply(prepared);
  }
  // A change that takes effect in steps: `prepare` as above, then `step` on what it returned, each time
  // with the engine alone, until it returns a result. Between two steps the waiting readers run.
  template <class Prepare, class Step>
  auto changing_in_steps(Prepare&& prepare, Step&& step) {
    nb::gil_scoped_release released;
    std::lock_guard one_at_a_time(changes_);
    auto prepared = prepare();
    while (true) {
      {
        std::lock_guard waiting(gate_);
        std::unique_lock lock(engine_);
        if (auto done = step(prepared)) return std::move(*done);
      }
      let_arrived_readers_in();
    }
  }
  template <class Work>
  auto changing(Work&& work) {
    return changing([] { return 0; }, [&](int) { return work(); });
  }

 private:
  // Between two steps of a change: waits until every reader that arrived before now holds the engine. The
  // gate and the engine are free meanwhile, so each gets in; without the wait the next step could take the
  // gate again first, step after step, and hold them back for the whole change.
  void let_arrived_readers_in() const {
    const std::uint64_t arrived = arrived_.load(std::memory_order_relaxed);
    while (entered_.load(std::memory_order_relaxed) < arrived) std::this_thread::yield();
  }

  // Readers that asked for the engine, and that got it, since the planner was made.
  std::atomic<std::uint64_t> arrived_ = 0;
  std::atomic<std::uint64_t> entered_ = 0;
  // The threads converting a call's arguments now, each with whether the call is a change.
  std::mutex borrows_mutex_;
  std::vector<std::pair<std::thread::id, bool>> borrows_;
  std::mutex changes_;
  std::mutex gate_;
  std::shared_mutex engine_;
};

using Borrow = PyPlanner::Borrow;

std::string transform_query(PyPlanner& self, nb::handle query) {
  Borrow borrow = Borrow::shared(self);
  std::string_view sql = str_view_argument(query, "query");
  borrow.release();
  auto rewritten = self.reading([&]() -> std::expected<std::string, RewriteError> {
    if (self.rewriter.store.active_count() == 0) return std::string(sql);
    return self.rewriter.rewrite(sql);
  });
  return value_or_raise(std::move(rewritten));
}

// The records of a registration published under one exclusive access: a few milliseconds of rewrites held
// back.
constexpr std::size_t PUBLISHED_PER_STEP = 4096;

void register_policy_specs(PyPlanner& self, nb::handle policies_json) {
  Borrow borrow = Borrow::exclusive(self);
  std::string text = str_argument(policies_json, "policies_json");
  borrow.release();
  std::expected<PolicyRecords, JsonReadError> records;
  {
    nb::gil_scoped_release released;  // reads no host object
    records = read_policy_records(text);
  }
  if (!records) raise_value_error(records.error().to_string());
  // The records are compiled beside the rewrites, then published in slices, each holding the rewrites
  // back briefly; a record that cannot be read or is refused ends the batch there, and the records before
  // it are registered.
  const std::optional<std::pair<std::size_t, std::string>> unreadable = std::move(records->unreadable);
  std::optional<std::pair<std::size_t, RewriteError>> refused;
  value_or_raise(self.changing_in_steps(  // a broken invariant of the store
      [&] { return self.rewriter.compile_policies(std::move(records->policies)); },
      [&](CompiledPolicyBatch& batch) -> std::optional<std::expected<void, RewriteError>> {
        auto more = self.rewriter.publish_some(batch, PUBLISHED_PER_STEP);
        if (more && *more) return std::nullopt;
        refused = std::move(batch.refused);
        if (!more) return std::unexpected(std::move(more.error()));
        return std::expected<void, RewriteError>{};
      }));
  auto context = [](std::size_t index) {
    return index == 0 ? std::string("policies_json[0] (nothing is registered): ")
                      : fmt::format("policies_json[{}] (the records before it are registered): ", index);
  };
  if (refused) raise_rewrite_error(std::move(refused->second), context(refused->first));
  if (unreadable) raise_value_error(context(unreadable->first) + unreadable->second);
}

void sync_catalog(PyPlanner& self, nb::handle catalog_json) {
  Borrow borrow = Borrow::exclusive(self);
  std::string text = str_argument(catalog_json, "catalog_json");
  borrow.release();
  CatalogSnapshot snapshot = deserialize_catalog_snapshot(text);
  // The registered policies are checked against the catalog beside the rewrites; the catalog is then
  // swapped in.
  value_or_raise(self.changing(
      [&] { return self.rewriter.prepare_catalog_snapshot(std::move(snapshot)); },
      [&](std::expected<LumaretRewriter::PreparedCatalog, RewriteError>& prepared) -> std::expected<void, RewriteError> {
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        self.rewriter.adopt_catalog(*prepared);
        return {};
      }));
}

void register_aggregate_function_name(PyPlanner& self, nb::handle name, nb::handle schema, nb::handle classification) {
  Borrow borrow = Borrow::exclusive(self);
  std::string aggregate = str_argument(name, "name");
  std::optional<std::string> schema_text = optional_str_argument(schema, "schema");
  std::optional<std::string> class_text = optional_str_argument(classification, "classification");
  borrow.release();
  AggregateClassification kind =
      class_text ? parse_classification(*class_text) : AggregateClassification::UnknownCustom;
  // The registered policies are read again with it beside the rewrites; the result is then swapped in.
  value_or_raise(self.changing(
      [&] { return self.rewriter.prepare_declaration(aggregate, std::move(schema_text), kind); },
      [&](std::expected<LumaretRewriter::PreparedDeclaration, RewriteError>& prepared)
          -> std::expected<void, RewriteError> {
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        self.rewriter.adopt_declaration(*prepared);
        return {};
      }));
}

bool delete_policy(PyPlanner& self, nb::handle sources, nb::handle sink, nb::handle constraint, nb::handle on_fail,
                   nb::handle description) {
  Borrow borrow = Borrow::exclusive(self);
  PolicyDeleteFilter filter;
  filter.sources = optional_str_sequence_argument(sources, "sources");
  filter.sink = optional_str_argument(sink, "sink");
  filter.constraint = optional_str_argument(constraint, "constraint");
  auto on_fail_text = optional_str_argument(on_fail, "on_fail");
  filter.description = optional_str_argument(description, "description");
  borrow.release();
  if (on_fail_text) filter.on_fail = value_or_raise(Resolution::parse(*on_fail_text));
  // A filter without any field is refused (ValueError) rather than deleting whichever policy comes first.
  return value_or_raise(self.changing([&] { return self.rewriter.delete_policy(filter); }));
}

RewriteOptions rewrite_options(nb::handle use_partial_push, nb::handle collect_stats, nb::handle dialect,
                               nb::handle ui_stream_endpoint, nb::handle ui_update_mode) {
  RewriteOptions options;
  options.use_partial_push = bool_argument(use_partial_push, "use_partial_push");
  options.collect_stats = bool_argument(collect_stats, "collect_stats");
  // A text that names no dialect is refused rather than read as another dialect.
  if (auto name = optional_str_argument(dialect, "dialect")) options.dialect = value_or_raise(SqlDialect::named(*name));
  options.ui_stream_endpoint = optional_str_argument(ui_stream_endpoint, "ui_stream_endpoint");
  std::string mode = ascii_lower(optional_str_argument(ui_update_mode, "ui_update_mode").value_or("approval_only"));
  if (mode == "approval_only" || mode == "approval") {
    options.ui_update_edited_rows = false;
  } else if (mode == "edited_rows" || mode == "edited") {
    options.ui_update_edited_rows = true;
  } else {
    raise_value_error(
        fmt::format("invalid ui_update_mode {}: expected 'approval_only' or 'edited_rows'", debug_string(mode)));
  }
  return options;
}

std::string transform_registered(PyPlanner& self, nb::handle query, nb::handle use_partial_push,
                                 nb::handle collect_stats, nb::handle dialect, nb::handle ui_stream_endpoint,
                                 nb::handle ui_update_mode) {
  Borrow borrow = Borrow::shared(self);
  std::string_view sql = str_view_argument(query, "query");
  RewriteOptions options =
      rewrite_options(use_partial_push, collect_stats, dialect, ui_stream_endpoint, ui_update_mode);
  borrow.release();
  return value_or_raise(self.reading([&] { return self.rewriter.rewrite_with_options(sql, options); }));
}

PyRewriteStats last_rewrite_stats(PyPlanner& self) {
  Borrow::shared(self).release();
  return PyRewriteStats::from_stats(self.reading([&] { return self.rewriter.last_rewrite_stats(); }));
}

std::optional<std::string> last_ui_followup_sql(PyPlanner& self) {
  Borrow::shared(self).release();
  return self.reading([&] { return self.rewriter.last_ui_followup_sql(); });
}

PyStatementRewriteSummary last_statement_rewrite_summary(PyPlanner& self) {
  Borrow::shared(self).release();
  return PyStatementRewriteSummary::from_summary(
      self.reading([&] { return self.rewriter.last_statement_rewrite_summary(); }));
}

// The report as pretty JSON; SQL that does not parse or lower raises ValueError.
std::string explanation_json(std::expected<std::string, ParseError> report) {
  if (!report) raise_value_error(report.error().to_string());
  return std::move(*report);
}

std::expected<std::string, ParseError> pretty(std::expected<RewriteExplanation, ParseError> report) {
  if (!report) return std::unexpected(std::move(report.error()));
  return report->to_pretty_json();
}

std::string explain_rewrite_registered(PyPlanner& self, nb::handle query) {
  Borrow borrow = Borrow::shared(self);
  std::string sql = str_argument(query, "query");
  borrow.release();
  return explanation_json(self.reading([&] { return pretty(explain_statement_registered(self.rewriter, sql)); }));
}

std::string explain_rewrite(PyPlanner& self, nb::handle query) {
  Borrow borrow = Borrow::shared(self);
  std::string sql = str_argument(query, "query");
  borrow.release();
  std::expected<std::string, ParseError> report;
  {
    nb::gil_scoped_release released;  // reads no planner state
    report = pretty(explain_statement(sql));
  }
  return explanation_json(std::move(report));
}

std::string policies_json(PyPlanner& self) {
  Borrow::shared(self).release();
  return self.reading([&] {
    nlohmann::ordered_json documents = nlohmann::ordered_json::array();
    for (const PolicyIr& policy : self.rewriter.policies()) documents.push_back(policy_to_json(policy));
    return pretty_json(documents);
  });
}

bool has_registered_policies(PyPlanner& self) {
  Borrow::shared(self).release();
  return self.reading([&] { return self.rewriter.store.active_count() != 0; });
}

}  // namespace

// Each method takes its arguments as plain objects and converts them itself, so that a wrong type raises a
// TypeError naming the argument; its signature is written out for help() and the type stub.
void add_planner_class(nb::module_& m) {
  nb::class_<PyPlanner> planner(m, "PyPlanner", nb::is_final(),
                                "A policy rewriter: registered policies, a catalog and declared aggregates, and the "
                                "SQL rewrites\nthat enforce the policies. Create one with PyPlanner(). Threads may "
                                "share one planner: rewrites\nrun in parallel, a change (registration, deletion, "
                                "catalog sync, aggregate declaration) holds them\nback only while it takes effect, "
                                "and the results read after a rewrite are those of the\ncalling thread's own.");
  planner.def(nb::init<>(), nb::sig("def __init__(self) -> None"),
              "A planner with no policies, no catalog, the DuckDB dialect and DuckDB's built-in aggregates.");
  planner.def("transform_query", &transform_query, nb::arg("query").none(),
              nb::sig("def transform_query(self, query: str) -> str"),
              "Rewrite one statement under the registered policies, with the default options.\n\n"
              "With no active policy the text comes back unchanged, unparsed. Raises LumaretRewriteError when\n"
              "the statement cannot be read or enforced.");
  planner.def("register_policy_specs", &register_policy_specs, nb::arg("policies_json").none(),
              nb::sig("def register_policy_specs(self, policies_json: str) -> None"),
              "Register policies: a JSON array of policy records (\"sources\", \"constraint\", \"on_fail\", ...).\n\n"
              "Each record is read, its on_fail checked, its constraint compiled and checked against the\n"
              "catalog once one is synced. The first record that cannot be read (ValueError) or is refused\n"
              "(LumaretRewriteError) ends the batch: the error names its position, and the records before\n"
              "it stay registered. A text that is not a JSON array registers nothing (ValueError).");
  planner.def("sync_catalog", &sync_catalog, nb::arg("catalog_json").none(),
              nb::sig("def sync_catalog(self, catalog_json: str) -> None"),
              "Replace the catalog with a catalog record (JSON): dialect, tables and their columns, unique\n"
              "columns, declared aggregates. Later registrations are checked against it, and the registered\n"
              "policies too (LumaretRewriteError, and nothing changes, when one fails it). Aggregates declared\n"
              "with register_aggregate_function_name are kept. ValueError for text that is not a record.");
  planner.def("register_aggregate_function_name", &register_aggregate_function_name, nb::arg("name").none(),
              nb::arg("schema").none() = nb::none(), nb::arg("classification").none() = nb::none(),
              nb::sig("def register_aggregate_function_name(self, name: str, schema: str | None = None, "
                      "classification: str | None = None) -> None"),
              "Declare an aggregate function that policy constraints may call; catalog syncs keep it.\n\n"
              "The registered policies are read again with it; LumaretRewriteError (and nothing declared)\n"
              "when one of them then fails the synced catalog.\n\n"
              "classification: 'distributive_inline' (merged from parts like sum), 'decomposable_inline',\n"
              "'scan_transformable', 'opaque' (never merged; any other text reads as this) or\n"
              "'unknown_custom' (the default).");
  planner.def("delete_policy", &delete_policy, nb::arg("sources").none() = nb::none(),
              nb::arg("sink").none() = nb::none(), nb::arg("constraint").none() = nb::none(),
              nb::arg("on_fail").none() = nb::none(), nb::arg("description").none() = nb::none(),
              nb::sig("def delete_policy(self, sources: collections.abc.Sequence[str] | None = None, "
                      "sink: str | None = None, constraint: str | None = None, on_fail: str | None = None, "
                      "description: str | None = None) -> bool"),
              "Deactivate the first active policy equal on every given field; True when one was found.\n\n"
              "At least one field must be given (ValueError otherwise).");
  planner.def("transform_registered", &transform_registered, nb::arg("query").none(),
              nb::arg("use_partial_push").none() = false, nb::arg("collect_stats").none() = false,
              nb::arg("dialect").none() = nb::none(), nb::arg("ui_stream_endpoint").none() = nb::none(),
              nb::arg("ui_update_mode").none() = nb::none(),
              nb::sig("def transform_registered(self, query: str, use_partial_push: bool = False, "
                      "collect_stats: bool = False, dialect: str | None = None, ui_stream_endpoint: str | None = "
                      "None, ui_update_mode: str | None = None) -> str"),
              "Rewrite one statement so that the database enforces every registered policy.\n\n"
              "use_partial_push: check aggregate policies in a separate evaluation query joined on the group\n"
              "keys. collect_stats: record figures for last_rewrite_stats(). dialect: read and print the\n"
              "statement in this dialect (default: the catalog's, else DuckDB). ui_stream_endpoint: where UI\n"
              "policies send violating rows. ui_update_mode: 'approval_only' (default) or 'edited_rows' for an\n"
              "UPDATE under a UI policy. Raises LumaretRewriteError when the statement cannot be enforced.");
  planner.def("last_rewrite_stats", &last_rewrite_stats, nb::sig("def last_rewrite_stats(self) -> PyRewriteStats"),
              "Counters and stage times of the calling thread's last rewrite run with collect_stats=True.");
  planner.def("last_ui_followup_sql", &last_ui_followup_sql,
              nb::sig("def last_ui_followup_sql(self) -> str | None"),
              "The follow-up UPDATE of the calling thread's last UI edited-rows rewrite, taken out (a second\n"
              "call gives None).");
  planner.def("last_statement_rewrite_summary", &last_statement_rewrite_summary,
              nb::sig("def last_statement_rewrite_summary(self) -> PyStatementRewriteSummary"),
              "The per-scope planning record of the calling thread's last rewrite that found an active policy.");
  planner.def("explain_rewrite_registered", &explain_rewrite_registered, nb::arg("query").none(),
              nb::sig("def explain_rewrite_registered(self, query: str) -> str"),
              "A JSON report of how the statement would be rewritten under the registered policies:\n"
              "candidate strategies, the chosen one, its steps and the per-scope policy plan.");
  planner.def("policies_json", &policies_json, nb::sig("def policies_json(self) -> str"),
              "The active policies, in registration order, as a JSON array of policy documents.");
  planner.def("has_registered_policies", &has_registered_policies,
              nb::sig("def has_registered_policies(self) -> bool"),
              "True when at least one policy is active (deleted policies do not count).");
  planner.def("explain_rewrite", &explain_rewrite, nb::arg("query").none(),
              nb::sig("def explain_rewrite(self, query: str) -> str"),
              "A JSON report of how the statement would be planned with no policies (the registered ones\n"
              "are ignored).");
}

}  // namespace lumaret::py
