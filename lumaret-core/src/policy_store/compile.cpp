#include "policy_store/compile.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "rewriter/columns.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/dimensions.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/scan_aggregates.hpp"
#include "sql/builders.hpp"
#include "sql/columns.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

using sqlkit::Expr;

bool is_remove(const PolicyIr& policy) { return policy.on_fail.kind() == Resolution::Kind::Remove; }

// The key lists and the sink key.
void derive_key_fields(PolicyInterners& interners, CompiledPolicy& record) {
  const PolicyIr& policy = record.policy;
  for (const std::string& source : policy.sources) record.source_keys.push_back(interners.intern_table_key(source));
  for (const std::string& source : policy.required_sources)
    record.required_source_keys.push_back(interners.intern_table_key(source));
  if (policy.sink) record.sink_key = interners.intern_table_key(*policy.sink);
}

// Whether the constraint reads the statement's output, from its tree (a constraint that does not parse is
// enforced nowhere), and the push-down flag that depends on it.
void derive_output_fields(CompiledPolicy& record) {
  const PolicyIr& policy = record.policy;
  record.names_output = record.compiled && rewriter::expr_contains_output_marker(record.compiled->expr);
  record.join_pushdown = is_remove(policy) && !policy.sink && !record.names_output && policy.required_sources.empty() &&
                         policy.sources.size() == 1;
}

// The fields read off the compiled expression: the sources and columns it names, the per-source conjuncts
// of a splittable multi-source policy, the dimension join plan and the constraint with its dimensions' columns
// read through their lookups. A policy with dimensions takes no part in
// dominance: the same text means what each policy's own dimensions hold.
// `columns`, when given, are the qualified columns of the compiled expression as parsing found them.
void derive_expression_fields(PolicyInterners& interners, CompiledPolicy& record,
                              const std::vector<QualifiedColumn>* columns = nullptr) {
  derive_output_fields(record);
  const bool has_dimensions = !record.policy.dimension_tables.empty() || !record.policy.dimension_queries.empty();
  if (has_dimensions) record.threshold.reset();
  if (!record.compiled) return;
  const Expr& constraint = record.compiled->expr;
  const PolicyIr& policy = record.policy;
  const auto names =
      PolicyTableNames::for_policy(policy, [&interners](std::string_view name) { return interners.intern_table_key(name); });

  record.constraint_source_keys = source_sets::compile_constraint_referenced_source_keys(constraint, names);
  record.referenced_columns = dedup_referenced_column_keys(
      columns ? referenced_column_keys(interners, *columns, names)
              : compile_constraint_referenced_column_keys(interners, constraint, names));

  const auto kind = policy.on_fail.kind();
  if ((kind == Resolution::Kind::Remove || kind == Resolution::Kind::Kill) && !policy.sink &&
      policy.required_sources.empty() && !has_dimensions && record.source_keys.size() >= 2)
    record.source_local_conjuncts = source_sets::compile_source_local_conjuncts(constraint, names);
  if (!has_dimensions) return;
  if (auto plan = rewriter::compile_dimension_join_plan(constraint, names))
    record.dimension_plan = std::make_shared<const rewriter::DimensionJoinPlan>(std::move(*plan));
  record.dimension_read_expr =
      std::make_shared<const Expr>(rewriter::read_policy_dimensions(constraint, policy, names));
}

// The names the policy may put into a statement. The words of a dimension's query text are all taken:
// more than its identifiers, never fewer.
void derive_names(CompiledPolicy& record) {
  const PolicyIr& policy = record.policy;
  // The constraint's identifiers first: they are most of the names, and are lower-cased in place.
  std::vector<std::string>& names = record.names;
  names = record.compiled ? sqlkit::identifiers(record.compiled->expr) : std::vector<std::string>{};
  for (std::string& name : names)
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  names.reserve(names.size() + policy.sources.size() + policy.required_sources.size() +
                policy.dimension_tables.size() + 2 +
                2 * (policy.source_aliases.size() + policy.dimension_aliases.size()));
  auto take = [&names](std::string_view name) { names.push_back(ascii_lower(name)); };
  for (const auto* list : {&policy.sources, &policy.required_sources, &policy.dimension_tables})
    for (const std::string& name : *list) take(name);
  if (policy.sink) take(*policy.sink);
  if (policy.sink_alias) take(*policy.sink_alias);
  for (const auto* map : {&policy.source_aliases, &policy.dimension_aliases})
    for (const auto& [alias, table] : *map) {
      take(alias);
      take(table);
    }
  for (const auto& [alias, text] : policy.dimension_queries) {
    take(alias);
    for (std::size_t at = 0; at < text.size();) {
      auto word_char = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) || c & 0x80; };
      std::size_t end = at;
      while (end < text.size() && word_char(text[end])) ++end;
      if (end > at) take(std::string_view(text).substr(at, end - at));
      at = end + 1;
    }
  }
  if (record.dimension_read_expr)
    for (const std::string& name : sqlkit::identifiers(*record.dimension_read_expr)) take(name);
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  names.shrink_to_fit();
}

// The tables that the constraint's subqueries read, by the names a CTE could take.
void derive_constraint_tables(CompiledPolicy& record) {
  if (!record.compiled) return;
  std::vector<std::string>& tables = record.constraint_tables;
  sql::walk_exprs(record.compiled->expr, [&tables](const Expr& e) {
    if (const sqlkit::Query* subquery = rewriter::subquery_of(e))
      for (const TableKey& key : rewriter::tables_read_by(*subquery)) {
        std::string_view name = key.as_str();
        tables.emplace_back(name.substr(name.rfind('.') + 1));
      }
    return true;
  });
  std::ranges::sort(tables);
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
}

// The table text that dominance compares, for a policy that takes part in it.
void derive_dominance_tables(CompiledPolicy& record) {
  if (is_remove(record.policy) && record.threshold) record.dominance_tables = dominance_tables(record.policy);
}

// A REMOVE bound (< <= > >=) with the relations dominance compares.
bool is_bound_with_tables(const CompiledPolicy& record) {
  const auto& threshold = record.threshold;
  return !record.dominance_tables.empty() && threshold &&
         (threshold->direction == ThresholdDirection::LowerBound ||
          threshold->direction == ThresholdDirection::UpperBound);
}

// The bounds of one expression and direction over the same relations. Each text goes in with its length
// first, so that no two policies give one group by running fields together.
std::string bound_group(const CompiledPolicy& record) {
  std::string group;
  auto add = [&group](std::string_view part) { group += fmt::format("{}:{};", part.size(), part); };
  add("bound");
  add(record.dominance_tables);
  add(record.threshold->expression);
  add(record.threshold->direction == ThresholdDirection::LowerBound ? "lower" : "upper");
  return group;
}

// `CompiledPolicy::number_group`: the bounds that SQLite may compare as text, which every other database
// compares as numbers.
std::string number_group_of(const CompiledPolicy& record) {
  if (!is_bound_with_tables(record) || bounds_compare_as_numbers(*record.threshold, SqlDialect::Sqlite, nullptr))
    return {};
  return bound_group(record);
}

// The group in which the store compares the policy with others (`CompiledPolicy::implication_group`). Each
// text goes in with its length first, so that no two policies give one group by running fields together.
std::string implication_group_of(const CompiledPolicy& record) {
  std::string group;
  auto add = [&group](std::string_view part) { group += fmt::format("{}:{};", part.size(), part); };
  const auto& threshold = record.threshold;
  // Bounds are compared here for every dialect and catalog a rewrite may come with: only those that SQLite
  // compares as numbers without a catalog (`bounds_compare_as_numbers`); the others in their number group.
  if (is_bound_with_tables(record) && bounds_compare_as_numbers(*threshold, SqlDialect::Sqlite, nullptr))
    return bound_group(record);
  // Identical: every field as the store keeps it.
  const PolicyIr& policy = record.policy;
  add("same");
  add(dominance_tables(policy));
  for (const auto* list : {&policy.sources, &policy.required_sources, &policy.dimension_tables}) {
    add(std::to_string(list->size()));
    for (const std::string& name : *list) add(name);
  }
  for (const auto* map : {&policy.source_aliases, &policy.dimension_aliases, &policy.dimension_queries}) {
    add(std::to_string(map->size()));
    for (const auto& [key, value] : *map) {
      add(key);
      add(value);
    }
  }
  for (const auto* text : {&policy.sink, &policy.sink_alias, &policy.description}) add(text->has_value() ? "=" + **text : "none");
  add(policy.constraint);
  add(policy.on_fail.debug());
  return group;
}

// The bare columns of a constraint of one source, with no sink or dimension to name, are that source's:
// they are qualified with it, so that the rewrite writes the alias the statement gives the table in front of
// them, and no column of another relation of the statement can be read in their place. Returns whether it
// qualified any.
bool qualify_bare_columns(Expr& constraint, const PolicyIr& policy) {
  if (policy.sources.size() != 1 || policy.sink || !policy.dimension_tables.empty() ||
      !policy.dimension_aliases.empty() || !policy.dimension_queries.empty())
    return false;
  // The source as SQL names it: `orders` and [orders] are "orders", whichever quotes the policy wrote.
  const std::vector<sqlkit::Ident> source = written_name_parts(policy.sources.front());
  bool qualified = false;
  sql::for_each_bare_column(constraint, [&](Expr& e) {
    std::vector<sqlkit::Ident> parts = source;
    parts.push_back(std::move(*e.get_if<sqlkit::Ident>()));
    e = sqlkit::CompoundIdentifier{std::move(parts)};
    qualified = true;
  });
  return qualified;
}

// Only REMOVE policies take part in dominance, so only they get a threshold from the text.
std::optional<ThresholdPredicate> threshold_from_text(const PolicyIr& policy) {
  if (!is_remove(policy)) return std::nullopt;
  return policy_threshold(policy);
}

// A record of `policy` with its constraint replaced by `constraint_text`, interned.
CompiledPolicy record_with_constraint(PolicyInterners& interners, std::size_t id, PolicyIr policy, std::string constraint_text,
                                      SharedStr& interned) {
  interned = interners.intern_constraint_text(constraint_text);
  policy.constraint = std::move(constraint_text);
  CompiledPolicy record;
  record.id = id;
  record.policy = std::move(policy);
  derive_key_fields(interners, record);
  return record;
}

}  // namespace

CompiledPolicy compile_registered_policy(PolicyInterners& interners, std::size_t id, PolicyIr policy,
                                         std::optional<ParsedPolicyConstraint> parsed) {
  std::string text = parsed ? std::move(parsed->sql) : preprocess_policy_constraint(policy.constraint);
  SharedStr interned;
  CompiledPolicy record = record_with_constraint(interners, id, std::move(policy), std::move(text), interned);
  bool columns_found = parsed.has_value();
  if (parsed) {
    // The parsed constraint's threshold stands. When it has none, reading the same text again would find
    // none either (parsing decomposed only averages, which changes no comparison's shape), so the text is
    // not parsed a second time.
    // Parsing found the compiled expression's qualified columns, unless bare ones are qualified now.
    if (qualify_bare_columns(parsed->expr, record.policy)) columns_found = false;
    record.compiled = CompiledExpr{std::move(interned), std::move(parsed->expr)};
    record.semiring = std::move(parsed->semiring);
    record.threshold = policy_threshold(record.policy, std::move(parsed->threshold));
  } else {
    record.semiring = semiring_for_constraint(record.policy.constraint, AggregateRegistry::builtins(SqlDialect::DuckDb));
    record.threshold = threshold_from_text(record.policy);
  }
  derive_expression_fields(interners, record, columns_found ? &parsed->qualified_columns : nullptr);
  derive_dominance_tables(record);
  derive_names(record);
  derive_constraint_tables(record);
  record.implication_group = implication_group_of(record);
  record.number_group = number_group_of(record);
  return record;
}

CompiledPolicy compile_branch_policy(PolicyInterners& interners, std::size_t id, PolicyIr policy, Expr constraint) {
  std::string text = preprocess_policy_constraint(policy.constraint);
  SharedStr interned;
  CompiledPolicy record = record_with_constraint(interners, id, std::move(policy), std::move(text), interned);
  record.semiring = merge_semiring_from_aggregates(analyze_constraint_expr(constraint));
  record.compiled = CompiledExpr{std::move(interned), std::move(constraint)};
  record.threshold = threshold_from_text(record.policy);
  derive_expression_fields(interners, record);
  derive_dominance_tables(record);
  derive_names(record);
  derive_constraint_tables(record);
  return record;
}

// ---------------------------------------------------------------------------------------------------------
// Aggregate summaries

SemiringAnalysis semiring_for_constraint(std::string_view constraint) {
  return semiring_for_constraint(constraint, AggregateRegistry::builtins(SqlDialect::DuckDb));
}

SemiringAnalysis semiring_for_constraint(std::string_view constraint, const AggregateRegistry& duckdb_builtins) {
  auto aggregates = analyze_constraint_with_registry(constraint, duckdb_builtins);
  if (aggregates) return merge_semiring_from_aggregates(std::move(*aggregates));
  SemiringAnalysis unparseable;
  unparseable.add_unparseable(constraint);
  return unparseable;
}

SemiringAnalysis merge_semiring_from_aggregates(std::vector<AggregateAnalysis> aggregates) {
  return SemiringAnalysis::from_aggregates(aggregates);
}

SemiringAnalysis merge_semiring(PolicyIndexMergeIter ids, std::size_t& counted, const PolicyStore& store) {
  SemiringAnalysis merged;
  for (std::size_t id : ids) {
    ++counted;
    if (const CompiledPolicy* policy = store.live_policy(id)) merged.merge(policy->semiring);
  }
  return merged;
}

// ---------------------------------------------------------------------------------------------------------
// Referenced columns

ReferencedColumns compile_constraint_referenced_column_keys(PolicyInterners& interners, const Expr& constraint,
                                                            const PolicyTableNames& names) {
  std::vector<QualifiedColumn> columns;
  sql::visit_expr(constraint, columns);
  return referenced_column_keys(interners, columns, names);
}

ReferencedColumns referenced_column_keys(PolicyInterners& interners, std::span<const QualifiedColumn> columns,
                                         const PolicyTableNames& names) {
  ReferencedColumns keys;
  keys.reserve(columns.size());
  for (const QualifiedColumn& column : columns) {
    TableKey qualifier = interners.intern_table_key(column.table);
    auto table = names.resolve(qualifier);
    keys.emplace_back(table ? interners.intern_table_key(table->table.as_str()) : std::move(qualifier),
                      interners.intern_column_key(column.column));
  }
  return keys;
}

ReferencedColumns dedup_referenced_column_keys(ReferencedColumns columns) {
  std::stable_sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

// ---------------------------------------------------------------------------------------------------------
// Scan-ready form

std::optional<Expr> scan_ready_form(const CompiledPolicy& record, const AggregateRegistry& registry) {
  if (!record.compiled || !record.semiring.is_semiring || record.semiring.aggregate_count == 0) return std::nullopt;
  const Expr& constraint = record.dimension_read_expr ? *record.dimension_read_expr : record.compiled->expr;
  if (is_count_distinct_cardinality_one_check(constraint)) return std::nullopt;
  auto scan_ready = rewriter::transform_scan_aggregates(constraint, registry);
  if (!scan_ready || registry.expr_contains_aggregate(*scan_ready)) return std::nullopt;
  return std::move(*scan_ready);
}

void finalize_policy_scan_ready(PolicyStore& store, std::size_t id, const AggregateRegistry& registry) {
  const CompiledPolicy* policy = store.live_policy(id);
  if (policy == nullptr) return;
  if (auto scan_ready = scan_ready_form(*policy, registry)) store.set_scan_ready_expr(id, std::move(*scan_ready));
}

}  // namespace lumaret
