// Constructors of the syntax-tree nodes the engine writes into SQL, and the names it gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

namespace lumaret::sql {

// Every name text that a builder writes into SQL (table, column, alias, CTE and function names) goes through
// `name_ident`: a text that reads as one identifier or a dotted chain of them (plain or double-quoted, no
// unquoted reserved word) becomes one unquoted identifier holding the whole text, printed unchanged but for
// its unquoted parts that hold non-ASCII characters, which are double-quoted (`quoted_where_not_ascii`); any
// other text becomes one double-quoted identifier, so that a name from a policy, the catalog or a query can
// never change what the printed SQL does. Builders never case-fold names or split them at dots.
sqlkit::Ident name_ident(std::string_view text);
// One name as SQL writes it (a catalog's column, an INSERT's column as written): a double-quoted identifier
// is that identifier (printed quoted); a plain identifier that SQL does not reserve is printed bare; any
// other text is the name itself, printed quoted.
sqlkit::Ident written_ident(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Expressions

// qualifier.column, from two identifiers.
sqlkit::Expr qualified_column(std::string_view qualifier, std::string_view column);
// max(t.c) / min(t.c)
sqlkit::Expr max_column(std::string_view table, std::string_view column);
sqlkit::Expr min_column(std::string_view table, std::string_view column);
// name(a, b, ...) with positional arguments; name() for an empty list.
sqlkit::Expr function_call(std::string_view name, std::vector<sqlkit::Expr> args);
// count(*)
sqlkit::Expr count_star();
// name(DISTINCT arg)
sqlkit::Expr distinct_aggregate(std::string_view name, sqlkit::Expr arg);
// count(DISTINCT t.c) = 1
sqlkit::Expr count_distinct_eq_one(std::string_view table, std::string_view column);
// One numeric literal in decimal form, "-7" for a negative value.
sqlkit::Expr int_literal(std::int64_t value);
// 'text': a single-quoted string literal holding the text as it is; the printer escapes it for the dialect.
sqlkit::Expr string_literal(std::string text);
sqlkit::Expr is_not_null(sqlkit::Expr expr);
// [e], an array literal without the ARRAY keyword.
sqlkit::Expr duckdb_array(sqlkit::Expr expr);
// left op right, operands as given.
sqlkit::Expr binary_comparison(sqlkit::Expr left, sqlkit::BinaryOperator op, sqlkit::Expr right);
// column op value for the operator texts "<", "=", ">", ">=", "<=", "!=" (printed "<>"), compared exactly;
// nothing for any other text ("<>" included).
std::optional<sqlkit::Expr> column_comparison(std::string_view column, std::string_view op, sqlkit::Expr value);
// SQLite: an error raised when evaluated, abs() of the smallest integer; `zero` is an expression that is 0
// where this is evaluated, so that the error depends on the row and is not computed before the rows are read.
sqlkit::Expr sqlite_stop(sqlkit::Expr zero);
// CASE WHEN condition THEN result ELSE else_result END
sqlkit::Expr case_when(sqlkit::Expr condition, sqlkit::Expr result, sqlkit::Expr else_result);
// left AND right; an operand that is an OR is put in parentheses (a nested node) first.
sqlkit::Expr and_expr(sqlkit::Expr left, sqlkit::Expr right);
// The left-deep AND of the list, ((x AND y) AND z), built with `and_expr`; nothing for an empty list, the
// element itself for one.
std::optional<sqlkit::Expr> and_exprs(std::vector<sqlkit::Expr> exprs);
// (SELECT expr FROM table)
sqlkit::Expr scalar_subquery(sqlkit::Expr expr, std::string_view table);
// pass OR CASE WHEN pass THEN true ELSE lumaret_kill() END: a row whose condition is false or NULL calls the
// database's kill function; a passing row keeps the value true.
sqlkit::Expr lumaret_kill_pass_filter(sqlkit::Expr pass);

// The call's name parts (their values) joined with ".".
std::string function_name(const sqlkit::Function& call);

// ---------------------------------------------------------------------------------------------------------
// SELECT items, FROM items, queries

// expr AS alias
sqlkit::SelectItem alias_expr(sqlkit::Expr expr, std::string_view alias);
// table.column AS alias
sqlkit::SelectItem alias_column(std::string_view table, std::string_view column, std::string_view alias);
// A one-part name holding the whole text (dots stay inside it).
sqlkit::ObjectName object_name(std::string_view name);
// A plain table reference by that name: no alias, arguments or other options.
sqlkit::TableFactor table_factor(std::string_view name);
// (SELECT * FROM table WHERE filter) AS alias, or (SELECT * FROM table) AS alias without a filter: `table` is
// used as given (its joins are not part of a factor).
sqlkit::TableFactor wrap_table_with_filter(sqlkit::TableFactor table, std::optional<sqlkit::Expr> filter,
                                           sqlkit::TableAlias alias);
// SELECT items FROM from WHERE selection GROUP BY group_by, every other part empty.
sqlkit::Select grouped_select(std::vector<sqlkit::SelectItem> items, std::vector<sqlkit::TableWithJoins> from,
                              std::optional<sqlkit::Expr> selection, std::vector<sqlkit::Expr> group_by);
sqlkit::Query query_from_select(sqlkit::Select select);
sqlkit::Statement statement_from_query(sqlkit::Query query);
// name AS (query)
sqlkit::Cte cte(std::string_view name, sqlkit::Query query);
// WITH cte1, ..., cten body (not RECURSIVE)
sqlkit::Query with_ctes(std::vector<sqlkit::Cte> ctes, sqlkit::SetExpr body);

// ---------------------------------------------------------------------------------------------------------
// Names written into SQL

// prefix + "_" + suffix.
std::string lumaret_internal_name(std::string_view prefix, std::string_view suffix);
// "__lumaret_filter_" + suffix.
std::string lumaret_filter_temp_column(std::string_view suffix);

// The alias of an unaliased computed SELECT item, made from the item's SQL text: only ASCII letters, digits
// and "_", beginning with a letter, at most 50 characters ("expr" when nothing is left).
std::string sanitize_projection_alias(std::string_view expr_sql);

// Hands out the aliases of one SELECT's items so that no two are equal: the first item that would get an
// alias keeps it, the later ones get "_2", "_3", ... (still at most 50 characters).
class ProjectionAliases {
 public:
  // Marks a name that an item of the SELECT already has (compared ASCII case-insensitively).
  void reserve(std::string_view name);
  // The sanitised alias of `expr_sql`, made unique among the names handed out or reserved so far.
  std::string next(std::string_view expr_sql);

 private:
  absl::flat_hash_set<std::string> taken_;
};

}  // namespace lumaret::sql
