#include "rewriter/ui_resolution.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlkit/printer.hpp>

#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/projection.hpp"
#include "sql/builders.hpp"
#include "sql/dialect_lowering.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

constexpr std::string_view STAGED_ALIAS = "staged";
constexpr std::string_view READ_CSV_FUNCTION = "read_csv";
// The two characters backslash and t: read_csv reads them as the tab delimiter.
constexpr std::string_view TAB_DELIMITER = "\\t";

using sql::string_literal;

bool holds_window_call(const sqlkit::Expr& expr) {
  return !sql::walk_exprs(expr, [](const sqlkit::Expr& e) {
    const auto* call = e.get_if<sqlkit::Function>();
    return !(call && sql::is_window_call(*call));
  });
}

// Whether an output column's value is known where the predicate judges: a single row knows no aggregate
// and no window; a group knows its aggregates but no window (HAVING is evaluated before windows).
bool output_known(const sqlkit::Expr& expr, UiJudged judged, const AggregateRegistry& registry) {
  if (holds_window_call(expr)) return false;
  return judged == UiJudged::Groups || !registry.expr_contains_aggregate(expr);
}

// The policy's source columns, each read under the name of every occurrence of its table.
std::expected<void, RewriteError> add_source_columns(const CompiledPolicy& compiled,
                                                     std::span<const TableOccurrence> occurrences,
                                                     const RewriteContext& context, UiColumns& columns) {
  TableKeySet sources;
  for (const std::string& source : compiled.policy.sources) sources.insert(TableKey(source));
  for (const auto& [table, column] : compiled.referenced_columns) {
    if (!sources.contains(table)) continue;
    std::vector<const TableOccurrence*> read = occurrences_of(occurrences, table);
    // A table that the scope does not name keeps the name the policy gives it.
    if (read.empty()) read.push_back(nullptr);
    // The column as the catalog writes it where the database tells cases apart (PostgreSQL), else its key.
    sqlkit::Ident column_name = sql::name_ident(column.as_str());
    if (context.dialect == SqlDialect::Postgres && context.catalog)
      if (const std::vector<std::string>* listed = context.catalog->columns(table.as_str()))
        for (const std::string& name : *listed)
          if (normalize_key(name) == column.as_str()) column_name = sql::written_ident(name);
    for (const TableOccurrence* occurrence : read) {
      // Read under the occurrence's alias, or its name as the statement writes it.
      sqlkit::Ident table_name = sql::name_ident(occurrence ? occurrence->name : table.as_str());
      if (occurrence && occurrence->alias) table_name = alias_ident(*occurrence->alias);
      sqlkit::Expr expr = sqlkit::CompoundIdentifier{{std::move(table_name), column_name}};
      std::string qualifier(table.as_str());
      if (occurrence && occurrence->alias) qualifier = *occurrence->alias;
      std::string name = fmt::format("{}.{}", read.size() == 1 ? table.as_str() : qualifier, column.as_str());
      if (std::ranges::find(columns.names, name) != columns.names.end()) continue;
      auto lowered = sql::lower_policy_expr(std::move(expr), context.dialect, *context.registry);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      columns.names.push_back(std::move(name));
      columns.exprs.push_back(std::move(*lowered));
    }
  }
  return {};
}

// The compact JSON array of the names, as a string literal.
std::expected<sqlkit::Expr, RewriteError> names_literal(const std::vector<std::string>& names) {
  try {
    return string_literal(nlohmann::json(names).dump());
  } catch (const nlohmann::json::exception& error) {
    return refuse_statement(fmt::format("UI resolution could not serialize column names: {}", error.what()));
  }
}

// CASE WHEN pass THEN true ELSE function(columns, texts...) END
std::expected<sqlkit::Expr, RewriteError> ui_case(sqlkit::Expr pass, std::string_view function, UiColumns columns,
                                                  std::initializer_list<std::string_view> before_names,
                                                  std::optional<std::string_view> after_names) {
  auto names = names_literal(columns.names);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<sqlkit::Expr> args = std::move(columns.exprs);
  for (std::string_view text : before_names) args.push_back(string_literal(std::string(text)));
  args.push_back(std::move(*names));
  if (after_names) args.push_back(string_literal(std::string(*after_names)));
  return sql::case_when(std::move(pass), sqlkit::BoolLit{true}, sql::function_call(function, std::move(args)));
}

// The name under which the UPDATE reads its target: its alias, else its name.
sqlkit::Expr target_column(const sqlkit::Table& target, const sqlkit::Ident& column) {
  std::vector<sqlkit::Ident> parts;
  if (target.alias) parts.push_back(target.alias->name);
  else parts = target.name.parts;
  parts.push_back(column);
  return sqlkit::CompoundIdentifier{std::move(parts)};
}

// SELECT target.c AS c, ... for the columns, with no FROM: the output columns of an UPDATE's UI call.
sqlkit::Select update_columns_select(const sqlkit::Table& target, const std::vector<sqlkit::Ident>& columns) {
  sqlkit::Select select;
  for (const sqlkit::Ident& column : columns)
    select.projection.emplace_back(sqlkit::ExprWithAlias{target_column(target, column), column});
  return select;
}

bool listed(const std::vector<sqlkit::Ident>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const sqlkit::Ident& n) { return ascii_iequals(n.value, name); });
}

// The values of an approval-only UPDATE's call: the policy's source columns, then the assigned columns and
// the identity columns not assigned, as the target row holds them. A tuple assignment names no column.
std::expected<UiColumns, RewriteError> collect_ui_update_udf_columns(const UiUpdateStatement& update,
                                                                     const sqlkit::Table& target,
                                                                     const std::vector<std::string>& identity,
                                                                     const PolicyStore& store, std::size_t policy_id,
                                                                     const RewriteContext& context) {
  std::vector<sqlkit::Ident> shown;
  for (const sqlkit::Assignment& assignment : update.assignments)
    if (auto column = assignment_column_name(assignment)) shown.push_back(std::move(*column));
  for (const std::string& key : identity)
    if (!listed(shown, key)) shown.push_back(alias_ident(key));
  return collect_ui_udf_columns(update_columns_select(target, shown), store, policy_id, update.occurrences,
                                update.catalog, context, UiJudged::Rows);
}

}  // namespace

std::expected<void, RewriteError> check_ui_target(const UiResolutionSpec& spec, const RewriteContext& context) {
  if (context.ui_mode == UiMode::Insert) {
    if (!context.sink_table) return refuse_statement("UI resolution for INSERT ... SELECT requires an insert target");
    if (!spec.sink) return refuse_statement("UI resolution for INSERT ... SELECT requires a policy sink");
    if (TableKey(*spec.sink) != TableKey(*context.sink_table))
      return refuse_statement(
          fmt::format("UI policy sink {} does not match insert target {}", *spec.sink, *context.sink_table));
  } else if (context.ui_mode == UiMode::UpdateApproval || context.ui_mode == UiMode::UpdateEdited) {
    if (!context.sink_table) return refuse_statement("UI resolution for UPDATE requires an update target table");
    if (spec.sink && TableKey(*spec.sink) != TableKey(*context.sink_table))
      return refuse_statement(
          fmt::format("UI policy sink {} does not match update target {}", *spec.sink, *context.sink_table));
  }
  return {};
}

std::expected<UiColumns, RewriteError> collect_ui_udf_columns(const sqlkit::Select& select, const PolicyStore& store,
                                                              std::size_t policy_id,
                                                              std::span<const TableOccurrence> occurrences,
                                                              const TableCatalog& catalog,
                                                              const RewriteContext& context, UiJudged judged) {
  const CompiledPolicy* compiled = store.live_policy(policy_id);
  if (!compiled) return refuse_statement("UI resolution requires a compiled policy");
  UiColumns columns;
  if (judged == UiJudged::Rows)
    if (auto done = add_source_columns(*compiled, occurrences, context, columns); !done)
      return std::unexpected(std::move(done.error()));
  const std::size_t source_count = columns.names.size();

  // The items named as a reader of the SELECT names them, wildcards as the columns they stand for; the
  // SELECT itself is left as it is.
  sqlkit::Select named = select;
  if (!expand_wildcards(named, catalog) || std::ranges::any_of(named.projection, [&](const sqlkit::SelectItem& item) {
        return is_multi_column_item(item, context.dialect);
      }))
    return refuse_statement(
        "UI resolution requires a named SELECT projection (SELECT * without catalog expansion is not supported)");
  ensure_projection_aliases(named);
  for (sqlkit::SelectItem& item : named.projection) {
    std::optional<std::string> name = select_item_output_name(item);
    const sqlkit::Expr* expr = select_item_expr_if(item);
    if (!name || !expr) continue;
    auto sources_end = columns.names.begin() + static_cast<std::ptrdiff_t>(source_count);
    if (std::find(columns.names.begin(), sources_end, *name) != sources_end) continue;
    if (!output_known(*expr, judged, *context.registry)) continue;
    columns.names.push_back(std::move(*name));
    columns.exprs.push_back(*expr);
  }
  if (columns.names.empty()) return refuse_statement("UI resolution requires at least one source or output column");
  return columns;
}

std::expected<sqlkit::Expr, RewriteError> ui_pass_filter_from_columns(sqlkit::Expr pass, UiColumns columns,
                                                                      const UiResolutionSpec& spec,
                                                                      const std::optional<std::string>& endpoint) {
  return ui_case(std::move(pass), UI_FUNCTION, std::move(columns),
                 {spec.constraint, spec.description.value_or("")}, endpoint.value_or(""));
}

std::expected<sqlkit::Expr, RewriteError> ui_pass_filter(sqlkit::Expr pass, const sqlkit::Select& select,
                                                         const UiResolutionSpec& spec, const PolicyStore& store,
                                                         std::span<const TableOccurrence> occurrences,
                                                         const TableCatalog& catalog, const RewriteContext& context,
                                                         UiJudged judged) {
  auto columns = collect_ui_udf_columns(select, store, spec.policy_id, occurrences, catalog, context, judged);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return ui_pass_filter_from_columns(std::move(pass), std::move(*columns), spec, context.ui_stream_endpoint);
}

std::expected<sqlkit::Expr, RewriteError> ui_approval_pass_filter_from_columns(
    sqlkit::Expr pass, UiColumns columns, std::string_view constraint, const std::optional<std::string>& description) {
  return ui_case(std::move(pass), UI_APPROVAL_FUNCTION, std::move(columns), {constraint, description.value_or("")},
                 std::nullopt);
}

// ---------------------------------------------------------------------------------------------------------
// UPDATE

std::expected<sqlkit::Ident, RewriteError> assignment_column_name(const sqlkit::Assignment& assignment) {
  if (assignment.tuple || assignment.target.size() != 1 || assignment.target.front().parts.empty())
    return refuse_statement("UI edited UPDATE requires simple column assignment targets");
  return assignment.target.front().parts.back();
}

std::expected<std::vector<sqlkit::Ident>, RewriteError> ui_edited_update_stream_column_names(
    const std::vector<sqlkit::Assignment>& assignments, const std::vector<std::string>& identity) {
  if (identity.empty())
    return refuse_statement(
        "UI edited UPDATE requires target row identity columns (primary key or register unique columns in catalog)");
  std::vector<sqlkit::Ident> names;
  for (const std::string& column : identity) names.push_back(alias_ident(column));
  for (const sqlkit::Assignment& assignment : assignments) {
    auto column = assignment_column_name(assignment);
    if (!column) return std::unexpected(std::move(column.error()));
    if (!listed(names, column->value)) names.push_back(std::move(*column));
  }
  return names;
}

std::expected<sqlkit::Statement, RewriteError> ui_edited_update_followup(const sqlkit::ObjectName& target,
                                                                         const std::vector<sqlkit::Assignment>& assignments,
                                                                         const std::vector<std::string>& identity,
                                                                         std::string_view endpoint) {
  if (endpoint.empty()) return refuse_statement("UI edited UPDATE requires a configured stream endpoint");
  auto stream = ui_edited_update_stream_column_names(assignments, identity);
  if (!stream) return std::unexpected(std::move(stream.error()));

  // name=value, written as the comparison that the parser reads it as (the database reads a named option).
  auto named_arg = [](std::string_view name, sqlkit::Expr value) {
    sqlkit::Expr option = sql::binary_comparison(sql::name_ident(name), sqlkit::BinaryOperator::Eq, std::move(value));
    return sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, std::move(option)};
  };
  sqlkit::Array names;
  for (const sqlkit::Ident& column : *stream) names.elems.push_back(string_literal(column.value));
  sqlkit::Table read_csv{sql::object_name(READ_CSV_FUNCTION)};
  read_csv.args.emplace();
  read_csv.args->push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, string_literal(std::string(endpoint))});
  read_csv.args->push_back(named_arg("delim", string_literal(std::string(TAB_DELIMITER))));
  read_csv.args->push_back(named_arg("header", sqlkit::BoolLit{false}));
  read_csv.args->push_back(named_arg("names", std::move(names)));
  sqlkit::Select staged_rows;
  staged_rows.projection.emplace_back(sqlkit::Wildcard{});
  staged_rows.from.push_back(sqlkit::TableWithJoins{std::move(read_csv), {}});
  // The staged rows' name differs from the target's.
  std::string staged_name(STAGED_ALIAS);
  if (!target.parts.empty() && ascii_iequals(target.parts.back().value, staged_name)) staged_name += "_2";
  sqlkit::Derived staged;
  staged.subquery = sql::query_from_select(std::move(staged_rows));
  staged.alias = sqlkit::TableAlias{sql::name_ident(staged_name), {}};

  sqlkit::Update update;
  update.table = sqlkit::TableWithJoins{sqlkit::Table{target}, {}};
  auto staged_column = [&](const sqlkit::Ident& column) {
    return sqlkit::Expr(sqlkit::CompoundIdentifier{{sql::name_ident(staged_name), column}});
  };
  for (const sqlkit::Assignment& assignment : assignments) {
    auto column = assignment_column_name(assignment);
    if (!column) return std::unexpected(std::move(column.error()));
    sqlkit::Expr value = staged_column(*column);
    update.assignments.push_back(sqlkit::Assignment{{sqlkit::ObjectName{{*column}}}, false, std::move(value)});
  }
  update.from.push_back(sqlkit::TableWithJoins{std::move(staged), {}});
  std::vector<sqlkit::Expr> matches;
  for (const std::string& key : identity) {
    sqlkit::Ident column = alias_ident(key);
    std::vector<sqlkit::Ident> parts = target.parts;
    parts.push_back(column);
    matches.push_back(sql::binary_comparison(sqlkit::CompoundIdentifier{std::move(parts)}, sqlkit::BinaryOperator::Eq,
                                             staged_column(column)));
  }
  update.selection = sql::and_exprs(std::move(matches));
  return sqlkit::Statement(std::move(update));
}

std::expected<sqlkit::Expr, RewriteError> update_ui_predicate(sqlkit::Expr pass, std::size_t policy_id,
                                                              const PolicyIr& policy, const RewriteContext& context,
                                                              const PolicyStore& store, const UiUpdateStatement& update) {
  if (context.ui_mode != UiMode::UpdateApproval && context.ui_mode != UiMode::UpdateEdited)
    return refuse_statement("UI resolution for UPDATE requires update-specific rewrite mode");
  UiResolutionSpec spec{policy.constraint, policy.description, policy.sink, policy_id};
  if (auto checked = check_ui_target(spec, context); !checked) return std::unexpected(std::move(checked.error()));
  if (!update.target) return refuse_statement("UI resolution for UPDATE requires an update target table");
  const sqlkit::Table& target = *update.target;
  std::vector<std::string> identity = update.catalog.unique_column_names(sqlkit::to_sql(target.name));

  if (context.ui_mode == UiMode::UpdateApproval) {
    auto columns = collect_ui_update_udf_columns(update, target, identity, store, policy_id, context);
    if (!columns) return std::unexpected(std::move(columns.error()));
    return ui_approval_pass_filter_from_columns(std::move(pass), std::move(*columns), policy.constraint,
                                                policy.description);
  }

  auto stream = ui_edited_update_stream_column_names(update.assignments, identity);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto predicate = ui_pass_filter(std::move(pass), update_columns_select(target, *stream), spec, store,
                                  update.occurrences, update.catalog, context, UiJudged::Rows);
  if (!predicate) return predicate;
  auto followup = ui_edited_update_followup(target.name, update.assignments, identity,
                                            context.ui_stream_endpoint.value_or(""));
  if (!followup) return std::unexpected(std::move(followup.error()));
  auto text = sql::render_statement(*followup, context.dialect);
  if (!text) return std::unexpected(std::move(text.error()));
  update.followup.set(std::move(*text));
  return predicate;
}

}  // namespace lumaret::rewriter
