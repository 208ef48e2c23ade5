/*
 * Builds the syntax-tree nodes that the engine writes into SQL, from name texts and child
 * expressions. Every name passes through `name_ident`, which turns a text into one identifier that
 * is either printed as written or double-quoted. The expression builders nest into the query
 * builders: `grouped_select` makes a SELECT, `query_from_select` wraps it into a query, and
 * `scalar_subquery` and `wrap_table_with_filter` wrap that query again as a subquery or a derived
 * table. `ProjectionAliases` keeps a set of names per SELECT, so the aliases it hands out stay
 * distinct.
 */
#include "sql/builders.hpp"

#include <fmt/format.h>

#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret::sql {

namespace {

// The limit is applied both to the sanitised alias and to an alias with a "_n" suffix, which is
// cut first so that the suffix fits.
constexpr std::size_t MAX_ALIAS_LENGTH = 50;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_or(const sqlkit::Expr& e) {
  auto* op = e.get_if<sqlkit::BinaryOp>();
  return op && op->op == sqlkit::BinaryOperator::Or;
}

// An OR operand gets an explicit Nested node because SQL binds AND tighter than OR; printed bare,
// x OR y AND z would read as x OR (y AND z).
sqlkit::Expr nest_if_or(sqlkit::Expr e) {
  if (is_or(e)) return sqlkit::Nested{std::move(e)};
  return e;
}

// An unnamed argument with no operator, printed as just the expression.
sqlkit::FunctionArg positional(sqlkit::Expr e) { return sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, std::move(e)}; }

sqlkit::Expr call(std::string_view name, sqlkit::FunctionArgList args) {
  sqlkit::Function f;
  f.name = object_name(name);
  f.args = std::move(args);
  return f;
}

}  // namespace

sqlkit::Ident name_ident(std::string_view text) {
  // Any text that is not a chain of plain or quoted non-reserved identifiers is kept whole as one
  // double-quoted identifier.
  if (!is_unreserved_identifier_chain(text)) return sqlkit::Ident{std::string(text), sqlkit::QuoteStyle::Double};
  return sqlkit::Ident{quoted_where_not_ascii(text), sqlkit::QuoteStyle::None};
}

sqlkit::Ident written_ident(std::string_view text) {
  if (is_quoted_identifier(text)) {
    std::string value;
    // The outer quotes are dropped and each doubled quote inside is kept once: "a""b" gives the
    // value a"b.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      value.push_back(text[i]);
      if (text[i] == '"') ++i;
    }
    return sqlkit::Ident{std::move(value), sqlkit::QuoteStyle::Double};
  }
  // An unquoted reserved word or a non-plain text is quoted, so it cannot print as a keyword or as
  // several tokens.
  const bool bare = is_plain_identifier(text) && !is_reserved_word(text);
  return sqlkit::Ident{std::string(text), bare ? sqlkit::QuoteStyle::None : sqlkit::QuoteStyle::Double};
}

// ---------------------------------------------------------------------------------------------------------
// Expressions

sqlkit::Expr qualified_column(std::string_view qualifier, std::string_view column) {
  // Both texts go through `name_ident`, so a dot inside the qualifier stays within its one part
  // instead of adding a part.
  return sqlkit::CompoundIdentifier{{name_ident(qualifier), name_ident(column)}};
}

sqlkit::Expr max_column(std::string_view table, std::string_view column) {
  std::vector<sqlkit::Expr> args;
  args.push_back(qualified_column(table, column));
  return function_call("max", std::move(args));
}

sqlkit::Expr min_column(std::string_view table, std::string_view column) {
  std::vector<sqlkit::Expr> args;
  args.push_back(qualified_column(table, column));
  return function_call("min", std::move(args));
}

sqlkit::Expr function_call(std::string_view name, std::vector<sqlkit::Expr> args) {
  sqlkit::FunctionArgList list;
  list.args.reserve(args.size());
  for (auto& a : args) list.args.push_back(positional(std::move(a)));
  return call(name, std::move(list));
}

sqlkit::Expr count_star() {
  sqlkit::FunctionArgList list;
  list.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, sqlkit::Wildcard{}});
  return call("count", std::move(list));
}

sqlkit::Expr distinct_aggregate(std::string_view name, sqlkit::Expr arg) {
  sqlkit::FunctionArgList list;
  list.duplicate = sqlkit::DuplicateTreatment::Distinct;
  list.args.push_back(positional(std::move(arg)));
  return call(name, std::move(list));
}

sqlkit::Expr count_distinct_eq_one(std::string_view table, std::string_view column) {
  // Gives count(DISTINCT table.column) = 1, which holds when the column takes a single distinct
  // value within the group.
  return binary_comparison(distinct_aggregate("count", qualified_column(table, column)), sqlkit::BinaryOperator::Eq,
                           int_literal(1));
}

// A negative value gives text such as "-7" inside a single number literal, not a unary minus node.
sqlkit::Expr int_literal(std::int64_t value) { return sqlkit::NumberLit{std::to_string(value)}; }

sqlkit::Expr string_literal(std::string text) { return sqlkit::StringLit{std::move(text)}; }

sqlkit::Expr is_not_null(sqlkit::Expr expr) {
  return sqlkit::IsCheck{std::move(expr), sqlkit::IsKind::Null, /*negated=*/true};
}

sqlkit::Expr duckdb_array(sqlkit::Expr expr) {
  sqlkit::Array array;
  array.elems.push_back(std::move(expr));
  return array;
}

sqlkit::Expr binary_comparison(sqlkit::Expr left, sqlkit::BinaryOperator op, sqlkit::Expr right) {
  return sqlkit::BinaryOp{std::move(left), op, std::move(right)};
}

std::optional<sqlkit::Expr> column_comparison(std::string_view column, std::string_view op, sqlkit::Expr value) {
  using enum sqlkit::BinaryOperator;
  static constexpr std::pair<std::string_view, sqlkit::BinaryOperator> OPERATORS[] = {
      {"<", Lt}, {"=", Eq}, {">", Gt}, {">=", GtEq}, {"<=", LtEq}, {"!=", NotEq}};
  for (const auto& [text, bin] : OPERATORS)
    if (text == op) return binary_comparison(name_ident(column), bin, std::move(value));
  return std::nullopt;
}

sqlkit::Expr sqlite_stop(sqlkit::Expr zero) {
  // The smallest 64-bit integer is written as -9223372036854775807 - 1 because its magnitude
  // exceeds the largest int64 and so cannot be a literal of its own.
  sqlkit::Expr smallest = sqlkit::BinaryOp{int_literal(-9223372036854775807LL), sqlkit::BinaryOperator::Minus, int_literal(1)};
  // Adding the row's zero (cast to INTEGER) leaves the value unchanged but ties it to the row, and
  // abs() of that value then fails as it is evaluated.
  return function_call("abs", {sqlkit::BinaryOp{std::move(smallest), sqlkit::BinaryOperator::Plus,
                                                sqlkit::Cast{sqlkit::CastKind::Cast, std::move(zero), {"INTEGER"}}}});
}

sqlkit::Expr case_when(sqlkit::Expr condition, sqlkit::Expr result, sqlkit::Expr else_result) {
  sqlkit::Case c;
  c.whens.push_back(sqlkit::CaseWhen{std::move(condition), std::move(result)});
  // The CASE gets no operand, only the one WHEN, so it is a searched CASE.
  c.else_result = std::move(else_result);
  return c;
}

sqlkit::Expr and_expr(sqlkit::Expr left, sqlkit::Expr right) {
  return sqlkit::BinaryOp{nest_if_or(std::move(left)), sqlkit::BinaryOperator::And, nest_if_or(std::move(right))};
}

std::optional<sqlkit::Expr> and_exprs(std::vector<sqlkit::Expr> exprs) {
  // Three inputs a, b, c give (a AND b) AND c, and an OR input is put in parentheses on its way
  // in.
  if (exprs.empty()) return std::nullopt;
  sqlkit::Expr acc = std::move(exprs.front());
  for (std::size_t i = 1; i < exprs.size(); ++i) acc = and_expr(std::move(acc), std::move(exprs[i]));
  return acc;
}

sqlkit::Expr scalar_subquery(sqlkit::Expr expr, std::string_view table) {
  std::vector<sqlkit::SelectItem> items;
  items.emplace_back(sqlkit::UnnamedExpr{std::move(expr)});
  std::vector<sqlkit::TableWithJoins> from;
  // The table name passes through `table_factor`, so it becomes a one-part name with any dots kept
  // inside it.
  from.push_back(sqlkit::TableWithJoins{table_factor(table), {}});
  return sqlkit::Subquery{query_from_select(grouped_select(std::move(items), std::move(from), std::nullopt, {}))};
}

sqlkit::Expr lumaret_kill_pass_filter(sqlkit::Expr pass) {
  // `pass` appears twice in the result, so one copy is taken before the original is moved into the
  // CASE.
  sqlkit::Expr copy = pass;
  // An empty argument list prints as lumaret_kill(), with no arguments.
  sqlkit::Expr check = case_when(std::move(pass), sqlkit::BoolLit{true}, function_call("lumaret_kill", {}));
  return sqlkit::BinaryOp{std::move(copy), sqlkit::BinaryOperator::Or, std::move(check)};
}

std::string function_name(const sqlkit::Function& call) {
  std::string out;
  for (const auto& part : call.name.parts) {
    // Parts are joined by their raw values, without quotes, so "a.b" and a.b give the same text.
    if (!out.empty()) out.push_back('.');
    out += part.value;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// SELECT items, FROM items, queries

sqlkit::SelectItem alias_expr(sqlkit::Expr expr, std::string_view alias) {
  return sqlkit::ExprWithAlias{std::move(expr), name_ident(alias)};
}

sqlkit::SelectItem alias_column(std::string_view table, std::string_view column, std::string_view alias) {
  return alias_expr(qualified_column(table, column), alias);
}

sqlkit::ObjectName object_name(std::string_view name) { return sqlkit::ObjectName{{name_ident(name)}}; }

sqlkit::TableFactor table_factor(std::string_view name) {
  sqlkit::Table table;
  table.name = object_name(name);
  return table;
}

sqlkit::TableFactor wrap_table_with_filter(sqlkit::TableFactor table, std::optional<sqlkit::Expr> filter,
                                           sqlkit::TableAlias alias) {
  std::vector<sqlkit::SelectItem> items;
  items.emplace_back(sqlkit::Wildcard{});
  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{std::move(table), {}});
  sqlkit::Derived derived;
  // No GROUP BY is given, so the wrapper passes every row of `table` that meets the filter.
  derived.subquery = query_from_select(grouped_select(std::move(items), std::move(from), std::move(filter), {}));
  derived.alias = std::move(alias);
  return derived;
}

sqlkit::Select grouped_select(std::vector<sqlkit::SelectItem> items, std::vector<sqlkit::TableWithJoins> from,
                              std::optional<sqlkit::Expr> selection, std::vector<sqlkit::Expr> group_by) {
  sqlkit::Select select;
  select.projection = std::move(items);
  select.from = std::move(from);
  select.selection = std::move(selection);
  // An empty `group_by` leaves the SELECT ungrouped.
  select.group_by.exprs = std::move(group_by);
  return select;
}

sqlkit::Query query_from_select(sqlkit::Select select) {
  sqlkit::Query query;
  query.body = sqlkit::SetExpr(std::move(select));
  return query;
}

sqlkit::Statement statement_from_query(sqlkit::Query query) { return sqlkit::Statement(std::move(query)); }

sqlkit::Cte cte(std::string_view name, sqlkit::Query query) {
  sqlkit::Cte out;
  out.alias.name = name_ident(name);
  out.query = std::move(query);
  return out;
}

sqlkit::Query with_ctes(std::vector<sqlkit::Cte> ctes, sqlkit::SetExpr body) {
  sqlkit::Query query;
  // false marks the WITH as not RECURSIVE.
  query.with = sqlkit::With{false, std::move(ctes)};
  query.body = std::move(body);
  return query;
}

// ---------------------------------------------------------------------------------------------------------
// Names written into SQL

std::string lumaret_internal_name(std::string_view prefix, std::string_view suffix) {
  return fmt::format("{}_{}", prefix, suffix);
}

std::string lumaret_filter_temp_column(std::string_view suffix) {
  return lumaret_internal_name("__lumaret_filter", suffix);
}

std::string sanitize_projection_alias(std::string_view expr_sql) {
  std::string_view text = trim_unicode(expr_sql);
  // One pair of surrounding single quotes is removed, so the literal 'Total' gives the alias
  // total.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  // Lower-case, map every other character to "_", and collapse the runs of "_" while copying.
  std::string body;
  bool pending_separator = false;
  for (char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) {
      // A "_" is added only between two letter or digit runs, so leading and trailing punctuation
      // leaves none: SUM(t.Amount) + 1 gives sum_t_amount_1.
      if (pending_separator && !body.empty()) body.push_back('_');
      pending_separator = false;
      body.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      pending_separator = true;
    }
  }
  // A body that starts with a digit gets the prefix: 1 + 2 gives expr_1_2.
  std::string alias = body.empty() ? "expr" : is_ascii_letter(body[0]) ? body : "expr_" + body;
  // The alias is ASCII only at this point, so cutting by bytes never splits a character.
  if (alias.size() > MAX_ALIAS_LENGTH) alias.resize(MAX_ALIAS_LENGTH);
  return alias;
}

// Reserved names are stored in lower case; sanitised aliases are already lower case, so "Total"
// and "total" collide.
void ProjectionAliases::reserve(std::string_view name) { taken_.insert(ascii_lower(name)); }

std::string ProjectionAliases::next(std::string_view expr_sql) {
  std::string alias = sanitize_projection_alias(expr_sql);
  std::string candidate = alias;
  // If "sum" is taken, "sum_2", then "sum_3" and so on are tried; for a 50-character alias, "_2"
  // replaces its last two characters.
  for (int n = 2; taken_.contains(candidate); ++n) {
    std::string suffix = fmt::format("_{}", n);
    candidate = alias.substr(0, MAX_ALIAS_LENGTH - suffix.size()) + suffix;
  }
  // The alias handed out is recorded, so a later item with the same text gets the next suffix.
  taken_.insert(candidate);
  return candidate;
}

}  // namespace lumaret::sql
