/*
 * Expands a comparison of two row values into per-field SQL. row_value looks through parentheses
 * for a tuple, and comparable_rows admits equal-length, non-empty rows of scalar fields.
 * row_comparison then chains IS NOT DISTINCT FROM tests or builds a CASE on the first field that
 * differs.
 */
#include "sql/row_comparison.hpp"

#include <algorithm>
#include <utility>

#include "sql/builders.hpp"

namespace lumaret::sql {

using sqlkit::BinaryOp;
using sqlkit::BinaryOperator;
using sqlkit::Expr;

const sqlkit::Tuple* row_value(const Expr& e) {
  if (const auto* nested = e.get_if<sqlkit::Nested>()) return row_value(*nested->expr);
  return e.get_if<sqlkit::Tuple>();
}

bool comparable_rows(const sqlkit::Tuple& left, const sqlkit::Tuple& right) {
  auto no_row = [](const Expr& field) { return row_value(field) == nullptr; };
  // Empty rows are refused because row_comparison always starts from the first field.
  return left.items.size() == right.items.size() && !left.items.empty() && std::ranges::all_of(left.items, no_row) &&
         std::ranges::all_of(right.items, no_row);
}

Expr row_comparison(const sqlkit::Tuple& left, BinaryOperator op, const sqlkit::Tuple& right, FieldPair as_compared) {
  const std::size_t n = left.items.size();
  auto distinct = [&](std::size_t i, bool negated) {
    Expr a = left.items[i];
    Expr b = right.items[i];
    // Applied to copies, so the caller's tuples stay unchanged.
    as_compared(a, b);
    return Expr(sqlkit::IsDistinctFrom{std::move(a), std::move(b), negated});
  };
  if (op == BinaryOperator::Eq || op == BinaryOperator::NotEq) {
    Expr same = distinct(0, true);
    for (std::size_t i = 1; i < n; ++i) same = BinaryOp{std::move(same), BinaryOperator::And, distinct(i, true)};
    if (op == BinaryOperator::Eq) return same;
    return sqlkit::UnaryOp{sqlkit::UnaryOperator::Not, sqlkit::Nested{std::move(same)}};
  }
  // The first field that differs decides: below when it is below the other's (a NULL is above every value).
  const bool below = op == BinaryOperator::Lt || op == BinaryOperator::LtEq;
  const BinaryOperator field_op = below ? BinaryOperator::Lt : BinaryOperator::Gt;
  sqlkit::Case decided;
  for (std::size_t i = 0; i < n; ++i) {
    Expr a = left.items[i];
    Expr b = right.items[i];
    as_compared(a, b);
    // The WHEN already says the fields differ, so a NULL from the comparison means exactly one
    // side is NULL, and the IS NULL test on the side that would have to be greater decides.
    // Example: (1, NULL) < (1, 2) gives NULL < 2, which coalesces to 2 IS NULL, false.
    Expr greater_is_null = below ? Expr(right.items[i]) : Expr(left.items[i]);
    Expr order = function_call(
        "coalesce", {BinaryOp{std::move(a), field_op, std::move(b)},
                     sqlkit::IsCheck{std::move(greater_is_null), sqlkit::IsKind::Null, false}});
    decided.whens.push_back(sqlkit::CaseWhen{distinct(i, false), std::move(order)});
  }
  // Equal rows.
  decided.else_result = Expr(sqlkit::BoolLit{op == BinaryOperator::LtEq || op == BinaryOperator::GtEq});
  return decided;
}

}  // namespace lumaret::sql
