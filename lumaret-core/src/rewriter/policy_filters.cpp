#include "rewriter/policy_filters.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlkit/printer.hpp>

#include "rewriter/aggregates.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/reference_scopes.hpp"
#include "rewriter/scan_aggregates.hpp"
#include "sql/builders.hpp"
#include "sql/dialect_lowering.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// More combinations than this of the occurrences of a policy's sources are refused rather than written out.
constexpr std::size_t MAX_OCCURRENCE_COMBINATIONS = 64;

// The statement's output expressions as a policy expression reads them: in DuckDB's form, which lowers back
// to what the statement wrote. An expression without such a form is refused when a policy names it.
std::expected<OutputColumnMapping, RewriteError> output_mapping_for_policy(const sqlkit::Expr& expr,
                                                                          const RewriteContext& context) {
  OutputColumnMapping mapping = context.output_mapping;
  std::vector<std::string> dropped;
  for (auto& [name, output] : mapping.columns) {
    auto raised = sql::policy_form_of_statement_expr(output, context.dialect, *context.registry);
    if (raised) {
      output = std::move(*raised);
      continue;
    }
    // Refused when the policy may name the output (its key appears in the policy's text); else left out.
    if (std::ranges::any_of(sqlkit::identifiers(expr), [&](const std::string& id) { return ascii_iequals(id, name); }))
      return std::unexpected(std::move(raised.error()));
    dropped.push_back(name);
  }
  for (const std::string& name : dropped) mapping.columns.erase(name);
  return mapping;
}

// A database that tells names apart by case (PostgreSQL and DataFusion fold bare names, ClickHouse keeps
// them) reads "Orders"."Amount" otherwise than orders.amount, which the policy may have written: a column of the policy's tables is written as the
// catalog writes it (the table by its catalog name, which the rewrite then replaces by the statement's alias).
// A column the catalog does not list stays as the policy wrote it.
void spell_as_catalog(sqlkit::Expr& expr, const PolicyIr& policy, const TableCatalog& catalog) {
  TableKeySet tables;
  for (const std::string& source : policy.sources) tables.insert(TableKey(source));
  if (policy.sink) tables.insert(TableKey(*policy.sink));
  walk_exprs_pruned(expr, [&](sqlkit::Expr& e) {
    auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    auto column = compound ? QualifiedColumn::from_compound_identifier(compound->parts) : std::nullopt;
    if (!column) return !compound;
    if (!tables.contains(TableKey(column->table))) return false;
    auto table = catalog.table_name(column->table);
    auto found = catalog.column_name(column->table, column->column);
    if (!table || !found) return false;
    compound->parts = {sql::name_ident(*table), sql::written_ident(*found)};
    return false;
  });
}

// `lower_policy_expr` of a filter of the scope whose tables read under `aliases`: a column the catalog types
// as a date is known as one (its qualifier, an alias, read as its table).
std::expected<sqlkit::Expr, RewriteError> lower_in_scope(sqlkit::Expr expr, const RewriteContext& context,
                                                         const AliasByBase& aliases, bool reads_statement) {
  const std::vector<sqlkit::Expr> outputs = reads_statement ? statement_outputs(context) : std::vector<sqlkit::Expr>{};
  if (!context.catalog || !context.catalog->loaded())
    return sql::lower_policy_expr(std::move(expr), context.dialect, *context.registry, nullptr, nullptr, outputs);
  const AliasByBase bases = aliases.inverted();
  auto type_of = [&bases, &context](const sqlkit::Expr& e) -> std::optional<std::string> {
    const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    auto column = compound ? QualifiedColumn::from_compound_identifier(compound->parts) : std::nullopt;
    if (!column) return std::nullopt;
    return scope_column_type(context.catalog, bases, column->table, column->column);
  };
  auto is_date_column = [&type_of](const sqlkit::Expr& e) {
    const auto type = type_of(e);
    return type && sql::is_date_type(*type);
  };
  const sql::DateColumnTest dates = is_date_column;
  const sql::ColumnTypes types = type_of;
  return sql::lower_policy_expr(std::move(expr), context.dialect, *context.registry, &dates, &types, outputs);
}

// A reference inside a subquery of `expr`, reading outside it, to a column of the row the statement writes
// into `sink_table`: qualified by the policy's sink alias, or by the sink table where the policy does not read
// it as a source or the statement may write that column. There it would read the row as it was, or another
// relation of that name.
std::optional<std::vector<sqlkit::Ident>> written_column_in_subquery(const sqlkit::Expr& expr, const PolicyIr& policy,
                                                                     std::string_view sink_table,
                                                                     const OutputColumnMapping& output) {
  const bool read_as_source = sink_is_source(sink_table, policy.sources);
  return find_outer_reference_in_subqueries(expr, [&](const std::vector<sqlkit::Ident>& parts) {
    auto column = QualifiedColumn::from_compound_identifier(parts);
    if (!column) return false;
    const TableName qualifier(column->table);
    if (policy.sink_alias && qualifier.matches_name(*policy.sink_alias)) return true;
    if (!qualifier.matches_name(sink_table)) return false;
    const std::string key = normalize_key(column->column);
    return !read_as_source || !output.complete || output.columns.contains(key) || output.ambiguous.contains(key) ||
           output.after_wildcard.contains(key);
  });
}

}  // namespace

bool reads_statement_values(const sqlkit::Expr& expr, const PolicyIr& policy, const RewriteContext& context) {
  return (context.sink_table && policy.sink) || expr_contains_output_marker(expr);
}

// The statement's outputs in the policy form a policy reads them in (`output_mapping_for_policy`).
std::vector<sqlkit::Expr> statement_outputs(const RewriteContext& context) {
  std::vector<sqlkit::Expr> outputs;
  if (context.dialect == SqlDialect::DuckDb) return outputs;
  for (const auto& [name, output] : context.output_mapping.columns)
    if (auto raised = sql::policy_form_of_statement_expr(output, context.dialect, *context.registry))
      outputs.push_back(std::move(*raised));
  return outputs;
}

std::expected<sqlkit::Expr, RewriteError> resolve_policy_names(sqlkit::Expr expr, const PolicyIr& policy,
                                                               const RewriteContext& context) {
  // A window call is computed over rows the query chooses, neither over one row nor over a group.
  if (expr_contains_window_call(expr))
    return refuse_statement(fmt::format("policy constraint {} calls a window function", policy.constraint));
  auto named = replace_source_alias_qualifiers(std::move(expr), policy.source_aliases);
  if (!named) return named;
  expr = std::move(*named);
  if (context.dialect.name_case() != SqlDialect::NameCase::Insensitive && context.catalog && context.catalog->loaded())
    spell_as_catalog(expr, policy, *context.catalog);
  // A policy without a sink reads its sources, whatever their names: only `_OUTPUT_` names the output.
  const bool sink_passes = context.sink_table && policy.sink;
  const bool names_output = expr_contains_output_marker(expr);
  if (!sink_passes && !names_output) return expr;
  OutputColumnMapping raised;
  const OutputColumnMapping* output = &context.output_mapping;
  if (context.dialect != SqlDialect::DuckDb && !output->empty()) {
    auto mapping = output_mapping_for_policy(expr, context);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    raised = std::move(*mapping);
    output = &raised;
  }
  auto resolved = sink_passes ? apply_policy_sink_column_replacements(std::move(expr), *context.sink_table,
                                                                      policy.sink_alias, policy.sources, *output)
                              : replace_sink_columns_strict(std::move(expr), OUTPUT_MARKER, *output);
  // The passes do not enter subqueries: an output column named in one would be left for the database.
  if (resolved && names_output && expr_contains_output_marker(*resolved))
    return refuse_statement(
        fmt::format("the policy {} reads {} inside a subquery, where it cannot be resolved", policy.constraint,
                    OUTPUT_MARKER));
  // Nor a column of the written row named in one.
  if (resolved && sink_passes)
    if (auto read = written_column_in_subquery(*resolved, policy, *context.sink_table, *output))
      return refuse_statement(fmt::format(
          "the policy {} reads {} of the row {} writes inside a subquery, where it cannot be resolved",
          policy.constraint, sql::render_expr(sqlkit::CompoundIdentifier{*read}), *context.sink_table));
  return resolved;
}

std::expected<sqlkit::Expr, RewriteError> ConstraintExprCtx::expr(std::string_view constraint) const {
  if (part) return *part;
  return store.constraint_expr(policy_id, constraint, stats);
}

std::expected<ConstraintExprCtx::BaseExpr, RewriteError> ConstraintExprCtx::scan_policy_base_expr(
    std::string_view constraint, SqlDialect dialect) const {
  if (part) return BaseExpr{*part, false};
  if (const CompiledPolicy* compiled = store.live_policy(policy_id);
      compiled && compiled->scan_ready_expr && dialect != SqlDialect::Sqlite)
    return BaseExpr{*compiled->scan_ready_expr, true};
  auto parsed = expr(constraint);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return BaseExpr{std::move(*parsed), false};
}

std::expected<sqlkit::Expr, RewriteError> build_single_alias_tvr_filter_expr(const PolicyIr& policy,
                                                                             const RewriteContext& context,
                                                                             const AliasByBase& aliases,
                                                                             bool aggregate_scope,
                                                                             const ConstraintExprCtx& source) {
  ConstraintExprCtx::BaseExpr base;
  if (aggregate_scope) {
    auto parsed = source.expr(policy.constraint);
    if (!parsed) return parsed;
    base.expr = std::move(*parsed);
  } else {
    auto parsed = source.scan_policy_base_expr(policy.constraint, context.dialect);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    base = std::move(*parsed);
  }
  const bool reads_statement = reads_statement_values(base.expr, policy, context);
  auto resolved = resolve_policy_names(std::move(base.expr), policy, context);
  if (!resolved) return resolved;
  sqlkit::Expr filter = std::move(*resolved);
  if (auto error = rewrite_column_qualifiers(filter, aliases, context)) return std::unexpected(std::move(*error));
  if (aggregate_scope) return lower_in_scope(std::move(filter), context, aliases, reads_statement);
  auto row_level = scan_policy_expr(std::move(filter), policy.sources, context, aliases, base.scan_form);
  if (!row_level) return row_level;
  if (auto error = rewrite_column_qualifiers(*row_level, aliases, context)) return std::unexpected(std::move(*error));
  return lower_in_scope(std::move(*row_level), context, aliases, reads_statement);
}

std::expected<sqlkit::Expr, RewriteError> build_tvr_filter_expr(const PolicyIr& policy, bool forced_false,
                                                                const RewriteContext& context,
                                                                std::span<const TableOccurrence> occurrences,
                                                                bool aggregate_scope, const ConstraintExprCtx& source) {
  if (forced_false) return sqlkit::Expr(sqlkit::BoolLit{false});

  // Per source, in policy order, the names it is read under: one per occurrence, none (the constraint's own
  // qualifier) when the scope does not name it.
  std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>> choices;
  std::size_t combinations = 1;
  for (const std::string& name : policy.sources) {
    TableKey key(name);
    std::vector<std::optional<std::string>> names;
    for (const TableOccurrence* occurrence : occurrences_of(occurrences, key)) names.emplace_back(read_as(*occurrence));
    if (names.empty()) names.emplace_back();
    combinations *= names.size();
    if (combinations > MAX_OCCURRENCE_COMBINATIONS)
      return refuse_statement(fmt::format("policy sources {} are read too many times in one SELECT scope",
                                          fmt::join(policy.sources, ", ")));
    choices.emplace_back(key.as_str(), std::move(names));
  }

  std::vector<sqlkit::Expr> filters;
  std::vector<std::size_t> pick(choices.size(), 0);
  for (std::size_t n = 0; n < combinations; ++n) {
    AliasByBase aliases;
    for (std::size_t s = 0; s < choices.size(); ++s)
      if (const auto& alias = choices[s].second[pick[s]]) aliases.insert(std::string_view(choices[s].first), *alias);
    auto filter = build_single_alias_tvr_filter_expr(policy, context, aliases, aggregate_scope, source);
    if (!filter) return filter;
    filters.push_back(std::move(*filter));
    // The next combination: the last source's occurrence varies fastest.
    for (std::size_t s = choices.size(); s-- > 0;) {
      if (++pick[s] < choices[s].second.size()) break;
      pick[s] = 0;
    }
  }
  return join_conjuncts(std::move(filters));
}

std::expected<sqlkit::Expr, RewriteError> join_pushdown_expr(const PolicyIr& policy, const ConstraintExprCtx& source,
                                                             std::string_view base_name,
                                                             const std::optional<std::string>& alias,
                                                             const RewriteContext& context) {
  auto base = source.scan_policy_base_expr(policy.constraint, context.dialect);
  if (!base) return std::unexpected(std::move(base.error()));
  const bool reads_statement = reads_statement_values(base->expr, policy, context);
  auto resolved = resolve_policy_names(std::move(base->expr), policy, context);
  if (!resolved) return resolved;
  sqlkit::Expr filter = std::move(*resolved);
  AliasByBase aliases;
  if (alias) aliases = AliasByBase::single(base_name, *alias);
  if (auto error = rewrite_column_qualifiers(filter, aliases, context)) return std::unexpected(std::move(*error));
  // The one-entry map also lets a scalar subquery name the base table rather than the alias.
  auto row_level = scan_policy_expr(std::move(filter), policy.sources, context, aliases, base->scan_form);
  if (!row_level) return row_level;
  return lower_in_scope(std::move(*row_level), context, aliases, reads_statement);
}

std::expected<std::optional<sqlkit::Expr>, RewriteError> multi_source_scan_expr(sqlkit::Expr expr,
                                                                                const PolicyIr& policy,
                                                                                const AliasByBase& aliases,
                                                                                const RewriteContext& context) {
  const bool reads_statement = reads_statement_values(expr, policy, context);
  auto resolved = resolve_policy_names(std::move(expr), policy, context);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto row_level = row_level_form(std::move(*resolved), context, aliases);
  if (!row_level) return std::unexpected(std::move(row_level.error()));
  if (context.registry->expr_contains_aggregate(*row_level)) return std::nullopt;
  if (auto error = rewrite_column_qualifiers(*row_level, aliases, context)) return std::unexpected(std::move(*error));
  auto lowered = lower_in_scope(std::move(*row_level), context, aliases, reads_statement);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  return std::optional<sqlkit::Expr>(std::move(*lowered));
}

}  // namespace lumaret::rewriter
