#include "rewriter/answer_rows.hpp"

#include <algorithm>
#include <vector>

#include "rewriter/columns.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/relation_resolution.hpp"
#include "sql/builders.hpp"

namespace lumaret::rewriter {

namespace {

bool holds_subquery(const sqlkit::Expr& expr) {
  bool found = false;
  walk_exprs_pruned(expr, [&](const sqlkit::Expr& e) {
    if (e.is<sqlkit::Subquery>() || e.is<sqlkit::Exists>() || e.is<sqlkit::InSubquery>() ||
        e.is<sqlkit::ArraySubquery>())
      found = true;
    return !found;
  });
  return found;
}

// The ON conditions of the outer joins that fill the relation at `path` with NULLs, outermost first.
std::vector<const sqlkit::Expr*> filling_joins(const sqlkit::Select& select, const FactorPath& path) {
  std::vector<const sqlkit::Expr*> found;
  if (path.from_index >= select.from.size()) return found;
  const sqlkit::TableWithJoins* item = &select.from[path.from_index];
  for (std::size_t level = 0; level < path.positions.size(); ++level) {
    const std::size_t k = path.positions[level];
    // Join j joins the relations before it (positions 0..j) with the one at position j + 1.
    for (std::size_t j = k == 0 ? 0 : k - 1; j < item->joins.size(); ++j) {
      const sqlkit::Join& join = item->joins[j];
      const bool right_side = k == j + 1;
      const bool filled = (join.kind == sqlkit::JoinKind::Left && right_side) ||
                          (join.kind == sqlkit::JoinKind::Right && !right_side);
      if (!filled) continue;
      if (const auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint); on && !holds_subquery(on->expr))
        found.push_back(&on->expr);
    }
    if (level + 1 == path.positions.size()) break;
    const sqlkit::TableFactor& relation = k == 0 ? item->relation : item->joins[k - 1].relation;
    const auto* nested = relation.get_if<sqlkit::NestedJoin>();
    if (!nested) break;
    item = &*nested->table;
  }
  return found;
}

}  // namespace

sqlkit::Expr every_row_passes(sqlkit::Expr pass) {
  std::vector<sqlkit::Expr> passes;
  passes.push_back(std::move(pass));
  return sqlkit::UnaryOp{sqlkit::UnaryOperator::Not,
                         sqlkit::Nested{any_row_true(combine_violation_exprs(std::move(passes)), true)}};
}

sqlkit::Expr every_group_row_passes(sqlkit::Expr pass) {
  std::vector<sqlkit::Expr> passes;
  passes.push_back(std::move(pass));
  return sqlkit::IsCheck{sqlkit::Nested{any_row_true(combine_violation_exprs(std::move(passes)))}, sqlkit::IsKind::True,
                         /*negated=*/true};
}

sqlkit::Expr after_the_rows(sqlkit::Expr pass) {
  sqlkit::Expr number = sql::function_call("row_number", {});
  std::get<sqlkit::Function>(number).over = sqlkit::Box<sqlkit::WindowType>(sqlkit::WindowSpec{});
  sqlkit::Expr there = sql::binary_comparison(std::move(number), sqlkit::BinaryOperator::Gt, sql::int_literal(0));
  sqlkit::Case choice;
  choice.whens.push_back(sqlkit::CaseWhen{std::move(there), std::move(pass)});
  return choice;
}

std::optional<sqlkit::Expr> real_rows_condition(const sqlkit::Select& select, std::span<const FactorPath> paths) {
  if (paths.empty()) return std::nullopt;
  // Only a condition that holds wherever any of the relations is real.
  std::vector<const sqlkit::Expr*> common = filling_joins(select, paths.front());
  for (const FactorPath& path : paths.subspan(1)) {
    if (common.empty()) break;
    std::vector<const sqlkit::Expr*> own = filling_joins(select, path);
    std::erase_if(common, [&](const sqlkit::Expr* on) { return std::ranges::count(own, on) == 0; });
  }
  std::vector<sqlkit::Expr> conditions;
  for (const sqlkit::Expr* on : common) conditions.push_back(sqlkit::Nested{*on});
  return sql::and_exprs(std::move(conditions));
}

sqlkit::Expr checked_where(const std::optional<sqlkit::Expr>& condition, sqlkit::Expr check) {
  if (!condition) return check;
  return sql::case_when(*condition, std::move(check), sqlkit::BoolLit{true});
}

std::optional<sqlkit::Expr> flat_conjuncts(const std::optional<sqlkit::Expr>& filter) {
  if (!filter) return std::nullopt;
  std::vector<sqlkit::Expr> kept = flatten_and(*filter);
  std::erase_if(kept, holds_subquery);
  return sql::and_exprs(std::move(kept));
}

}  // namespace lumaret::rewriter
