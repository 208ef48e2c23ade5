// Every place of a query where an expression, and so a subquery, can stand, and every relation of a FROM
// clause. One walker for both reading and rewriting: `S` is a node type or its const form, and every part
// handed on keeps that constness. The analysis that finds the policy tables of a statement and the rewrite
// that enforces them must visit the same places, or a table read only in a place that one of them skips
// would be found but not enforced (or the reverse).
#pragma once

#include <type_traits>
#include <variant>

#include <sqlkit/ast.hpp>

#include "sql/expr_walk.hpp"

namespace lumaret::rewriter {

template <class Node, class Part>
using same_const_t = std::conditional_t<std::is_const_v<Node>, const Part, Part>;

namespace detail {

template <class Options, class F>
void wildcard_option_exprs(Options& options, F& f) {
  for (auto& item : options.replace) f(item.expr);
}

template <class Args, class F>
void function_arg_exprs(Args& args, F& f) {
  for (auto& arg : args) {
    if (auto* value = std::get_if<sqlkit::Expr>(&arg.value)) f(*value);
  }
}

}  // namespace detail

// The expressions of one FROM relation that are not its subquery: table-function arguments, UNNEST
// operands, PIVOT and UNPIVOT expressions. Nested joins, PIVOT and UNPIVOT are entered; derived tables are
// not (they are a query of their own).
template <class Factor, class F>
void for_each_factor_expr(Factor& factor, F&& f);

// The join conditions (ON, MATCH_CONDITION) of a FROM item and of the nested joins inside it, and the
// expressions of its relations (`for_each_factor_expr`).
template <class Item, class F>
void for_each_from_item_expr(Item& item, F&& f) {
  for_each_factor_expr(item.relation, f);
  for (auto& join : item.joins) {
    for_each_factor_expr(join.relation, f);
    if (auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint)) f(on->expr);
    if (join.match_condition) f(*join.match_condition);
  }
}

template <class Factor, class F>
void for_each_factor_expr(Factor& factor, F&& f) {
  if (auto* table = factor.template get_if<sqlkit::Table>()) {
    if (table->args) detail::function_arg_exprs(*table->args, f);
  } else if (auto* function = factor.template get_if<sqlkit::TableFunction>()) {
    f(function->function);
  } else if (auto* unnest = factor.template get_if<sqlkit::Unnest>()) {
    for (auto& e : unnest->exprs) f(e);
  } else if (auto* nested = factor.template get_if<sqlkit::NestedJoin>()) {
    for_each_from_item_expr(*nested->table, f);
  } else if (auto* pivot = factor.template get_if<sqlkit::Pivot>()) {
    for_each_factor_expr(*pivot->table, f);
    for (auto& aggregate : pivot->aggregates) f(aggregate.expr);
    for (auto& pivot_for : pivot->fors) {
      f(pivot_for.column);
      for (auto& value : pivot_for.values) f(value.expr);
    }
  } else if (auto* unpivot = factor.template get_if<sqlkit::Unpivot>()) {
    for_each_factor_expr(*unpivot->table, f);
    for (auto& column : unpivot->columns) f(column.expr);
  }
}

// Every FROM relation of a FROM item, nested joins, PIVOT and UNPIVOT entered (the container first), so
// that every derived table of the clause is met.
template <class Factor, class G>
void for_each_nested_factor(Factor& factor, G&& g) {
  g(factor);
  if (auto* nested = factor.template get_if<sqlkit::NestedJoin>()) {
    for_each_nested_factor(nested->table->relation, g);
    for (auto& join : nested->table->joins) for_each_nested_factor(join.relation, g);
  } else if (auto* pivot = factor.template get_if<sqlkit::Pivot>()) {
    for_each_nested_factor(*pivot->table, g);
  } else if (auto* unpivot = factor.template get_if<sqlkit::Unpivot>()) {
    for_each_nested_factor(*unpivot->table, g);
  }
}

template <class Select, class G>
void for_each_from_factor(Select& select, G&& g) {
  for (auto& item : select.from) {
    for_each_nested_factor(item.relation, g);
    for (auto& join : item.joins) for_each_nested_factor(join.relation, g);
  }
}

// The FROM item that a PIVOT or UNPIVOT statement reads, when the body is one; null otherwise.
template <class Body>
same_const_t<Body, sqlkit::TableWithJoins>* pivot_statement_source(Body& body) {
  if (auto* pivot = body.template get_if<sqlkit::PivotStatement>()) return &pivot->source;
  if (auto* unpivot = body.template get_if<sqlkit::UnpivotStatement>()) return &unpivot->source;
  return nullptr;
}

// Every expression position of a PIVOT or UNPIVOT statement: those of its source
// (`for_each_from_item_expr`), the ON items and their listed values, USING and GROUP BY.
template <class Body, class F>
void for_each_pivot_statement_expr(Body& body, F&& f) {
  if (auto* pivot = body.template get_if<sqlkit::PivotStatement>()) {
    for_each_from_item_expr(pivot->source, f);
    for (auto& item : pivot->on) {
      f(item.expr);
      if (item.in)
        for (auto& value : *item.in) f(value.expr);
    }
    for (auto& aggregate : pivot->using_) f(aggregate.expr);
    for (auto& e : pivot->group_by) f(e);
  } else if (auto* unpivot = body.template get_if<sqlkit::UnpivotStatement>()) {
    for_each_from_item_expr(unpivot->source, f);
    for (auto& column : unpivot->on) f(column.expr);
  }
}

// The expressions of a list of SELECT items (a projection or a RETURNING list).
template <class Items, class F>
void for_each_item_expr(Items& items, F&& f) {
  for (auto& item : items) {
    if (auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item)) f(plain->expr);
    else if (auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) f(aliased->expr);
    else if (auto* wildcard = std::get_if<sqlkit::Wildcard>(&item)) detail::wildcard_option_exprs(wildcard->options, f);
    else if (auto* qualified = std::get_if<sqlkit::QualifiedWildcard>(&item))
      detail::wildcard_option_exprs(qualified->options, f);
  }
}

// The order of the first three clauses of `for_each_select_expr`: the rewrite takes the projection first,
// the numbering of SELECT blocks in a statement's analysis takes WHERE and HAVING first.
enum class SelectClauseOrder { ProjectionFirst, FiltersFirst };

// Every expression position of a SELECT block: projection items (and the REPLACE expressions of
// wildcards), WHERE and HAVING, in the order asked for; then the FROM clause's join conditions and relation
// expressions, DISTINCT ON, PREWHERE, GROUP BY, named windows, QUALIFY.
template <class Select, class F>
void for_each_select_expr(Select& select, F&& f, SelectClauseOrder order = SelectClauseOrder::ProjectionFirst) {
  if (order == SelectClauseOrder::ProjectionFirst) for_each_item_expr(select.projection, f);
  if (select.selection) f(*select.selection);
  if (select.having) f(*select.having);
  if (order == SelectClauseOrder::FiltersFirst) for_each_item_expr(select.projection, f);
  for (auto& item : select.from) for_each_from_item_expr(item, f);
  if (select.distinct)
    for (auto& e : select.distinct->on) f(e);
  if (select.prewhere) f(*select.prewhere);
  for (auto& e : select.group_by.exprs) f(e);
  for (auto& window : select.windows) sql::for_each_window_definition_expr(window.spec, f);
  if (select.qualify) f(*select.qualify);
}

// The expression positions of a query's own clauses: ORDER BY, LIMIT BY, LIMIT, OFFSET, FETCH, SETTINGS.
template <class Query, class F>
void for_each_query_clause_expr(Query& query, F&& f) {
  if (query.order_by)
    for (auto& item : query.order_by->exprs) f(item.expr);
  if (query.limit_by) {
    f(query.limit_by->limit);
    if (query.limit_by->offset) f(*query.limit_by->offset);
    for (auto& e : query.limit_by->by) f(e);
  }
  if (query.limit) f(*query.limit);
  if (query.offset) f(query.offset->value);
  if (query.fetch && query.fetch->quantity) f(*query.fetch->quantity);
  for (auto& setting : query.settings) f(setting.value);
}

// The subquery that one expression node is, if any: IN, EXISTS, scalar and ARRAY subqueries (the
// subquery of ANY / ALL is a scalar-subquery node).
template <class Expr>
same_const_t<Expr, sqlkit::Query>* subquery_of(Expr& e) {
  if (auto* in = e.template get_if<sqlkit::InSubquery>()) return in->subquery.get();
  if (auto* exists = e.template get_if<sqlkit::Exists>()) return exists->subquery.get();
  if (auto* scalar = e.template get_if<sqlkit::Subquery>()) return scalar->query.get();
  if (auto* array = e.template get_if<sqlkit::ArraySubquery>()) return array->query.get();
  return nullptr;
}

}  // namespace lumaret::rewriter
