/*
 * Counts the nodes of a parsed statement for the rewrite statistics. Statements, queries, set
 * operations, SELECT blocks and FROM relations are counted by mutual recursion. Expressions are
 * counted on an explicit stack, and each subquery inside one is counted recursively through
 * `count_query`. As an example, SELECT a + 1 FROM t WHERE b counts 7: 1 for the query, plus 6 for
 * the SELECT (itself 1, relation t 1, WHERE b 1, and a + 1 as 3 nodes).
 */
#include "sql/ast_stats.hpp"

#include <vector>

namespace lumaret::sql {

namespace {

// Merges the lambdas' call operators into one visitor, so each `std::visit` below picks the
// overload matching the active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A FROM relation: 1, plus the subquery of a derived table.
std::uint64_t count_relation(const sqlkit::TableFactor& factor, std::uint64_t self) {
  // Only a derived table has children that are counted; any other factor is just `self`.
  if (auto* derived = factor.get_if<sqlkit::Derived>()) return self + count_query(*derived->subquery);
  return self;
}

std::uint64_t count_table_with_joins(const sqlkit::TableWithJoins& item) {
  // The first relation counts 1; each joined relation counts 2, the join and its relation.
  std::uint64_t n = count_relation(item.relation, 1);
  for (const auto& join : item.joins) n += count_relation(join.relation, 2);
  return n;
}

}  // namespace

// Each popped node adds 1, and its listed children are pushed to be counted in turn; kinds without
// an overload (literals, names, ...) end the walk there.
std::uint64_t count_expr(const sqlkit::Expr& expr) {
  // An explicit stack: operator chains may be as long as the SQL text allows.
  std::uint64_t n = 0;
  std::vector<const sqlkit::Expr*> pending{&expr};
  auto push = [&](const sqlkit::Expr& e) { pending.push_back(&e); };
  while (!pending.empty()) {
    const sqlkit::Expr* e = pending.back();
    pending.pop_back();
    ++n;
    std::visit(Overloaded{
                   [&](const sqlkit::IsCheck& x) {
                     if (x.kind != sqlkit::IsKind::Unknown) push(*x.expr);
                   },
                   [&](const sqlkit::UnaryOp& x) { push(*x.expr); },
                   [&](const sqlkit::Nested& x) { push(*x.expr); },
                   [&](const sqlkit::Cast& x) { push(*x.expr); },
                   [&](const sqlkit::AtTimeZone& x) { push(*x.timestamp); },
                   [&](const sqlkit::BinaryOp& x) {
                     // The right operand is pushed first so the left one is popped first; the
                     // total does not depend on this order.
                     push(*x.right);
                     push(*x.left);
                   },
                   [&](const sqlkit::Between& x) {
                     push(*x.high);
                     push(*x.low);
                     push(*x.expr);
                   },
                   [&](const sqlkit::InList& x) {
                     push(*x.expr);
                     for (const auto& item : x.list) push(item);
                   },
                   [&](const sqlkit::InSubquery& x) { n += count_query(*x.subquery); },
                   [&](const sqlkit::Exists& x) { n += count_query(*x.subquery); },
                   [&](const sqlkit::Subquery& x) { n += count_query(*x.query); },
                   [&](const sqlkit::Case& x) {
                     if (x.operand) push(**x.operand);
                     for (const auto& when : x.whens) {
                       push(when.condition);
                       push(when.result);
                     }
                     if (x.else_result) push(**x.else_result);
                   },
                   [&](const sqlkit::Function& x) {
                     // A call with no argument list adds only its own 1.
                     if (x.args)
                       for (const auto& arg : x.args->args) {
                         if (auto* value = std::get_if<sqlkit::Expr>(&arg.value))
                           push(*value);
                         else
                           ++n;  // a wildcard argument
                       }
                     if (x.filter) push(**x.filter);
                   },
                   [](const auto&) {},
               },
               static_cast<const sqlkit::ExprVariant&>(*e));
  }
  return n;
}

std::uint64_t count_query(const sqlkit::Query& query) {
  std::uint64_t n = 1;
  // Each CTE adds 1 for itself plus its query's count.
  if (query.with)
    for (const auto& c : query.with->ctes) n += 1 + count_query(*c.query);
  return n + count_set_expr(*query.body);
}

std::uint64_t count_set_expr(const sqlkit::SetExpr& body) {
  return std::visit(Overloaded{
                        [](const sqlkit::SetOperation& op) -> std::uint64_t {
                          // A set operation is 1 plus both sides, so a UNION of two one-table
                          // SELECTs counts 1 + 3 + 3 = 7.
                          return 1 + count_set_expr(*op.left) + count_set_expr(*op.right);
                        },
                        [](const sqlkit::Select& select) { return count_select(select); },
                        [](const sqlkit::NestedQuery& nested) { return count_query(*nested.query); },
                        [](const auto&) -> std::uint64_t { return 1; },
                    },
                    static_cast<const sqlkit::SetExpr::variant&>(body));
}

std::uint64_t count_select(const sqlkit::Select& select) {
  std::uint64_t n = 1;
  // FROM relations are counted before WHERE, HAVING and the projection; GROUP BY and other clauses
  // are not visited.
  for (const auto& item : select.from) n += count_table_with_joins(item);
  if (select.selection) n += count_expr(*select.selection);
  if (select.having) n += count_expr(*select.having);
  for (const auto& item : select.projection) {
    // A projection item that is neither a bare nor an aliased expression (a wildcard) counts 1.
    if (auto* unnamed = std::get_if<sqlkit::UnnamedExpr>(&item))
      n += count_expr(unnamed->expr);
    else if (auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item))
      n += count_expr(aliased->expr);
    else
      n += 1;
  }
  return n;
}

std::uint64_t count_statement(const sqlkit::Statement& statement) {
  return std::visit(Overloaded{
                        [](const sqlkit::Query& q) { return count_query(q); },
                        [](const sqlkit::Insert& insert) -> std::uint64_t {
                          // An INSERT counts 1, plus its source query when it has one (a
                          // VALUES-only insert has none here).
                          return 1 + (insert.source ? count_query(*insert.source) : 0);
                        },
                        [](const sqlkit::Update& update) -> std::uint64_t {
                          // The UPDATE node counts 1, plus its target table with joins, plus its
                          // FROM list and WHERE clause.
                          std::uint64_t n = 1 + count_table_with_joins(update.table);
                          for (const auto& item : update.from) n += count_table_with_joins(item);
                          if (update.selection) n += count_expr(*update.selection);
                          return n;
                        },
                        [](const sqlkit::Merge& merge) { return count_relation(merge.source, 1); },
                        [](const auto&) -> std::uint64_t { return 1; },
                    },
                    static_cast<const sqlkit::Statement::variant&>(statement));
}

}  // namespace lumaret::sql
