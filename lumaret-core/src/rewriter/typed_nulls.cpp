/*
 * Builds NULL expressions that carry a value's type as the database infers it. `typed_null_of`
 * walks a copy of the value, puts the caller's typed NULLs in place of column references and
 * untyped NULLs in place of parameters, and gives up at the first subquery or unknown column. What
 * is left goes through `null_typed_as`: inside a CASE whose only branch is never taken, and first
 * inside its own one-row SELECT where it aggregates or holds a window call.
 */
#include "rewriter/typed_nulls.hpp"

#include <utility>

#include "rewriter/aggregates.hpp"
#include "rewriter/columns.hpp"
#include "sql/builders.hpp"

namespace lumaret::rewriter {

sqlkit::Expr typed_null(std::string type) {
  return sqlkit::Cast{sqlkit::CastKind::Cast, sqlkit::Expr(sqlkit::NullLit{}), sqlkit::DataType{std::move(type)}};
}

sqlkit::Expr null_typed_as(sqlkit::Expr value, bool aggregates) {
  if (aggregates) {
    sqlkit::Select select;
    // A SELECT with no FROM gives the aggregate or window its own one-row query, so it is
    // evaluated there rather than in the scope that receives the expression.
    select.projection.emplace_back(sqlkit::UnnamedExpr{std::move(value)});
    value = sqlkit::Subquery{sql::query_from_select(std::move(select))};
  }
  sqlkit::Case when;
  // With one WHEN whose condition is false and no ELSE, the CASE always yields NULL, while its
  // type is still taken from the THEN branch.
  when.whens.push_back(sqlkit::CaseWhen{sqlkit::Expr(sqlkit::BoolLit{false}), std::move(value)});
  return when;
}

std::optional<sqlkit::Expr> typed_null_of(sqlkit::Expr value, ColumnNulls columns, const AggregateRegistry& registry) {
  bool typed = true;
  // The callback's answer is whether to walk into `e`: false stops the descent, so a replacement
  // and a refused node are never walked.
  walk_exprs_pruned(value, [&](sqlkit::Expr& e) {
    // After the first refusal every remaining node is skipped.
    if (!typed) return false;
    if (e.is<sqlkit::Subquery>() || e.is<sqlkit::Exists>() || e.is<sqlkit::InSubquery>()) {
      typed = false;
      return false;
    }
    if (e.is<sqlkit::Parameter>()) {
      e = sqlkit::NullLit{};
      return false;
    }
    // Any node other than a column reference is walked into, so references nested in calls and
    // operators are reached.
    if (!e.is<sqlkit::Ident>() && !e.is<sqlkit::CompoundIdentifier>()) return true;
    std::optional<sqlkit::Expr> null = columns(e);
    if (!null) {
      typed = false;
      return false;
    }
    e = std::move(*null);
    return false;
  });
  if (!typed) return std::nullopt;
  // This is checked on the rewritten value, whose columns are already NULLs.
  const bool aggregates = registry.expr_contains_aggregate(value) || expr_contains_window_call(value);
  return null_typed_as(std::move(value), aggregates);
}

}  // namespace lumaret::rewriter
