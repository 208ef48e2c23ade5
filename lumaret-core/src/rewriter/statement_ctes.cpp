/*
 * Hoists the CTEs of chosen derived tables to the outermost query's WITH. A StatementWalk drives
 * CteCollection: at each SELECT, before its FROM relations are entered, the WITH clauses of
 * derived tables whose alias is listed are moved out and reset. The collected CTEs are then
 * prepended to the statement's WITH, created if absent.
 */
#include "rewriter/statement_ctes.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "rewriter/expr_positions.hpp"
#include "rewriter/statement_walk.hpp"

namespace lumaret::rewriter {

std::optional<std::string> tuple_wrap_alias(const sqlkit::Select& wrap) {
  // Exactly one FROM item; its joins are not inspected.
  if (wrap.from.size() != 1) return std::nullopt;
  const auto* derived = wrap.from.front().relation.get_if<sqlkit::Derived>();
  if (!derived || !derived->alias || !derived->subquery->with) return std::nullopt;
  return derived->alias->name.value;
}

namespace {

// Takes the CTEs out of the named derived tables of each SELECT, before the walk enters them.
struct CteCollection {
  const absl::flat_hash_set<std::string>& aliases;
  std::vector<sqlkit::Cte> ctes;

  bool expr(sqlkit::Expr&) { return true; }
  // The walk calls this before entering the SELECT's relations, so a WITH taken here is never
  // walked in place.
  void select(sqlkit::Select& select, const SelectPlace&) {
    for_each_from_factor(select, [&](sqlkit::TableFactor& factor) {
      auto* derived = factor.get_if<sqlkit::Derived>();
      if (!derived || !derived->alias || !derived->subquery->with || !aliases.contains(derived->alias->name.value))
        return;
      std::vector<sqlkit::Cte>& taken = derived->subquery->with->ctes;
      ctes.insert(ctes.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      derived->subquery->with.reset();
    });
  }
  void table(const sqlkit::ObjectName&) {}
  void enter(const sqlkit::With&) {}
  void leave() {}
  bool stopped() const { return false; }
};

}  // namespace

void move_ctes_to_statement_head(sqlkit::Statement& statement, const absl::flat_hash_set<std::string>& aliases) {
  auto* query = statement.get_if<sqlkit::Query>();
  // Statements other than queries, or an empty alias set, are left untouched.
  if (!query || aliases.empty()) return;
  CteCollection collection{aliases, {}};
  StatementWalk<CteCollection>(collection).statement(statement);
  if (collection.ctes.empty()) return;
  // They read tables only: ahead of the statement's own CTEs, which a name of theirs never shadows.
  if (!query->with) query->with.emplace();
  std::vector<sqlkit::Cte>& head = query->with->ctes;
  // Prepended as a block, keeping the order the walk met them.
  head.insert(head.begin(), std::make_move_iterator(collection.ctes.begin()),
              std::make_move_iterator(collection.ctes.end()));
}

}  // namespace lumaret::rewriter
