// The direct child expressions of an SQL expression, for walkers that must see every expression form.
#pragma once

#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

namespace lumaret::sql {

// Calls `f` on every direct child expression of `e`, in the order they are written. Subqueries (EXISTS,
// scalar, IN and ARRAY subqueries, and the subquery of ANY/ALL) are not entered: they have no children
// here, though the tested expression of IN (subquery) and the left side of ANY/ALL are children.
//
// A function call's children are its parameters, arguments (wildcards skipped), ORDER BY inside the
// argument list, WITHIN GROUP, FILTER and its window (PARTITION BY, ORDER BY and frame offsets). Lambda
// bodies, the parts of list comprehensions, struct field values, map keys and values, and every operand of
// the special forms (CAST, LIKE, EXTRACT, SUBSTRING, AT TIME ZONE, ...) are children too.
void for_each_child_expr(const sqlkit::Expr& e, absl::FunctionRef<void(const sqlkit::Expr&)> f);
void for_each_child_expr(sqlkit::Expr& e, absl::FunctionRef<void(sqlkit::Expr&)> f);

// Visits `e` and every expression below it (as `for_each_child_expr` sees them), each node before its
// children and children in written order, without recursion. The walk stops as soon as `visit` returns
// false; the result is false exactly then.
bool walk_exprs(const sqlkit::Expr& e, absl::FunctionRef<bool(const sqlkit::Expr&)> visit);
// The same walk over a mutable tree; `visit` may replace the node it is given, and the walk then goes on
// into the children of the replacement.
void walk_exprs(sqlkit::Expr& e, absl::FunctionRef<void(sqlkit::Expr&)> visit);

// Calls `f` on the expressions of a window definition (an OVER (...) or a WINDOW clause entry), in written
// order: PARTITION BY, ORDER BY, then the frame's start and end offsets. `Definition` is `sqlkit::WindowSpec`,
// const or not.
template <class Definition, class F>
void for_each_window_definition_expr(Definition& definition, F&& f) {
  for (auto& e : definition.partition_by) f(e);
  for (auto& item : definition.order_by) f(item.expr);
  if (!definition.frame) return;
  if (auto& start = definition.frame->start.offset; start && *start) f(**start);
  if (definition.frame->end)
    if (auto& end = definition.frame->end->offset; end && *end) f(**end);
}

// True for a call with OVER: a window call, which never aggregates the rows of its SELECT by itself.
bool is_window_call(const sqlkit::Function& call);

}  // namespace lumaret::sql
