// A walk over every query of a statement, for the passes that run over the rewritten statement as a whole.
#pragma once

#include <optional>
#include <vector>

#include <sqlkit/ast.hpp>

#include "rewriter/columns.hpp"
#include "rewriter/expr_positions.hpp"

namespace lumaret::rewriter {

// Every query of a statement (CTE bodies, bodies, operands, derived tables, subqueries of expressions) and
// every expression and table name in them. The visitor has `bool expr(sqlkit::Expr&)` (false: it handled
// the node, which is not looked into), `void select(sqlkit::Select&, const SelectPlace&)` for each SELECT
// before its expressions, `void table(const sqlkit::ObjectName&)`, `void enter(const sqlkit::With&)` and
// `void leave()` around the scope of a WITH clause, and `bool stopped()`; where it has
// `void set_operation(sqlkit::SetOperation&)`, that meets each set operation before its operands; where it has
// `void enter_query(sqlkit::Query&)`, that meets each query before its WITH clause.
// Where a SELECT stands.
struct SelectPlace {
  // The query whose body it is, unless it is an operand of a set operation.
  sqlkit::Query* owner = nullptr;
  // Only the presence of its rows counts (EXISTS), not what they hold.
  bool rows_only = false;
  // A query around it, or its own, locks the rows it reads (FOR UPDATE, ...).
  bool locked = false;
};

template <class Visitor>
class StatementWalk {
 public:
  explicit StatementWalk(Visitor& visitor) : visitor_(visitor) {}

  void statement(sqlkit::Statement& statement) {
    if (auto* query = statement.get_if<sqlkit::Query>()) return this->query(*query);
    if (auto* insert = statement.get_if<sqlkit::Insert>()) {
      with(insert->with, [&] {
        if (insert->source) query(*insert->source);
        if (insert->on_conflict) {
          optional_expr(insert->on_conflict->target_selection);
          if (auto* update = std::get_if<sqlkit::OnConflictDoUpdate>(&insert->on_conflict->action)) {
            for (sqlkit::Assignment& assignment : update->assignments) expr(assignment.value);
            optional_expr(update->selection);
          }
        }
        items(insert->returning);
      });
    } else if (auto* update = statement.get_if<sqlkit::Update>()) {
      with(update->with, [&] {
        from_item(update->table);
        for (sqlkit::Assignment& assignment : update->assignments) expr(assignment.value);
        for (sqlkit::TableWithJoins& item : update->from) from_item(item);
        optional_expr(update->selection);
        items(update->returning);
      });
    } else if (auto* remove = statement.get_if<sqlkit::Delete>()) {
      with(remove->with, [&] {
        factor_tree(remove->table);
        for (sqlkit::TableWithJoins& item : remove->using_) from_item(item);
        optional_expr(remove->selection);
        items(remove->returning);
      });
    } else if (auto* merge = statement.get_if<sqlkit::Merge>()) {
      with(merge->with, [&] {
        factor_tree(merge->target);
        factor_tree(merge->source);
        expr(merge->on);
        for (sqlkit::MergeClause& clause : merge->clauses) {
          optional_expr(clause.predicate);
          if (auto* set = std::get_if<sqlkit::MergeUpdate>(&clause.action))
            for (sqlkit::Assignment& assignment : set->assignments) expr(assignment.value);
          if (auto* insert = std::get_if<sqlkit::MergeInsert>(&clause.action))
            for (sqlkit::Expr& value : insert->values) expr(value);
        }
        items(merge->returning);
      });
    }
  }

  // `rows_only`: only whether the query returns rows counts (EXISTS), not what they hold.
  void query(sqlkit::Query& query, bool rows_only = false) {
    if constexpr (requires { visitor_.enter_query(query); }) visitor_.enter_query(query);
    const int locks = query.locks.empty() ? 0 : 1;
    locked_ += locks;
    with(query.with, [&] {
      set_expr(*query.body, SelectPlace{&query, rows_only, locked_ > 0});
      for_each_query_clause_expr(query, [&](sqlkit::Expr& e) { expr(e); });
    });
    locked_ -= locks;
  }

  void expr(sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](sqlkit::Expr& e) {
      if (visitor_.stopped() || !visitor_.expr(e)) return false;
      if (sqlkit::Query* subquery = subquery_of(e)) query(*subquery, e.is<sqlkit::Exists>());
      return true;
    });
  }

 private:
  template <class Body>
  void with(std::optional<sqlkit::With>& clause, Body body) {
    if (!clause) return body();
    visitor_.enter(*clause);
    for (sqlkit::Cte& cte : clause->ctes) query(*cte.query);
    body();
    visitor_.leave();
  }

  void optional_expr(std::optional<sqlkit::Expr>& e) {
    if (e) expr(*e);
  }

  void items(std::vector<sqlkit::SelectItem>& list) {
    for_each_item_expr(list, [&](sqlkit::Expr& e) { expr(e); });
  }

  void set_expr(sqlkit::SetExpr& body, const SelectPlace& place) {
    if (auto* select = body.get_if<sqlkit::Select>()) {
      visitor_.select(*select, place);
      for_each_select_expr(*select, [&](sqlkit::Expr& e) { expr(e); });
      for_each_from_factor(*select, [&](sqlkit::TableFactor& factor) { relation(factor); });
    } else if (auto* operation = body.get_if<sqlkit::SetOperation>()) {
      if constexpr (requires { visitor_.set_operation(*operation); }) visitor_.set_operation(*operation);
      set_expr(*operation->left, SelectPlace{nullptr, false, place.locked});
      set_expr(*operation->right, SelectPlace{nullptr, false, place.locked});
    } else if (auto* nested = body.get_if<sqlkit::NestedQuery>()) {
      query(*nested->query);
    } else if (auto* values = body.get_if<sqlkit::Values>()) {
      for (auto& row : values->rows)
        for (sqlkit::Expr& e : row) expr(e);
    } else if (auto* table = body.get_if<sqlkit::TableQuery>()) {
      visitor_.table(table->name);
    }
  }

  // A relation itself: its name, or its query (nested joins are entered by the callers).
  void relation(sqlkit::TableFactor& factor) {
    if (auto* table = factor.get_if<sqlkit::Table>()) visitor_.table(table->name);
    else if (auto* derived = factor.get_if<sqlkit::Derived>()) query(*derived->subquery);
  }

  // One relation with everything inside it: nested joins, their conditions and expressions.
  void factor_tree(sqlkit::TableFactor& factor) {
    for_each_factor_expr(factor, [&](sqlkit::Expr& e) { expr(e); });
    for_each_nested_factor(factor, [&](sqlkit::TableFactor& nested) { relation(nested); });
  }

  void from_item(sqlkit::TableWithJoins& item) {
    for_each_from_item_expr(item, [&](sqlkit::Expr& e) { expr(e); });
    for_each_nested_factor(item.relation, [&](sqlkit::TableFactor& nested) { relation(nested); });
    for (sqlkit::Join& join : item.joins)
      for_each_nested_factor(join.relation, [&](sqlkit::TableFactor& nested) { relation(nested); });
  }

  Visitor& visitor_;
  int locked_ = 0;
};

}  // namespace lumaret::rewriter
