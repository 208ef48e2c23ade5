// Node counts of syntax trees, for the rewrite statistics. Each count is 1 for the node itself plus the
// counts of the children that matter to the rewriter; other children are not visited.
#pragma once

#include <cstdint>

#include <sqlkit/ast.hpp>

namespace lumaret::sql {

std::uint64_t count_statement(const sqlkit::Statement& statement);
std::uint64_t count_query(const sqlkit::Query& query);
std::uint64_t count_set_expr(const sqlkit::SetExpr& body);
std::uint64_t count_select(const sqlkit::Select& select);
std::uint64_t count_expr(const sqlkit::Expr& expr);

}  // namespace lumaret::sql
