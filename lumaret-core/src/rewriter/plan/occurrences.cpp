#include "rewriter/plan/occurrences.hpp"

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
    out.push_back({statement_table_key(table->name), sqlkit::to_sql(table->name), std::move(alias), path, nested});
  } else if (const auto* join = factor.get_if<sqlkit::NestedJoin>()) {
    collect_item(*join->table, path, true, out);
  }
}

void collect_item(const sqlkit::TableWithJoins& item, FactorPath path, bool nested, std::vector<TableOccurrence>& out) {
  path.positions.push_back(0);
  collect_factor(item.relation, path, nested, out);
  for (std::size_t k = 0; k < item.joins.size(); ++k) {
    path.positions.back() = k + 1;
    collect_factor(item.joins[k].relation, path, nested, out);
  }
}

sqlkit::TableFactor* factor_in_item(sqlkit::TableWithJoins& item, std::span<const std::size_t> positions) {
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

sqlkit::TableFactor* factor_at(sqlkit::Select& select, const FactorPath& path) {
  if (path.from_index >= select.from.size()) return nullptr;
  return factor_in_item(select.from[path.from_index], path.positions);
}

}  // namespace lumaret::rewriter
