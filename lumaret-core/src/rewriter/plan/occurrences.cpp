/*
 * Lists the named tables of a SELECT's FROM clause, each with the path to its place, descending
 * into parenthesised joins. It also maps between paths and relations both ways: factor_path finds
 * a relation's path by address, and factor_at follows a path to a mutable relation. tested_only
 * and JoinTests judge, from the join kinds of a FROM item, whether a relation only tests the other
 * side.
 */
#include "rewriter/plan/occurrences.hpp"

#include <algorithm>
#include <initializer_list>

#include <sqlkit/printer.hpp>

#include "statement_tables.hpp"

namespace lumaret::rewriter {

namespace {

void collect_item(const sqlkit::TableWithJoins& item, FactorPath path, bool nested, std::vector<TableOccurrence>& out);

void collect_factor(const sqlkit::TableFactor& factor, const FactorPath& path, bool nested,
                    std::vector<TableOccurrence>& out) {
  if (const auto* table = factor.get_if<sqlkit::Table>()) {
    if (table->args) return;  // a table function
    std::optional<std::string> alias;
    if (table->alias) alias = table->alias->name.value;
    // The key and the printed name come from the full name. own_name is the last printed part,
    // taken from printed_as when that is set, and is empty when there are no parts.
    const std::vector<sqlkit::Ident>& printed =
        table->name.printed_as.empty() ? table->name.parts : table->name.printed_as;
    out.push_back({statement_table_key(table->name), sqlkit::to_sql(table->name), std::move(alias), path, nested,
                   printed.empty() ? std::string() : printed.back().value});
  } else if (const auto* join = factor.get_if<sqlkit::NestedJoin>()) {
    collect_item(*join->table, path, true, out);
  }
}

// Taken by value, so each call appends its own level without changing the caller's path.
void collect_item(const sqlkit::TableWithJoins& item, FactorPath path, bool nested, std::vector<TableOccurrence>& out) {
  path.positions.push_back(0);
  collect_factor(item.relation, path, nested, out);
  for (std::size_t k = 0; k < item.joins.size(); ++k) {
    path.positions.back() = k + 1;
    collect_factor(item.joins[k].relation, path, nested, out);
  }
}

sqlkit::TableFactor* factor_in_item(sqlkit::TableWithJoins& item, std::span<const std::size_t> positions) {
  // An empty path, a position past the last join, or a further level under a factor that is not a
  // nested join all give null.
  if (positions.empty()) return nullptr;
  std::size_t position = positions.front();
  sqlkit::TableFactor* factor = nullptr;
  if (position == 0) factor = &item.relation;
  else if (position <= item.joins.size()) factor = &item.joins[position - 1].relation;
  if (!factor || positions.size() == 1) return factor;
  auto* nested = factor->get_if<sqlkit::NestedJoin>();
  return nested ? factor_in_item(*nested->table, positions.subspan(1)) : nullptr;
}

}  // namespace

std::vector<TableOccurrence> select_table_occurrences(const sqlkit::Select& select) {
  std::vector<TableOccurrence> out;
  for (std::size_t i = 0; i < select.from.size(); ++i) collect_item(select.from[i], FactorPath{i, {}}, false, out);
  return out;
}

std::vector<const TableOccurrence*> occurrences_of(std::span<const TableOccurrence> occurrences, const TableKey& key) {
  std::vector<const TableOccurrence*> found;
  for (const TableOccurrence& occurrence : occurrences)
    if (occurrence.key == key) found.push_back(&occurrence);
  return found;
}

namespace {

bool kind_is(const sqlkit::Join& join, std::initializer_list<sqlkit::JoinKind> kinds) {
  return std::ranges::find(kinds, join.kind) != kinds.end();
}

bool is_right_test(const sqlkit::Join& join) {
  return kind_is(join, {sqlkit::JoinKind::RightSemi, sqlkit::JoinKind::RightAnti});
}

// Whether the relation at `position` of an item with `joins` is only tested, given the index of the item's
// last RIGHT SEMI or ANTI join.
bool tested_at(const std::vector<sqlkit::Join>& joins, std::size_t position, std::optional<std::size_t> last_right_test) {
  using sqlkit::JoinKind;
  // The relation of a SEMI or ANTI join, at position k + 1 for join k, is the tested side.
  // Example: joins [INNER, RIGHT SEMI] give last_right_test 1, so positions 0 and 1 are tested and
  // position 2 is not.
  if (position > 0 && position <= joins.size() &&
      kind_is(joins[position - 1], {JoinKind::Semi, JoinKind::LeftSemi, JoinKind::Anti, JoinKind::LeftAnti}))
    return true;
  // A RIGHT SEMI or ANTI join tests every relation before it.
  return last_right_test && *last_right_test >= position;
}

std::optional<std::size_t> last_right_test(const std::vector<sqlkit::Join>& joins, std::size_t from) {
  // Scans down from the last join and stops at index from, so only joins at or after from are
  // seen.
  for (std::size_t k = joins.size(); k-- > from;)
    if (is_right_test(joins[k])) return k;
  return std::nullopt;
}

}  // namespace

bool tested_only(const sqlkit::Select& select, const FactorPath& path) {
  // Only the first level is read, so a relation inside a nested join is judged by the place of
  // that nested join.
  if (path.from_index >= select.from.size() || path.positions.empty()) return false;
  const auto& joins = select.from[path.from_index].joins;
  const std::size_t position = path.positions.front();
  // Searching from position finds only right tests at or after it, the only ones tested_at
  // accepts. JoinTests searches from 0 and gets the same answers.
  return tested_at(joins, position, last_right_test(joins, position));
}

JoinTests::JoinTests(const sqlkit::Select& select) : select_(&select) {
  last_right_test_.reserve(select.from.size());
  for (const sqlkit::TableWithJoins& item : select.from) last_right_test_.push_back(last_right_test(item.joins, 0));
}

bool JoinTests::tested_only(const FactorPath& path) const {
  if (path.from_index >= select_->from.size() || path.positions.empty()) return false;
  return tested_at(select_->from[path.from_index].joins, path.positions.front(), last_right_test_[path.from_index]);
}

std::optional<FactorPath> factor_path(const sqlkit::Select& select, const sqlkit::TableFactor& factor) {
  std::optional<FactorPath> found;
  // The lambda is passed itself so it can recurse into nested joins. found stops every loop at the
  // first match, and a factor that is not a node of this SELECT yields nullopt.
  auto search = [&](auto& self, const sqlkit::TableWithJoins& item, FactorPath path) -> void {
    path.positions.push_back(0);
    for (std::size_t k = 0; k <= item.joins.size() && !found; ++k) {
      const sqlkit::TableFactor& relation = k == 0 ? item.relation : item.joins[k - 1].relation;
      path.positions.back() = k;
      if (&relation == &factor) found = path;
      else if (const auto* nested = relation.get_if<sqlkit::NestedJoin>()) self(self, *nested->table, path);
    }
  };
  for (std::size_t i = 0; i < select.from.size() && !found; ++i) search(search, select.from[i], FactorPath{i, {}});
  return found;
}

sqlkit::TableFactor* factor_at(sqlkit::Select& select, const FactorPath& path) {
  // An out-of-range FROM index or any level that cannot be reached gives null.
  if (path.from_index >= select.from.size()) return nullptr;
  return factor_in_item(select.from[path.from_index], path.positions);
}

}  // namespace lumaret::rewriter
