/*
 * Builds the SQL that hands a policy's failing rows to the database's UI functions and, for edited
 * UPDATEs, the follow-up UPDATE that writes the person's edits back from a stream.
 * `collect_ui_udf_columns` gathers name and expression pairs: the policy's source columns, one per
 * table occurrence, then the output columns known where the predicate is judged. `ui_case` packs
 * them with the constraint, description, a JSON array of the names and an optional endpoint into
 * `CASE WHEN pass THEN true ELSE call END`. `update_ui_predicate` chooses approval or edited mode.
 * In edited mode, `ui_staged_rows` names the staged columns and assignments, and
 * `ui_edited_update_followup` reads them from the stream, casts them to the catalog's types and
 * joins them to the target by identity.
 */
#include "rewriter/ui_resolution.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlkit/parser.hpp>
#include <sqlkit/printer.hpp>

#include "rewriter/columns.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/projection.hpp"
#include "sql/builders.hpp"
#include "sql/dialect_lowering.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// Base name of the staged derived table; the allocator gives a free variant of it.
constexpr std::string_view STAGED_ALIAS = "staged";
// DuckDB's table function that reads the stream file.
constexpr std::string_view READ_CSV_FUNCTION = "read_csv";
// The two characters backslash and t: read_csv reads them as the tab delimiter.
constexpr std::string_view TAB_DELIMITER = "\\t";

using sql::string_literal;

// The callback answers false at a window call; walk_exprs's result is negated, so any false answer
// means the expression holds one.
bool holds_window_call(const sqlkit::Expr& expr) {
  return !sql::walk_exprs(expr, [](const sqlkit::Expr& e) {
    const auto* call = e.get_if<sqlkit::Function>();
    return !(call && sql::is_window_call(*call));
  });
}

// Whether an output column's value is known where the predicate judges: a single row knows no aggregate
// and no window; a group knows its aggregates but no window (HAVING is evaluated before windows). A value
// computed by a subquery is not handed over: the predicate would hold a copy of the subquery, rewritten
// with its own checks, and a statement nesting such subqueries would double at each level.
bool output_known(const sqlkit::Expr& expr, UiJudged judged, const AggregateRegistry& registry) {
  if (holds_window_call(expr) || contains_subquery(expr)) return false;
  return judged == UiJudged::Groups || !registry.expr_contains_aggregate(expr);
}

// The policy's source columns, each read under the name of every occurrence of its table.
std::expected<void, RewriteError> add_source_columns(const CompiledPolicy& compiled,
                                                     std::span<const TableOccurrence> occurrences,
                                                     const RewriteContext& context, UiColumns& columns) {
  // The policy's sources as keys. Referenced columns of tables that are not sources are skipped.
  TableKeySet sources;
  for (const std::string& source : compiled.policy.sources) sources.insert(TableKey(source));
  for (const auto& [table, column] : compiled.referenced_columns) {
    if (!sources.contains(table)) continue;
    // A self-join gives one occurrence per FROM entry, and the column is added once for each of
    // them.
    std::vector<const TableOccurrence*> read = occurrences_of(occurrences, table);
    // A table that the scope does not name keeps the name the policy gives it.
    if (read.empty()) read.push_back(nullptr);
    // The column as the catalog writes it where the database tells cases apart (PostgreSQL), else its key.
    sqlkit::Ident column_name = sql::name_ident(column.as_str());
    // Each listed name whose normalized key equals the column key replaces `column_name`. Where
    // several match, the last one wins.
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
      // Example: one occurrence of `orders` aliased `o` gives `orders.total`, with the table key
      // kept in the name. Occurrences aliased `a` and `b` give `a.total` and `b.total`. Two
      // occurrences without an alias both give `orders.total`, and the second is dropped on the
      // next line.
      std::string name = fmt::format("{}.{}", read.size() == 1 ? table.as_str() : qualifier, column.as_str());
      if (std::ranges::find(columns.names, name) != columns.names.end()) continue;
      // Lowering for the dialect can fail. The first failure ends the whole collection.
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
    // `dump` with no indent gives one line such as `["orders.total","name"]`. It throws on text
    // that is not valid UTF-8, and that refuses the statement.
    return string_literal(nlohmann::json(names).dump());
  } catch (const nlohmann::json::exception& error) {
    return refuse_statement(fmt::format("UI resolution could not serialize column names: {}", error.what()));
  }
}

// CASE WHEN pass THEN true [WHEN (shown) IS NOT TRUE THEN false] ELSE function(columns, texts...) END
std::expected<sqlkit::Expr, RewriteError> ui_case(sqlkit::Expr pass, std::string_view function, UiColumns columns,
                                                  std::initializer_list<std::string_view> before_names,
                                                  std::optional<std::string_view> after_names,
                                                  const sqlkit::Expr* shown = nullptr) {
  // The names literal is built before `columns.exprs` is moved out.
  auto names = names_literal(columns.names);
  if (!names) return std::unexpected(std::move(names.error()));
  // Argument order: the column values, then the `before_names` texts, then the JSON names, then
  // `after_names`. For `ui_pass_filter` that is the values, the constraint, the description, the
  // names and the endpoint.
  std::vector<sqlkit::Expr> args = std::move(columns.exprs);
  for (std::string_view text : before_names) args.push_back(string_literal(std::string(text)));
  args.push_back(std::move(*names));
  if (after_names) args.push_back(string_literal(std::string(*after_names)));
  // A row whose pass is true never reaches the function. A NULL pass is not true, so it reaches
  // the ELSE branch as a failing row does.
  sqlkit::Expr result =
      sql::case_when(std::move(pass), sqlkit::BoolLit{true}, sql::function_call(function, std::move(args)));
  // This assumes case_when built a Case. The shown test is added after the pass test, so a passing
  // row stays true even when not shown, and a row whose shown value is NULL counts as not shown.
  if (shown)
    result.get_if<sqlkit::Case>()->whens.push_back(
        sqlkit::CaseWhen{sqlkit::IsCheck{sqlkit::Expr(sqlkit::Nested{*shown}), sqlkit::IsKind::True, true},
                         sqlkit::BoolLit{false}});
  return result;
}

// The name under which the UPDATE reads its target: its alias, else its name.
sqlkit::Expr target_column(const sqlkit::Table& target, const sqlkit::Ident& column) {
  // An alias replaces the whole name. Without one, every part of the name is kept, e.g.
  // `schema.orders.price`.
  std::vector<sqlkit::Ident> parts;
  if (target.alias) parts.push_back(target.alias->name);
  else parts = target.name.parts;
  parts.push_back(column);
  return sqlkit::CompoundIdentifier{std::move(parts)};
}

// SELECT target.c AS c, ... for the columns, with no FROM: the output columns of an UPDATE's UI call.
sqlkit::Select update_columns_select(const sqlkit::Table& target, const std::vector<sqlkit::Ident>& columns) {
  // With no FROM, the items are read from the UPDATE's scope once the SELECT is placed there.
  sqlkit::Select select;
  for (const sqlkit::Ident& column : columns)
    select.projection.emplace_back(sqlkit::ExprWithAlias{target_column(target, column), column});
  return select;
}

// Names are compared ASCII case-insensitively.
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
  // The order is the assigned columns as the SET lists them, then the identity columns not
  // assigned. `SET price = 1` with identity `id` gives `[price, id]`. A tuple assignment yields an
  // error here and is skipped.
  std::vector<sqlkit::Ident> shown;
  for (const sqlkit::Assignment& assignment : update.assignments)
    if (auto column = assignment_column_name(assignment)) shown.push_back(std::move(*column));
  for (const std::string& key : identity)
    if (!listed(shown, key)) shown.push_back(alias_ident(key));
  // Judged as rows, so the policy's source columns come first.
  return collect_ui_udf_columns(update_columns_select(target, shown), store, policy_id, update.occurrences,
                                update.catalog, context, UiJudged::Rows);
}

// The dialects that have a form of the follow-up UPDATE.
bool has_followup_form(SqlDialect dialect) {
  // The stream forms below exist only for these two dialects.
  return dialect == SqlDialect::DuckDb || dialect == SqlDialect::Postgres;
}

RewriteError no_followup_form(SqlDialect dialect) {
  return RewriteError::unsupported(
      ErrorKind::UnsupportedBackendCapability,
      fmt::format("UI edited UPDATE has no follow-up form in the {} dialect: it reads the person's edits from a "
                  "stream only on DuckDB and PostgreSQL",
                  dialect.name()));
}

// The type the catalog gives each stream column of the target, read as a type of the dialect.
std::expected<std::vector<sqlkit::DataType>, RewriteError> stream_column_types(const TableCatalog& catalog,
                                                                               std::string_view target,
                                                                               std::span<const sqlkit::Ident> columns,
                                                                               SqlDialect dialect) {
  std::vector<sqlkit::DataType> types;
  for (const sqlkit::Ident& column : columns) {
    std::optional<std::string> text = catalog.column_type(target, column.value);
    if (!text)
      return refuse_statement(fmt::format(
          "UI edited UPDATE requires the catalog's type of {}.{} to read the person's values", target, column.value));
    // The type alone, as the dialect reads it: a text that is more than a type is not taken.
    auto cast = sqlkit::parse_expr(fmt::format("CAST(NULL AS {})", *text), dialect.sqlkit_dialect());
    const auto* parsed = cast ? cast->get_if<sqlkit::Cast>() : nullptr;
    // Only the plain CAST form counts, not `::` or another kind, and its operand must be the NULL
    // itself.
    if (!parsed || parsed->kind != sqlkit::CastKind::Cast || !parsed->expr->is<sqlkit::NullLit>())
      return refuse_statement(
          fmt::format("UI edited UPDATE could not read the catalog's type {} of {}.{}", *text, target, column.value));
    types.push_back(parsed->type);
  }
  return types;
}

sqlkit::FunctionArg positional(sqlkit::Expr value) {
  return sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, std::move(value)};
}

// name=value, written as the comparison that the parser reads it as (the database reads a named option).
sqlkit::FunctionArg named_arg(std::string_view name, sqlkit::Expr value) {
  return positional(sql::binary_comparison(sql::name_ident(name), sqlkit::BinaryOperator::Eq, std::move(value)));
}

sqlkit::Expr qualified(const sqlkit::Ident& qualifier, const sqlkit::Ident& column) {
  return sqlkit::CompoundIdentifier{{qualifier, column}};
}

sqlkit::Expr cast_to(sqlkit::Expr value, const sqlkit::DataType& type) {
  return sqlkit::Cast{sqlkit::CastKind::Cast, std::move(value), type};
}

// DuckDB: the stream as a tab-separated file whose every field is text, as written:
//   read_csv('endpoint', delim='\t', header=false, quote='', escape='', nullstr=chr(10), auto_detect=false,
//            columns={'v1': 'VARCHAR', ...}) AS stream
// (no field holds a line break, so none is NULL). Each field is the stream's column stream.v.
std::pair<sqlkit::TableFactor, std::vector<sqlkit::Expr>> duckdb_stream(const UiStagedRows& staged,
                                                                        std::string_view endpoint) {
  // Every stream field is declared VARCHAR. The cast to the catalog's type is added later, in the
  // follow-up's rows.
  sqlkit::StructLit columns;
  std::vector<sqlkit::Expr> fields;
  // Values and fields follow `staged.columns` in order, one per staged column.
  for (const sqlkit::Ident& value : staged.values) {
    columns.fields.push_back(sqlkit::DictField{string_literal(value.value), string_literal("VARCHAR")});
    fields.push_back(qualified(staged.stream, value));
  }
  sqlkit::Table read{sql::object_name(READ_CSV_FUNCTION)};
  read.args.emplace();
  read.args->push_back(positional(string_literal(std::string(endpoint))));
  read.args->push_back(named_arg("delim", string_literal(std::string(TAB_DELIMITER))));
  read.args->push_back(named_arg("header", sqlkit::BoolLit{false}));
  // An empty quote and an empty escape take each field's text exactly as written.
  read.args->push_back(named_arg("quote", string_literal("")));
  read.args->push_back(named_arg("escape", string_literal("")));
  // A line feed never occurs inside a field, so no field is read as NULL, and an empty field stays
  // an empty string.
  read.args->push_back(named_arg("nullstr", sql::function_call("chr", {sql::int_literal(10)})));
  // With auto-detection off, only the declared columns and options apply: there is no header or
  // type sniffing.
  read.args->push_back(named_arg("auto_detect", sqlkit::BoolLit{false}));
  read.args->push_back(named_arg("columns", std::move(columns)));
  // Aliasing the read as the stream lets each field be read as `stream.value_i`.
  read.alias = sqlkit::TableAlias{staged.stream, {}};
  return {sqlkit::TableFactor(std::move(read)), std::move(fields)};
}

// PostgreSQL: the server's file, one row per line (a line break with or without a carriage return), each
// field the text between tabs:
//   regexp_split_to_table(pg_read_file('endpoint'), '\r?\n') AS stream(line)
// with split_part(stream.line, chr(9), i) as the i-th field. Empty lines are left out; a line with another
// number of fields fails the statement, as DuckDB's reader does, rather than losing the edit:
//   CASE WHEN line = '' THEN false WHEN <its tabs> = n - 1 THEN true
//        ELSE CAST('malformed UI stream line: ' || line AS BOOLEAN) END
std::tuple<sqlkit::TableFactor, std::vector<sqlkit::Expr>, sqlkit::Expr> postgres_stream(const UiStagedRows& staged,
                                                                                        std::string_view endpoint) {
  // The first value name also serves as the one column of the split lines. The list is never
  // empty, since identity columns are required when it is built.
  const sqlkit::Ident line = staged.values.front();
  sqlkit::Table read{sql::object_name("regexp_split_to_table")};
  read.args.emplace();
  read.args->push_back(positional(sql::function_call("pg_read_file", {string_literal(std::string(endpoint))})));
  // In C++ this is backslash-r, question mark, backslash-n, so PostgreSQL receives the regex
  // `\r?\n`.
  read.args->push_back(positional(string_literal("\\r?\\n")));
  read.alias = sqlkit::TableAlias{staged.stream, {line}};
  auto tab = [] { return sql::function_call("chr", {sql::int_literal(9)}); };
  std::vector<sqlkit::Expr> fields;
  // split_part counts fields from 1. A line `7<TAB>Bob` gives `7` for field 1 and `Bob` for field
  // 2.
  for (std::size_t i = 0; i < staged.values.size(); ++i)
    fields.push_back(sql::function_call(
        "split_part", {qualified(staged.stream, line), tab(), sql::int_literal(static_cast<std::int64_t>(i + 1))}));
  sqlkit::Expr length = sql::function_call("length", {qualified(staged.stream, line)});
  sqlkit::Expr without_tabs = sql::function_call(
      "length", {sql::function_call("replace", {qualified(staged.stream, line), tab(), string_literal("")})});
  // The tab count is the line's length minus its length with tabs removed: for `7<TAB>Bob`, 5 - 4
  // = 1, which matches two values.
  sqlkit::Expr tabs = sqlkit::BinaryOp{std::move(length), sqlkit::BinaryOperator::Minus, std::move(without_tabs)};
  // The text never reads as a boolean: the cast fails on the line it names.
  sqlkit::Expr malformed = cast_to(
      sqlkit::BinaryOp{string_literal("malformed UI stream line: "), sqlkit::BinaryOperator::Concat,
                       qualified(staged.stream, line)},
      sqlkit::DataType{"BOOLEAN"});
  // A file ending in a line break splits into a last empty line. The first branch drops it rather
  // than failing on it.
  sqlkit::Expr whole = sql::case_when(
      sql::binary_comparison(qualified(staged.stream, line), sqlkit::BinaryOperator::Eq, string_literal("")),
      sqlkit::BoolLit{false},
      sql::case_when(sql::binary_comparison(std::move(tabs), sqlkit::BinaryOperator::Eq,
                                            sql::int_literal(static_cast<std::int64_t>(staged.values.size() - 1))),
                     sqlkit::BoolLit{true}, std::move(malformed)));
  return {sqlkit::TableFactor(std::move(read)), std::move(fields), std::move(whole)};
}

}  // namespace

// INSERT needs both a target and a policy sink, and they must be equal as table keys. UPDATE needs
// a target, but a policy with no sink passes. Every other mode passes unchecked.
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
  // A policy that is no longer live refuses the statement.
  const CompiledPolicy* compiled = store.live_policy(policy_id);
  if (!compiled) return refuse_statement("UI resolution requires a compiled policy");
  UiColumns columns;
  // Rows-judged predicates start with the source columns. Group predicates carry only output
  // columns.
  if (judged == UiJudged::Rows)
    if (auto done = add_source_columns(*compiled, occurrences, context, columns); !done)
      return std::unexpected(std::move(done.error()));
  // Marks where output columns start. Only names before it are searched when output items are
  // added.
  const std::size_t source_count = columns.names.size();

  // The items named as a reader of the SELECT names them, wildcards as the columns they stand for; the
  // SELECT itself is left as it is. A copy is named only where an item is a wildcard or has no name yet.
  auto named_as_written = [&](const sqlkit::SelectItem& item) {
    // An item is taken as written when it is not multi-column and is either a named item or a bare
    // or qualified identifier.
    if (is_multi_column_item(item, context.dialect)) return false;
    const auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item);
    return !plain || plain->expr.is<sqlkit::Ident>() || plain->expr.is<sqlkit::CompoundIdentifier>();
  };
  std::optional<sqlkit::Select> named;
  // The copy is made only when some item needs expansion or a name. The caller's SELECT is never
  // changed.
  if (!std::ranges::all_of(select.projection, named_as_written)) {
    named = select;
    if (!expand_wildcards(*named, catalog) ||
        std::ranges::any_of(named->projection,
                            [&](const sqlkit::SelectItem& item) { return is_multi_column_item(item, context.dialect); }))
      return refuse_statement(
          "UI resolution requires a named SELECT projection (SELECT * without catalog expansion is not supported)");
    // Gives a name to each unnamed item of the copy only.
    ensure_projection_aliases(*named);
  }
  const std::vector<sqlkit::SelectItem>& projection = named ? named->projection : select.projection;
  columns.names.reserve(source_count + projection.size());
  columns.exprs.reserve(source_count + projection.size());
  for (const sqlkit::SelectItem& item : projection) {
    std::optional<std::string> name = select_item_output_name(item);
    const sqlkit::Expr* expr = select_item_expr_if(item);
    // Items without an output name or an expression are skipped.
    if (!name || !expr) continue;
    auto sources_end = columns.names.begin() + static_cast<std::ptrdiff_t>(source_count);
    // An output named like a source column is dropped. A name repeated among outputs is kept.
    if (std::find(columns.names.begin(), sources_end, *name) != sources_end) continue;
    // Outputs not known where the predicate judges are left out without refusing.
    if (!output_known(*expr, judged, *context.registry)) continue;
    columns.names.push_back(std::move(*name));
    columns.exprs.push_back(*expr);
  }
  // For example, a Groups predicate whose outputs all hold windows ends here.
  if (columns.names.empty()) return refuse_statement("UI resolution requires at least one source or output column");
  return columns;
}

std::expected<sqlkit::Expr, RewriteError> ui_pass_filter_from_columns(sqlkit::Expr pass, UiColumns columns,
                                                                      const UiResolutionSpec& spec,
                                                                      const std::optional<std::string>& endpoint) {
  // With no endpoint configured, the endpoint argument is an empty string.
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
  // The approval call takes no endpoint argument.
  return ui_case(std::move(pass), UI_APPROVAL_FUNCTION, std::move(columns), {constraint, description.value_or("")},
                 std::nullopt);
}

// ---------------------------------------------------------------------------------------------------------
// UPDATE

void read_assigned_values(sqlkit::Expr& expr, const sqlkit::Table& target,
                          std::span<const sqlkit::Assignment> assignments) {
  // The qualifier is the alias alone when there is one, else every part of the target's name.
  const std::vector<sqlkit::Ident> qualifier = target.alias ? std::vector{target.alias->name} : target.name.parts;
  // The loop does not stop at a match, so the last assignment to a column wins. Tuple assignments
  // yield no name and are passed over.
  auto assigned = [&](const sqlkit::Ident& column) -> const sqlkit::Expr* {
    const sqlkit::Expr* value = nullptr;
    for (const sqlkit::Assignment& assignment : assignments)
      if (auto name = assignment_column_name(assignment); name && ascii_iequals(name->value, column.value))
        value = &assignment.value;
    return value;
  };
  // Only references written with exactly this qualifier are replaced. With alias `o`, `o.price`
  // becomes its assigned value, while a bare `price` and `orders.price` stay as they are.
  walk_exprs_pruned(expr, [&](sqlkit::Expr& e) {
    const auto* reference = e.get_if<sqlkit::CompoundIdentifier>();
    if (!reference || reference->parts.size() != qualifier.size() + 1) return true;
    for (std::size_t i = 0; i < qualifier.size(); ++i)
      if (!ascii_iequals(reference->parts[i].value, qualifier[i].value)) return true;
    const sqlkit::Expr* value = assigned(reference->parts.back());
    if (!value) return true;
    // The substituted value is not walked, so its own references to the target still read the row
    // as it was.
    e = *value;
    return false;
  });
}

std::expected<sqlkit::Ident, RewriteError> assignment_column_name(const sqlkit::Assignment& assignment) {
  // Refuses tuple, multi-column and empty targets. `SET t.price = ...` gives `price`.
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
  // Identity columns come first, then the assigned columns not among them. The follow-up relies on
  // this order: it reads the first catalog-count columns as the identity. Identity `[id]` with
  // `SET name = ..., id = ...` gives `[id, name]`.
  for (const std::string& column : identity) names.push_back(alias_ident(column));
  for (const sqlkit::Assignment& assignment : assignments) {
    auto column = assignment_column_name(assignment);
    if (!column) return std::unexpected(std::move(column.error()));
    if (!listed(names, column->value)) names.push_back(std::move(*column));
  }
  return names;
}

std::expected<UiStagedRows, RewriteError> ui_staged_rows(const std::vector<sqlkit::Assignment>& assignments,
                                                         const std::vector<std::string>& identity,
                                                         NameAllocator& names) {
  auto columns = ui_edited_update_stream_column_names(assignments, identity);
  if (!columns) return std::unexpected(std::move(columns.error()));
  UiStagedRows staged;
  // Each name comes from the allocator as one it has not handed out, so the staged names do not
  // clash with the statement's own names.
  staged.alias = sql::name_ident(names.unused(STAGED_ALIAS));
  staged.stream = sql::name_ident(names.unused("__lumaret_ui_stream"));
  staged.copies = sql::name_ident(names.unused("__lumaret_ui_copies"));
  staged.columns = std::move(*columns);
  for (std::size_t i = 0; i < staged.columns.size(); ++i)
    staged.values.push_back(sql::name_ident(names.unused(fmt::format("__lumaret_ui_value_{}", i + 1))));
  for (const sqlkit::Assignment& assignment : assignments) {
    auto column = assignment_column_name(assignment);
    if (!column) return std::unexpected(std::move(column.error()));
    std::size_t at = 0;
    while (!ascii_iequals(staged.columns[at].value, column->value)) ++at;
    // Each assignment reads its staged value. Columns `[id, name]` with `SET name` give `name =
    // staged.__lumaret_ui_value_2`, the suffix being whatever the allocator granted.
    staged.assignments.push_back(
        sqlkit::Assignment{{sqlkit::ObjectName{{*column}}}, false, qualified(staged.alias, staged.values[at])});
  }
  return staged;
}

std::expected<sqlkit::Statement, RewriteError> ui_edited_update_followup(const sqlkit::Update& update,
                                                                         const UiStagedRows& staged,
                                                                         const TableCatalog& catalog,
                                                                         std::vector<sqlkit::Expr> conditions,
                                                                         std::string_view endpoint,
                                                                         SqlDialect dialect) {
  // The dialect is checked before the endpoint, so a dialect with no follow-up form is refused
  // even with an endpoint set.
  if (!has_followup_form(dialect)) return std::unexpected(no_followup_form(dialect));
  if (endpoint.empty()) return refuse_statement("UI edited UPDATE requires a configured stream endpoint");
  const auto* target = update.table.relation.get_if<sqlkit::Table>();
  if (!target) return refuse_statement("UI resolution for UPDATE requires an update target table");
  // The target's name as SQL text is the key for every catalog lookup below.
  const std::string target_name = sqlkit::to_sql(target->name);
  auto types = stream_column_types(catalog, target_name, staged.columns, dialect);
  if (!types) return std::unexpected(std::move(types.error()));
  // The same catalog list gave the identity that heads `staged.columns`, so the first
  // `identity_count` columns are the identity.
  const std::size_t identity_count = catalog.unique_column_names(target_name).size();

  // The staged rows: each field converted to its column's type, and how often its identity occurs.
  sqlkit::Select rows;
  std::optional<sqlkit::Expr> whole_lines;
  std::vector<sqlkit::Expr> fields;
  // has_followup_form admitted only DuckDB and PostgreSQL, so the else branch is PostgreSQL.
  if (dialect == SqlDialect::DuckDb) {
    auto [stream, read] = duckdb_stream(staged, endpoint);
    rows.from.push_back(sqlkit::TableWithJoins{std::move(stream), {}});
    fields = std::move(read);
  } else {
    auto [stream, read, whole] = postgres_stream(staged, endpoint);
    rows.from.push_back(sqlkit::TableWithJoins{std::move(stream), {}});
    fields = std::move(read);
    whole_lines = std::move(whole);
  }
  sqlkit::WindowSpec identity;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Each text field becomes its column's type. Identity values also form the window's partition.
    sqlkit::Expr value = cast_to(fields[i], (*types)[i]);
    if (i < identity_count) identity.partition_by.push_back(value);
    rows.projection.emplace_back(sqlkit::ExprWithAlias{std::move(value), staged.values[i]});
  }
  // `count(*) OVER (PARTITION BY identity)` counts the stream rows that give the same identity.
  // Two lines with id 7 give 2 for each of them, and neither is written, by the `copies = 1`
  // condition below.
  sqlkit::Expr copies = sql::count_star();
  copies.get_if<sqlkit::Function>()->over = sqlkit::WindowType(std::move(identity));
  rows.projection.emplace_back(sqlkit::ExprWithAlias{std::move(copies), staged.copies});
  // On PostgreSQL this drops empty lines and fails on malformed ones. DuckDB has no filter here.
  rows.selection = std::move(whole_lines);
  sqlkit::Derived derived;
  derived.subquery = sql::query_from_select(std::move(rows));
  derived.alias = sqlkit::TableAlias{staged.alias, {}};

  sqlkit::Update followup;
  // The follow-up keeps the original's WITH, target and FROM, and adds the staged rows as one more
  // FROM entry.
  followup.with = update.with;
  followup.table = update.table;
  followup.assignments = staged.assignments;
  followup.from = update.from;
  followup.from.push_back(sqlkit::TableWithJoins{std::move(derived), {}});
  // Each staged row writes the target row of its identity, when its identity is given once.
  const std::vector<sqlkit::Ident> qualifier = target->alias ? std::vector{target->alias->name} : target->name.parts;
  std::vector<sqlkit::Expr> where;
  // Each identity column of the target equals its staged value, with the target read under its
  // alias or its full name.
  for (std::size_t i = 0; i < identity_count; ++i) {
    std::vector<sqlkit::Ident> parts = qualifier;
    parts.push_back(staged.columns[i]);
    where.push_back(sql::binary_comparison(sqlkit::CompoundIdentifier{std::move(parts)}, sqlkit::BinaryOperator::Eq,
                                           qualified(staged.alias, staged.values[i])));
  }
  where.push_back(
      sql::binary_comparison(qualified(staged.alias, staged.copies), sqlkit::BinaryOperator::Eq, sql::int_literal(1)));
  // The caller's conditions are ANDed after the identity and single-copy tests.
  for (sqlkit::Expr& condition : conditions) where.push_back(std::move(condition));
  followup.selection = sql::and_exprs(std::move(where));
  return sqlkit::Statement(std::move(followup));
}

std::expected<sqlkit::Expr, RewriteError> update_ui_predicate(sqlkit::Expr pass, std::size_t policy_id,
                                                              const PolicyIr& policy, const RewriteContext& context,
                                                              const PolicyStore& store, const UiUpdateStatement& update) {
  // Only the two UPDATE modes build this predicate.
  if (context.ui_mode != UiMode::UpdateApproval && context.ui_mode != UiMode::UpdateEdited)
    return refuse_statement("UI resolution for UPDATE requires update-specific rewrite mode");
  UiResolutionSpec spec{policy.constraint, policy.description, policy.sink, policy_id};
  if (auto checked = check_ui_target(spec, context); !checked) return std::unexpected(std::move(checked.error()));
  if (!update.target) return refuse_statement("UI resolution for UPDATE requires an update target table");
  const sqlkit::Table& target = *update.target;
  const std::string target_name = sqlkit::to_sql(target.name);
  // The catalog's unique columns serve as the row's identity in both modes.
  std::vector<std::string> identity = update.catalog.unique_column_names(target_name);
  // A policy on the row as it will be written shows the person that row.
  auto as_written = [&](UiColumns columns) {
    if (policy.sink)
      for (sqlkit::Expr& expr : columns.exprs) read_assigned_values(expr, target, update.assignments);
    return columns;
  };

  if (context.ui_mode == UiMode::UpdateApproval) {
    // Approval shows the assigned and identity columns and passes no endpoint.
    auto columns = collect_ui_update_udf_columns(update, target, identity, store, policy_id, context);
    if (!columns) return std::unexpected(std::move(columns.error()));
    return ui_case(std::move(pass), UI_APPROVAL_FUNCTION, as_written(std::move(*columns)),
                   {policy.constraint, policy.description.value_or("")}, std::nullopt, update.shown);
  }

  // Edited rows: nothing is asked where no follow-up could write the person's edits.
  if (!has_followup_form(context.dialect)) return std::unexpected(no_followup_form(context.dialect));
  // This refuses a missing identity or a non-simple assignment before the person is asked
  // anything.
  auto stream = ui_edited_update_stream_column_names(update.assignments, identity);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto columns = collect_ui_udf_columns(update_columns_select(target, *stream), store, policy_id, update.occurrences,
                                        update.catalog, context, UiJudged::Rows);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (context.ui_stream_endpoint.value_or("").empty())
    return refuse_statement("UI edited UPDATE requires a configured stream endpoint");
  // The types are resolved only to refuse early: a column the follow-up could not cast stops the
  // statement here.
  if (auto types = stream_column_types(update.catalog, target_name, *stream, context.dialect); !types)
    return std::unexpected(std::move(types.error()));
  // Edited mode passes the endpoint, which was checked as non-empty above, and the shown test, as
  // approval does.
  return ui_case(std::move(pass), UI_FUNCTION, as_written(std::move(*columns)),
                 {spec.constraint, spec.description.value_or("")}, *context.ui_stream_endpoint, update.shown);
}

}  // namespace lumaret::rewriter
