#include "planner.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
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

  // Guards the arguments' conversion of one method call, where host code may run (a `sources` sequence's
  // items): shared calls may overlap each other, an exclusive call overlaps nothing. A conflicting call (host
  // code run from inside a method on this planner, from this thread or another one) raises RuntimeError
  // instead of waiting for a call that waits for it.
  class Borrow {
   public:
    static Borrow shared(PyPlanner& planner) {
      int count = planner.borrows_.load();
      do {
        if (count < 0) throw std::runtime_error("Already mutably borrowed");
      } while (!planner.borrows_.compare_exchange_weak(count, count + 1));
      return Borrow(planner, false);
    }
    static Borrow exclusive(PyPlanner& planner) {
      int expected = 0;
      if (!planner.borrows_.compare_exchange_strong(expected, -1)) throw std::runtime_error("Already borrowed");
      return Borrow(planner, true);
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { release(); }
    // Ends the borrow before the call's engine work.
    void release() {
      if (!held_) return;
      held_ = false;
      if (exclusive_) planner_.borrows_.store(0);
      else planner_.borrows_.fetch_sub(1);
    }

   private:
    Borrow(PyPlanner& planner, bool exclusive) : planner_(planner), exclusive_(exclusive) {}
    PyPlanner& planner_;
    bool exclusive_;
    bool held_ = true;
  };

  // Runs `work` on the engine without the interpreter lock, so that other threads run host code, and rewrite,
  // meanwhile: readers (rewriting, explaining, reading results) share the engine, a change (registration,
  // deletion, catalog sync, aggregate declaration) has it alone. `work` touches no host object; the engine
  // is let go before the interpreter lock is taken back, so a thread never holds one while waiting for the
  // other.
  // A change waiting for the engine holds the gate, which new readers pass through, so that a stream of
  // rewrites cannot keep it waiting for ever.
  template <class Work>
  auto reading(Work&& work) {
    nb::gil_scoped_release released;
    { std::lock_guard passed(gate_); }
    std::shared_lock lock(engine_);
    return work();
  }
  template <class Work>
  auto changing(Work&& work) {
    nb::gil_scoped_release released;
    std::lock_guard waiting(gate_);
    std::unique_lock lock(engine_);
    return work();
  }

 private:
  // The number of shared borrows, or -1 while borrowed exclusively.
  std::atomic<int> borrows_{0};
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

void register_policy_specs(PyPlanner& self, nb::handle policies_json) {
  Borrow borrow = Borrow::exclusive(self);
  std::string text = str_argument(policies_json, "policies_json");
  borrow.release();
  auto specs = read_policy_specs(text);
  if (!specs) raise_value_error(specs.error().to_string());
  // Every record is converted before any is registered.
  std::vector<PolicyIr> policies;
  policies.reserve(specs->size());
  for (PolicySpec& spec : *specs) policies.push_back(value_or_raise(std::move(spec).to_policy()));
  // The records before a failing one stay registered; the error names the failing one's position when
  // there are several.
  auto failure = self.changing([&]() -> std::optional<std::pair<std::size_t, RewriteError>> {
    for (std::size_t i = 0; i < policies.size(); ++i)
      if (auto registered = self.rewriter.register_validated_policy(std::move(policies[i])); !registered)
        return std::pair{i, std::move(registered.error())};
    return std::nullopt;
  });
  if (failure)
    raise_rewrite_error(std::move(failure->second),
                        policies.size() == 1 ? std::string()
                                             : fmt::format("policies_json[{}] (the records before it are registered): ",
                                                           failure->first));
}

void sync_catalog(PyPlanner& self, nb::handle catalog_json) {
  Borrow borrow = Borrow::exclusive(self);
  std::string text = str_argument(catalog_json, "catalog_json");
  borrow.release();
  CatalogSnapshot snapshot = deserialize_catalog_snapshot(text);
  value_or_raise(self.changing([&] { return self.rewriter.apply_catalog_snapshot(std::move(snapshot)); }));
}

void register_aggregate_function_name(PyPlanner& self, nb::handle name, nb::handle schema, nb::handle classification) {
  Borrow borrow = Borrow::exclusive(self);
  std::string aggregate = str_argument(name, "name");
  std::optional<std::string> schema_text = optional_str_argument(schema, "schema");
  std::optional<std::string> class_text = optional_str_argument(classification, "classification");
  borrow.release();
  AggregateClassification kind =
      class_text ? parse_classification(*class_text) : AggregateClassification::UnknownCustom;
  value_or_raise(self.changing([&] { return self.rewriter.declare_aggregate(aggregate, std::move(schema_text), kind); }));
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
                                "share one planner: rewrites\nrun in parallel, and a change (registration, deletion, "
                                "catalog sync) waits for them.");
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
              "Every record is read and its on_fail checked before any is registered (ValueError). Each\n"
              "constraint is then compiled, and checked against the catalog once one is synced; the first\n"
              "failure raises LumaretRewriteError, and the policies before it stay registered.");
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
              "Counters and stage times of the last rewrite run with collect_stats=True.");
  planner.def("last_ui_followup_sql", &last_ui_followup_sql,
              nb::sig("def last_ui_followup_sql(self) -> str | None"),
              "The follow-up UPDATE of the last UI edited-rows rewrite, taken out (a second call gives None).");
  planner.def("last_statement_rewrite_summary", &last_statement_rewrite_summary,
              nb::sig("def last_statement_rewrite_summary(self) -> PyStatementRewriteSummary"),
              "The per-scope planning record of the last rewrite that found an active policy.");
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
