/*
 * Builds the explain report's plan for one statement from its text and the policies handed in.
 * `describe_scope` scans an upper-cased, blank-normalized copy of the SQL for join, set-operation
 * and non-monotonic phrases and adds the policies' aggregate analysis. `applicable_policies` keeps
 * the policies whose sources the statement reads and whose sink matches its target.
 * `RewriteOptimizer` ranks the strategies, and `choose` takes the first. Then a real rewrite runs
 * on a fresh engine, and its text or error fills the chosen plan.
 */
#include "planner.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "identifiers.hpp"
#include "rewriter/rewriter.hpp"
#include "semiring.hpp"
#include "text.hpp"
#include "threshold.hpp"

namespace lumaret {

namespace {

// Phrases are matched with a blank on each side against the normalized text, so they match whole
// words only. " LEFT JOIN " also contains " JOIN ", which means has_join is set for every kind of
// join.
constexpr std::array<std::string_view, 1> JOIN_PHRASES{" JOIN "};
constexpr std::array<std::string_view, 6> OUTER_JOIN_PHRASES{" LEFT JOIN ",  " LEFT OUTER JOIN ", " RIGHT JOIN ",
                                                             " RIGHT OUTER JOIN ", " FULL JOIN ", " FULL OUTER JOIN "};
constexpr std::array<std::string_view, 3> SET_OPERATION_PHRASES{" UNION ", " EXCEPT ", " INTERSECT "};
// A FULL JOIN or EXCEPT falls in two lists: it sets both has_outer_join or has_set_operation and
// has_non_monotonic_operation.
constexpr std::array<std::string_view, 4> NON_MONOTONIC_PHRASES{" EXCEPT ", " FULL JOIN ", " FULL OUTER JOIN ",
                                                                " ANTI JOIN "};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// " WORD WORD ... ": the words of the text, single blanks between and around them, upper-cased.
std::string normalized_words(std::string_view sql) {
  std::string out = " ";
  std::size_t i = 0;
  while (i < sql.size()) {
    while (i < sql.size() && is_blank(sql[i])) ++i;
    const std::size_t start = i;
    while (i < sql.size() && !is_blank(sql[i])) ++i;
    if (i > start) {
      // A size above 1 means a word is already written, so a separator goes in before the next
      // one.
      if (out.size() > 1) out += ' ';
      out += sql.substr(start, i - start);
    }
  }
  out += ' ';
  return ascii_upper(out);
}

bool contains_any(std::string_view normalized, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view phrase) { return normalized.contains(phrase); });
}

std::vector<std::string> alias_or_name(const std::vector<FromItem>& from) {
  std::vector<std::string> out;
  for (const FromItem& item : from)
    for (const TableRef& table : item.tables) out.push_back(table.alias.value_or(table.name));
  return out;
}

// The target of an INSERT ... SELECT or an UPDATE.
std::optional<std::string> statement_sink(const QueryIr& ir) {
  if (const auto* insert = std::get_if<QueryIr::Insert>(&ir.value)) return insert->table.name;
  if (const auto* update = std::get_if<QueryIr::Update>(&ir.value)) return update->table.name;
  return std::nullopt;
}

bool statement_aggregates(const QueryIr& ir) {
  // Aggregation is judged with DuckDB's built-in aggregates, not the registry passed to
  // describe_scope.
  const AggregateRegistry& builtins = AggregateRegistry::builtins(SqlDialect::DuckDb);
  if (const auto* select = std::get_if<QueryIr::Select>(&ir.value)) return is_aggregation_with(select->select, builtins);
  if (const auto* insert = std::get_if<QueryIr::Insert>(&ir.value)) return is_aggregation_with(insert->source, builtins);
  return false;
}

ScopeInfo describe_scope(const QueryIr& ir, std::span<const PolicyIr> policies, const AggregateRegistry& registry) {
  const std::string words = normalized_words(ir.sql());
  const SemiringAnalysis semiring = analyze_policies_with_registry(policies, registry);
  const bool has_sink = statement_sink(ir).has_value();

  ScopeInfo scope;
  scope.visible_tables = visible_tables(ir);
  scope.is_aggregation = statement_aggregates(ir);
  scope.has_join = contains_any(words, JOIN_PHRASES);
  scope.has_outer_join = contains_any(words, OUTER_JOIN_PHRASES);
  scope.has_set_operation = contains_any(words, SET_OPERATION_PHRASES);
  scope.has_non_monotonic_operation = contains_any(words, NON_MONOTONIC_PHRASES);
  // Any outer join, set operation or non-monotonic phrase calls for source-set annotations.
  scope.requires_source_set_annotations =
      scope.has_outer_join || scope.has_set_operation || scope.has_non_monotonic_operation;
  // Tested on the text exactly as written.
  scope.requires_projection_propagation = ir.sql().contains("SELECT * FROM (") || ir.sql().contains("WITH ");
  for (const PolicyIr& policy : policies)
    scope.propagated_column_count += static_cast<std::uint64_t>(std::ranges::count(policy.constraint, '.'));
  scope.has_sink_mapping = has_sink;
  // Both flags follow the same test: the statement is an INSERT or an UPDATE.
  scope.has_finalize_capable_sink = has_sink;
  scope.policy_aggregate_count = semiring.aggregate_count;
  scope.policy_aggregates_distributive = semiring.is_semiring;
  scope.non_distributive_policy_aggregates = semiring.non_distributive;
  return scope;
}

// Whether a policy concerns the statement: each source is read by it (or, for a sink policy, is a required
// source), and a sink policy's sink is the statement's target.
bool policy_applies(const PolicyIr& policy, const TableKeySet& tables, const std::optional<TableKey>& sink) {
  for (const std::string& source : policy.sources) {
    const TableKey key(source);
    // Required sources only excuse a source for a sink policy. A non-sink policy needs every
    // source among the tables read.
    const bool required = policy.sink && std::ranges::any_of(policy.required_sources, [&](const std::string& r) {
      return TableKey(r) == key;
    });
    if (!required && !tables.contains(key)) return false;
  }
  // A policy without a sink passes whatever the statement's target. A sink policy needs a target
  // equal to its sink as a TableKey.
  return !policy.sink || (sink && *sink == TableKey(*policy.sink));
}

std::vector<PolicyIr> applicable_policies(const QueryIr& ir, std::span<const PolicyIr> policies,
                                          const std::vector<std::string>& visible) {
  TableKeySet tables;
  // The table set joins the direct base tables with the visible names, which include aliases and
  // an INSERT's target.
  for (const std::string& name : ir.direct_base_tables()) tables.insert(TableKey(name));
  for (const std::string& name : visible) tables.insert(TableKey(name));
  std::optional<TableKey> sink;
  if (auto name = statement_sink(ir)) sink = TableKey(*name);

  std::vector<PolicyIr> applicable;
  for (const PolicyIr& policy : policies)
    if (policy_applies(policy, tables, sink)) applicable.push_back(policy);
  return prune_dominated_remove_policies(applicable);
}

ChosenPlan choose(const std::vector<CandidatePlan>& candidates, bool has_sink) {
  ChosenPlan chosen;
  if (!candidates.empty()) {
    chosen.strategy = candidates.front().strategy;
    chosen.strategy_reasons = candidates.front().reasons;
  }
  // The bound of 4 keeps at most three skipped strategies. Each is written as "name: reason;
  // reason".
  for (std::size_t i = 1; i < candidates.size() && i < 4; ++i)
    chosen.skipped_strategies.push_back(fmt::format("{}: {}", rewrite_strategy_name(candidates[i].strategy),
                                                    fmt::join(candidates[i].reasons, "; ")));
  if (has_sink) chosen.finalize_metadata.push_back("sink_finalize_capable");
  return chosen;
}

// The rewrite the engine would make: a fresh engine with every policy registered unvalidated, DuckDB and
// its built-in aggregates, default options but for partial push.
std::expected<std::string, RewriteError> real_rewrite(const QueryIr& ir, std::span<const PolicyIr> policies,
                                                      bool partial_push) {
  // Every policy goes to the engine, not just the applicable ones. A failure to build the engine
  // comes back as the rewrite error.
  auto engine = LumaretRewriter::from_policies(std::vector<PolicyIr>(policies.begin(), policies.end()));
  if (!engine) return std::unexpected(std::move(engine.error()));
  RewriteOptions options;
  options.use_partial_push = partial_push;
  return (*engine)->rewrite_with_options(ir.sql(), options);
}

}  // namespace

nlohmann::ordered_json ChosenPlan::to_json() const {
  nlohmann::ordered_json out;
  out["strategy"] = rewrite_strategy_name(strategy);
  out["rewritten_sql"] = rewritten_sql;
  out["finalize_metadata"] = finalize_metadata;
  // A JSON null when the rewrite succeeded.
  out["rewrite_error"] = rewrite_error ? nlohmann::ordered_json(*rewrite_error) : nlohmann::ordered_json(nullptr);
  out["strategy_reasons"] = strategy_reasons;
  out["skipped_strategies"] = skipped_strategies;
  return out;
}

std::vector<std::string> visible_tables(const QueryIr& ir) {
  if (const auto* select = std::get_if<QueryIr::Select>(&ir.value)) return select->select.visible_tables();
  if (const auto* insert = std::get_if<QueryIr::Insert>(&ir.value)) {
    std::vector<std::string> out = insert->source.visible_tables();
    // The target is added to the visible tables, so a policy on the inserted table counts as read.
    out.push_back(insert->table.name);
    return out;
  }
  if (const auto* update = std::get_if<QueryIr::Update>(&ir.value)) {
    // The UPDATE target comes first, by its alias when it has one.
    std::vector<std::string> out{update->table.alias.value_or(update->table.name)};
    std::ranges::move(alias_or_name(update->from), std::back_inserter(out));
    return out;
  }
  return {};
}

bool raw_contains_any(std::string_view sql, std::span<const std::string_view> phrases) {
  return contains_any(normalized_words(sql), phrases);
}

PlanQueryResult LumaretPlanner::plan_query_with_registry(const QueryIr& ir, std::span<const PolicyIr> policies,
                                                         const AggregateRegistry& registry) {
  PlanQueryResult result;
  result.scope = describe_scope(ir, policies, registry);
  result.applicable_policies = applicable_policies(ir, policies, result.scope.visible_tables);

  // When no policy applies but the text has a non-monotonic phrase, every policy is ranked. With
  // an empty span, ranking would yield only the fallback at score 0.
  const bool rank_all =
      result.applicable_policies.empty() && result.scope.has_non_monotonic_operation && !policies.empty();
  result.candidates = RewriteOptimizer::rank_candidates(
      result.scope, rank_all ? policies : std::span<const PolicyIr>(result.applicable_policies));
  result.chosen = choose(result.candidates, result.scope.has_sink_mapping);

  // Partial push is asked of the engine only when it is the chosen strategy. Every other choice
  // runs with default options.
  auto rewritten = real_rewrite(ir, policies, result.chosen.strategy == RewriteStrategy::PartialPush);
  if (rewritten) {
    result.chosen.rewritten_sql = std::move(*rewritten);
  } else {
    // On failure the report still carries SQL: the statement as given, beside the error text.
    result.chosen.rewritten_sql = ir.sql();
    result.chosen.rewrite_error = rewritten.error().to_string();
  }
  return result;
}

}  // namespace lumaret
