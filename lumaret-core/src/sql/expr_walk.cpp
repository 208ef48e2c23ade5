/*
 * Lists the direct child expressions of each expression form and walks whole trees in pre-order
 * without recursion. A single template, `each_child`, serves both const and mutable trees. `walk`
 * pops a node, visits it, and only then collects its children, so a visitor that replaces a node
 * is followed into the replacement's children. The mutable walk wraps its visitor so that it never
 * stops early.
 */
#include "sql/expr_walk.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include <absl/container/inlined_vector.h>

namespace lumaret::sql {

namespace {

using namespace sqlkit;

// One walk for both constness: `E` is `const Expr` or `Expr`, and every child reference keeps it.
template <class E, class F>
void each_child(E& e, F& f) {
  // A box that is empty is skipped, so a missing operand yields no child.
  auto box = [&](auto& b) {
    if (b) f(*b);
  };
  // For an optional box, both an absent optional and an empty box inside it are skipped.
  auto opt_box = [&](auto& b) {
    if (b && *b) f(**b);
  };
  auto list = [&](auto& exprs) {
    for (auto& x : exprs) f(x);
  };
  // Only each item's expression is a child; the item's other parts are not expressions.
  auto order_by = [&](auto& items) {
    for (auto& item : items) f(item.expr);
  };
  // Only an inline `WindowSpec` is entered; any other alternative of the OVER variant yields no
  // children.
  auto window = [&](auto& over) {
    if (!over) return;
    if (auto* definition = std::get_if<WindowSpec>(&**over)) for_each_window_definition_expr(*definition, f);
  };

  using Variant = std::conditional_t<std::is_const_v<E>, const ExprVariant, ExprVariant>;
  // Visits the node's variant with the caller's constness, so each branch below hands `f`
  // references that are const exactly when `e` is.
  std::visit(
      [&](auto& node) {
        using N = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<N, Interval>) {
          box(node.value);
        } else if constexpr (std::is_same_v<N, UnaryOp>) {
          box(node.expr);
        } else if constexpr (std::is_same_v<N, BinaryOp>) {
          box(node.left);
          box(node.right);
        } else if constexpr (std::is_same_v<N, IsCheck>) {
          box(node.expr);
        } else if constexpr (std::is_same_v<N, IsDistinctFrom>) {
          box(node.left);
          box(node.right);
        } else if constexpr (std::is_same_v<N, Like>) {
          box(node.expr);
          box(node.pattern);
          opt_box(node.escape);
        } else if constexpr (std::is_same_v<N, InList>) {
          box(node.expr);
          list(node.list);
        } else if constexpr (std::is_same_v<N, InSubquery>) {
          box(node.expr);
        } else if constexpr (std::is_same_v<N, Between>) {
          box(node.expr);
          box(node.low);
          box(node.high);
        } else if constexpr (std::is_same_v<N, AnyAll>) {
          box(node.left);
          box(node.right);  // a subquery there is a `Subquery` node, which has no children
        } else if constexpr (std::is_same_v<N, Case>) {
          opt_box(node.operand);
          for (auto& when : node.whens) {
            f(when.condition);
            f(when.result);
          }
          opt_box(node.else_result);
        } else if constexpr (std::is_same_v<N, Cast> || std::is_same_v<N, Extract> ||
                             std::is_same_v<N, Collate> || std::is_same_v<N, FieldAccess> ||
                             std::is_same_v<N, Nested>) {
          box(node.expr);
        } else if constexpr (std::is_same_v<N, Substring>) {
          box(node.expr);
          opt_box(node.from);
          opt_box(node.for_);
        } else if constexpr (std::is_same_v<N, Trim>) {
          opt_box(node.what);
          box(node.expr);
        } else if constexpr (std::is_same_v<N, Position>) {
          box(node.needle);
          box(node.haystack);
        } else if constexpr (std::is_same_v<N, Overlay>) {
          box(node.expr);
          box(node.what);
          box(node.from);
          opt_box(node.for_);
        } else if constexpr (std::is_same_v<N, AtTimeZone>) {
          box(node.timestamp);
          box(node.zone);
        } else if constexpr (std::is_same_v<N, Function>) {
          // Parameters come before the arguments, and then ORDER BY, WITHIN GROUP, FILTER and the
          // window, matching the written order that the walk preserves.
          if (node.parameters) list(*node.parameters);
          if (node.args) {
            for (auto& arg : node.args->args)
              if (auto* value = std::get_if<Expr>(&arg.value)) f(*value);
            order_by(node.args->order_by);
          }
          order_by(node.within_group);
          opt_box(node.filter);
          window(node.over);
        } else if constexpr (std::is_same_v<N, Array>) {
          list(node.elems);
        } else if constexpr (std::is_same_v<N, Subscript>) {
          box(node.expr);
          opt_box(node.index);
          opt_box(node.upper);
          opt_box(node.step);
        } else if constexpr (std::is_same_v<N, MethodCall>) {
          box(node.receiver);
          box(node.call);
        } else if constexpr (std::is_same_v<N, StructLit>) {
          for (auto& field : node.fields) f(field.value);  // keys are field names
        } else if constexpr (std::is_same_v<N, MapLit>) {
          for (auto& entry : node.entries) {
            f(entry.key);
            f(entry.value);
          }
        } else if constexpr (std::is_same_v<N, Lambda>) {
          box(node.body);
        } else if constexpr (std::is_same_v<N, ListComprehension>) {
          box(node.expr);
          box(node.list);
          opt_box(node.condition);
        } else if constexpr (std::is_same_v<N, Tuple>) {
          list(node.items);
        } else if constexpr (std::is_same_v<N, StarExpr>) {
          // Only the expressions of the REPLACE list are children of a star expression.
          for (auto& item : node.options->replace) f(item.expr);
        } else if constexpr (std::is_same_v<N, GroupingSets> || std::is_same_v<N, Cube> ||
                             std::is_same_v<N, Rollup>) {
          // The sets are flattened: each set's expressions in order, one set after another.
          for (auto& set : node.sets) list(set);
        } else {
          // Names, literals, parameters, DEFAULT, and the subquery forms (EXISTS, scalar and ARRAY
          // subqueries), which are not entered.
          static_assert(std::is_same_v<N, Ident> || std::is_same_v<N, CompoundIdentifier> ||
                            std::is_same_v<N, NumberLit> || std::is_same_v<N, StringLit> ||
                            std::is_same_v<N, BoolLit> || std::is_same_v<N, NullLit> ||
                            std::is_same_v<N, TypedString> || std::is_same_v<N, Parameter> ||
                            std::is_same_v<N, DefaultValue> || std::is_same_v<N, Exists> ||
                            std::is_same_v<N, Subquery> || std::is_same_v<N, ArraySubquery>,
                        "every expression form must say which children it has");
        }
      },
      static_cast<Variant&>(e));
}

// Pre-order walk with an explicit stack: operator chains may be far longer than any recursion allows.
template <class E, class Visit>
bool walk(E& root, Visit& visit) {
  // Inline capacity covers the usual expression without touching the heap.
  absl::InlinedVector<E*, 32> stack{&root};
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    // A false result stops the walk at once; nodes still on the stack are never visited. Visiting
    // before the children are collected is what lets a mutable visitor replace `*e` and have the
    // replacement's children walked.
    if (!visit(*e)) return false;
    // Children go on the stack reversed, so that the first child is visited next.
    const std::size_t first = stack.size();
    auto push = [&stack](E& child) { stack.push_back(&child); };
    each_child(*e, push);
    // For children a, b, c pushed onto a stack of size n, only the slice from n onward is reversed
    // to c, b, a, so a is popped next and the nodes already on the stack keep their order.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
  return true;
}

}  // namespace

// The `FunctionRef` is passed as the callable that `each_child` calls once for each child.
void for_each_child_expr(const Expr& e, absl::FunctionRef<void(const Expr&)> f) { each_child(e, f); }

void for_each_child_expr(Expr& e, absl::FunctionRef<void(Expr&)> f) { each_child(e, f); }

// Returns false exactly when `visit` returned false for some node.
bool walk_exprs(const Expr& e, absl::FunctionRef<bool(const Expr&)> visit) { return walk(e, visit); }

void walk_exprs(Expr& e, absl::FunctionRef<void(Expr&)> visit) {
  // Always continuing, so every node of the tree is visited.
  auto keep_going = [&visit](Expr& x) {
    visit(x);
    return true;
  };
  walk(e, keep_going);
}

// True for any call that has an OVER clause, whatever that clause contains.
bool is_window_call(const Function& call) { return call.over.has_value(); }

}  // namespace lumaret::sql
