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

// Every part of a statement that its own clauses hold, handed to one of three callbacks:
//   `query`    each query held whole: a query statement itself; the CTEs of an INSERT, UPDATE, DELETE or MERGE
//              (each CTE once); the source of an INSERT;
//   `relation` each relation of a write's FROM-like clauses, nested joins, PIVOT and UNPIVOT entered (the
//              container first): the target and FROM items of an UPDATE, the target and USING items of a
//              DELETE, the target and source of a MERGE;
//   `expr`     each expression position of a write's own clauses: the join conditions and relation
//              expressions of those FROM-like clauses, SET values, WHERE, ON CONFLICT (the target's WHERE, and
//              DO UPDATE's SET values and WHERE), MERGE's ON and its WHEN clauses (conditions, SET values,
//              INSERT values), RETURNING.
// The analysis that finds the tables a statement reads and the dispatcher that enforces them both walk a
// statement through this one function. `Node` is `sqlkit::Statement` or one of its alternatives, const or not.
template <class Node, class OnQuery, class OnRelation, class OnExpr>
void for_each_statement_part(Node& node, OnQuery&& query, OnRelation&& relation, OnExpr&& expr) {
  using N = std::remove_const_t<Node>;
  auto ctes = [&](auto& with) {
    if (with)
      for (auto& cte : with->ctes) query(*cte.query);
  };
  auto factor = [&](auto& f) {
    for_each_nested_factor(f, relation);
    for_each_factor_expr(f, expr);
  };
  auto from_item = [&](auto& item) {
    for_each_nested_factor(item.relation, relation);
    for (auto& join : item.joins) for_each_nested_factor(join.relation, relation);
    for_each_from_item_expr(item, expr);
  };
  auto assignments = [&](auto& list) {
    for (auto& assignment : list) expr(assignment.value);
  };
  auto optional = [&](auto& e) {
    if (e) expr(*e);
  };
  if constexpr (std::is_same_v<N, sqlkit::Statement>) {
    if (auto* q = node.template get_if<sqlkit::Query>()) for_each_statement_part(*q, query, relation, expr);
    else if (auto* insert = node.template get_if<sqlkit::Insert>()) for_each_statement_part(*insert, query, relation, expr);
    else if (auto* update = node.template get_if<sqlkit::Update>()) for_each_statement_part(*update, query, relation, expr);
    else if (auto* remove = node.template get_if<sqlkit::Delete>()) for_each_statement_part(*remove, query, relation, expr);
    else if (auto* merge = node.template get_if<sqlkit::Merge>()) for_each_statement_part(*merge, query, relation, expr);
  } else if constexpr (std::is_same_v<N, sqlkit::Query>) {
    query(node);
  } else if constexpr (std::is_same_v<N, sqlkit::Insert>) {
    ctes(node.with);
    if (node.source) query(*node.source);
    if (node.on_conflict) {
      optional(node.on_conflict->target_selection);
      if (auto* update = std::get_if<sqlkit::OnConflictDoUpdate>(&node.on_conflict->action)) {
        assignments(update->assignments);
        optional(update->selection);
      }
    }
    for_each_item_expr(node.returning, expr);
  } else if constexpr (std::is_same_v<N, sqlkit::Update>) {
    ctes(node.with);
    from_item(node.table);
    for (auto& item : node.from) from_item(item);
    assignments(node.assignments);
    optional(node.selection);
    for_each_item_expr(node.returning, expr);
  } else if constexpr (std::is_same_v<N, sqlkit::Delete>) {
    ctes(node.with);
    factor(node.table);
    for (auto& item : node.using_) from_item(item);
    optional(node.selection);
    for_each_item_expr(node.returning, expr);
  } else if constexpr (std::is_same_v<N, sqlkit::Merge>) {
    ctes(node.with);
    factor(node.target);
    factor(node.source);
    expr(node.on);
    for (auto& clause : node.clauses) {
      optional(clause.predicate);
      if (auto* update = std::get_if<sqlkit::MergeUpdate>(&clause.action)) assignments(update->assignments);
      else if (auto* insert = std::get_if<sqlkit::MergeInsert>(&clause.action))
        for (auto& value : insert->values) expr(value);
    }
    for_each_item_expr(node.returning, expr);
  }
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
