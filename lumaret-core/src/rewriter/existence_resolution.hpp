// The UDF resolution of the SELECT of an EXISTS, made once for the statement rather than per outer row.
//
// The tuple wrap of a SELECT hands the function the SELECT's rows, those its WHERE keeps, and a failing row
// stays where the function returns a row. An EXISTS asks only whether a row stays: whether it passes, or the
// function answers with a row for it, whatever that row holds. So the table's rows can be resolved apart,
// uncorrelated: each failing row that the conditions on the table alone keep is handed to the function once
// (with the SELECT's items, as the wrap hands them), and stays with its own values where the function
// answers with a row; the SELECT's other conditions (those reading the outer query) then read those values.
//
//   EXISTS (SELECT * FROM lineitem AS l2 WHERE l2.l_orderkey = l1.l_orderkey AND l2.l_receiptdate > 0)
//   EXISTS (SELECT * FROM (SELECT w.c_2 AS l_orderkey, ... FROM (<tuple wrap of
//             SELECT l2.l_orderkey, ..., l2.l_orderkey AS c_2, ... FROM lineitem AS l2 WHERE l2.l_receiptdate > 0,
//             carrying the c_ columns>) AS w) AS l2 WHERE l2.l_orderkey = l1.l_orderkey)
//
// The function may meet failing rows that no outer row asks about, each once. The wrap's CTEs read only the
// table: the caller moves them to the head of the statement.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "rewriter/names.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// The body of an EXISTS's query, `select` (the query itself `query`), resolved for `function` with `pass` as
// the condition on its rows, as above; and the alias of the tuple wrap whose CTEs read only the table. None
// where the SELECT is not one table's rows (`columns`, the table's columns as the catalog lists them) under
// conditions and items of column references, literals and operators (no call, subquery, parameter or
// division), without grouping, windows, DISTINCT or a sample, and the query has no WITH, ORDER BY, LIMIT,
// OFFSET or FETCH: the caller wraps it as any SELECT.
struct ExistenceResolution {
  sqlkit::Select select;
  std::string wrap_alias;
};
std::expected<std::optional<ExistenceResolution>, RewriteError> resolve_existence_rows(
    const sqlkit::Query& query, const sqlkit::Select& select, const sqlkit::Expr& pass, std::string_view function,
    const std::vector<std::string>& columns, NameAllocator& names, SqlDialect dialect);

}  // namespace lumaret::rewriter
