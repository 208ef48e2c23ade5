/*
 * Builds a TableScope by walking each FROM item and its joins, sending every relation through
 * add_table_factor with a `direct` flag. Named tables go into `tables`, and into `direct_tables`
 * only while the flag holds. Derived tables recurse with the flag cleared, so their tables count
 * as visible but not direct.
 */
#include "rewriter/scopes.hpp"

#include "statement_tables.hpp"

namespace lumaret {

TableScope TableScope::from_select(const sqlkit::Select& select) {
  TableScope scope;
  for (const sqlkit::TableWithJoins& item : select.from) scope.add_table_with_joins(item, true);
  return scope;
}

void TableScope::add_table_with_joins(const sqlkit::TableWithJoins& item, bool direct) {
  add_table_factor(item.relation, direct);
  for (const sqlkit::Join& join : item.joins) add_table_factor(join.relation, direct);
}

void TableScope::add_table_factor(const sqlkit::TableFactor& factor, bool direct) {
  if (const auto* table = factor.get_if<sqlkit::Table>()) {
    if (table->args) return;  // a table function
    TableKey key = statement_table_key(table->name);
    tables.insert(key);
    if (direct) direct_tables.insert(key);
    if (table->alias) {
      const std::string& alias = table->alias->name.value;
      // The key's text is the index of both alias maps, so two aliases of one table share an
      // entry.
      alias_by_base.insert(std::string_view(key.as_str()), alias);
      aliases_by_base[key.as_str()].push_back(alias);
    }
  } else if (const auto* derived = factor.get_if<sqlkit::Derived>()) {
    if (derived->alias) tables.insert(TableKey(derived->alias->name.value));
    // Only a plain SELECT body is looked into; a set operation or VALUES body contributes just its
    // alias.
    if (const auto* select = derived->subquery->body->get_if<sqlkit::Select>())
      for (const sqlkit::TableWithJoins& item : select->from) add_table_with_joins(item, false);
  } else if (const auto* nested = factor.get_if<sqlkit::NestedJoin>()) {
    // The tables of (a JOIN b ON ...) are joined tables of this scope like any other.
    if (nested->alias) tables.insert(TableKey(nested->alias->name.value));
    // A nested join passes `direct` on unchanged, so its tables are as direct as the item holding
    // it.
    add_table_with_joins(*nested->table, direct);
  }
}

}  // namespace lumaret
