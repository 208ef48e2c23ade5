#include "rewriter/answer_rows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "rewriter/dimension_reads.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/relation_resolution.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"

namespace lumaret::rewriter {

namespace {

// The name a relation's columns are read by, when it is a table or a derived table.
std::optional<sqlkit::Ident> relation_name(const sqlkit::TableFactor& relation) {
  if (const auto* table = relation.get_if<sqlkit::Table>(); table && !table->args && !table->name.parts.empty())
    return table->alias ? table->alias->name : table->name.parts.back();
  if (const auto* derived = relation.get_if<sqlkit::Derived>(); derived && derived->alias) return derived->alias->name;
  return std::nullopt;
}

// What holds wherever the side `filled` of a join is a real row: its ON condition; for USING, the side's join
// columns being set (a row with a NULL join column matches nothing). None when neither can be said.
std::optional<sqlkit::Expr> matched_condition(const sqlkit::Join& join, const sqlkit::TableFactor* filled) {
  if (const auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint)) {
    // Evaluated again, a condition must answer as it did for the join: a call may not (random(), a volatile
    // user function), nor a subquery or dimension read the database need not run for each row alike.
    const bool calls = !sql::walk_exprs(on->expr, [](const sqlkit::Expr& e) { return !e.is<sqlkit::Function>(); });
    if (calls || reads_subquery(on->expr)) return std::nullopt;
    return sqlkit::Nested{on->expr};
  }
  const auto* using_ = std::get_if<sqlkit::JoinUsing>(&join.constraint);
  std::optional<sqlkit::Ident> name = filled ? relation_name(*filled) : std::nullopt;
  if (!using_ || !name) return std::nullopt;
  std::vector<sqlkit::Expr> set;
  for (const sqlkit::Ident& column : using_->columns)
    set.push_back(sql::is_not_null(sqlkit::CompoundIdentifier{{*name, column}}));
  return sql::and_exprs(std::move(set));
}

// The joins that fill the relation at `path` with NULLs, outermost first, each with what holds wherever the
// relation's row is real.
std::vector<std::pair<const sqlkit::Join*, sqlkit::Expr>> filling_joins(const sqlkit::Select& select,
                                                                          const FactorPath& path) {
  std::vector<std::pair<const sqlkit::Join*, sqlkit::Expr>> found;
  if (path.from_index >= select.from.size()) return found;
  const sqlkit::TableWithJoins* item = &select.from[path.from_index];
  for (std::size_t level = 0; level < path.positions.size(); ++level) {
    const std::size_t k = path.positions[level];
    // Join j joins the relations before it (positions 0..j) with the one at position j + 1.
    for (std::size_t j = k == 0 ? 0 : k - 1; j < item->joins.size(); ++j) {
      const sqlkit::Join& join = item->joins[j];
      const bool right_side = k == j + 1;
      std::optional<sqlkit::Expr> condition;
      if (join.kind == sqlkit::JoinKind::Left && right_side) condition = matched_condition(join, &join.relation);
      else if (join.kind == sqlkit::JoinKind::Right && !right_side)
        condition = matched_condition(join, j == 0 ? &item->relation : nullptr);
      if (condition) found.emplace_back(&join, std::move(*condition));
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
  auto common = filling_joins(select, paths.front());
  for (const FactorPath& path : paths.subspan(1)) {
    if (common.empty()) break;
    auto own = filling_joins(select, path);
    std::erase_if(common, [&](const auto& entry) {
      return std::ranges::none_of(own, [&](const auto& other) { return other.first == entry.first; });
    });
  }
  std::vector<sqlkit::Expr> conditions;
  for (auto& entry : common) conditions.push_back(std::move(entry.second));
  return sql::and_exprs(std::move(conditions));
}

std::optional<sqlkit::Expr> flat_conjuncts(const std::optional<sqlkit::Expr>& filter) {
  if (!filter) return std::nullopt;
  std::vector<sqlkit::Expr> kept = flatten_and(*filter);
  std::erase_if(kept, contains_subquery);
  return sql::and_exprs(std::move(kept));
}

}  // namespace lumaret::rewriter
