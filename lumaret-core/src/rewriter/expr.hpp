// Small operations on the syntax tree used throughout the rewriter: AND-ing predicates, adding a filter to a
// SELECT, filtering a table of a FROM clause, and reading calls and table references.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "sql/builders.hpp"

namespace lumaret::rewriter {

// left AND right; an OR operand is parenthesised.
using sql::and_expr;

// The left-deep AND chain of a non-empty list; an empty list (which no caller passes) gives the literal true.
sqlkit::Expr join_conjuncts(std::vector<sqlkit::Expr> predicates);

// ANDs the predicate into WHERE (or HAVING when `having` is set): old condition on the left; sets the clause
// when it is empty.
void add_filter(sqlkit::Select& select, sqlkit::Expr predicate, bool having);

// `check` evaluated only where `guard` holds: CASE WHEN guard THEN check ELSE `otherwise` END (`check` alone
// without a guard). A database evaluates the branches of a CASE only where its condition holds, whatever
// order it gives the conjuncts of a WHERE: a check that calls a function (KILL, a UDF, a UI question) goes
// behind the filters that hide rows, so that it never runs on a row they hide.
sqlkit::Expr evaluated_where(std::optional<sqlkit::Expr> guard, sqlkit::Expr check, bool otherwise);


// Turns a plain named table into (SELECT * FROM table WHERE filter) AS alias, the inner table written
// without its alias (the filter names the table by its own name, written as the statement writes it, so that
// a database that tells cases apart reads the same table) and the outer alias being the table's alias
// (quote style and column list kept) or else the last part of its name. Returns true when the filter was
// applied and false, changing nothing, for any other kind of table reference: the caller must not leave that
// table unfiltered. A table without name parts fails with "table without name".
std::expected<bool, RewriteError> filter_table_factor(sqlkit::TableFactor& table, sqlkit::Expr filter);

// A copy of the first argument's value (positional or named) when the call has a non-empty argument list
// and that value is an expression; nothing for a wildcard, an empty list or no list.
std::optional<sqlkit::Expr> first_function_expr(const sqlkit::Function& call);

// The parsed expression text, or the literal true when it does not parse.
sqlkit::Expr parse_expr_or_identity(std::string_view text);

// For a plain named table: its printed name (quotes kept) and its alias's text without quotes.
std::optional<std::pair<std::string, std::optional<std::string>>> table_factor_base_and_alias(
    const sqlkit::TableFactor& table);

}  // namespace lumaret::rewriter
