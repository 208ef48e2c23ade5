/*
 * Finds which of a policy's sources or dimensions a qualified column in its constraint names. The
 * qualifier key is looked up first among the source keys, then among the source aliases, then
 * among the dimension keys. A name that is both a source and a dimension therefore resolves as a
 * source.
 */
#include "policy_store/column_table.hpp"

#include "text.hpp"

namespace lumaret {

std::optional<TableKey> column_qualifier_key(const sqlkit::CompoundIdentifier& column) {
  // A bare column such as `amount` has no qualifier, while `a.b.c` gives the qualifier `a.b`.
  if (column.parts.size() < 2) return std::nullopt;
  std::string qualifier;
  // The loop stops before the last part, which is the column name itself.
  for (std::size_t i = 0; i + 1 < column.parts.size(); ++i) {
    if (i > 0) qualifier += '.';
    qualifier += printed_ident(column.parts[i]);
  }
  return TableKey(qualifier);
}

PolicyTableNames::PolicyTableNames(TableKeyList source_keys, const PolicyNameMap& source_aliases)
    : sources_(std::move(source_keys)), source_set_(sources_.begin(), sources_.end()) {
  add_source_aliases(source_aliases);
}

void PolicyTableNames::add_source_aliases(const PolicyNameMap& source_aliases) {
  // An alias stands for its table only when that table is one of the policy's sources.
  for (const auto& [alias, table] : source_aliases) {
    // The alias maps to the key stored in the set, so `resolve` returns that source's key. An
    // alias whose table is not a source is skipped, and `try_emplace` keeps the first table of a
    // repeated alias.
    if (auto source = source_set_.find(TableKey(table)); source != source_set_.end())
      source_aliases_.try_emplace(TableKey(alias), *source);
  }
}

PolicyTableNames PolicyTableNames::for_policy(const PolicyIr& policy, MakeKey make_key) {
  PolicyTableNames names;
  for (const std::string& source : policy.sources) names.sources_.push_back(make_key(source));
  names.source_set_.insert(names.sources_.begin(), names.sources_.end());
  names.add_source_aliases(policy.source_aliases);

  for (const std::string& table : policy.dimension_tables) names.dimensions_.insert(make_key(table));
  for (const auto& [alias, table] : policy.dimension_aliases) {
    for (const std::string& dimension : policy.dimension_tables) {
      // Here the alias's table is matched against the raw dimension-table text, ASCII
      // case-insensitively, and not by key.
      if (ascii_iequals(table, dimension)) {
        names.dimensions_.insert(make_key(alias));
        break;
      }
    }
  }
  // Every subquery alias counts as a dimension, with no table to check.
  for (const auto& [alias, query] : policy.dimension_queries) names.dimensions_.insert(make_key(alias));
  return names;
}

PolicyTableNames PolicyTableNames::for_policy(const PolicyIr& policy) {
  // With no interner, each key is built directly from its text.
  return for_policy(policy, [](std::string_view text) { return TableKey(text); });
}

std::optional<ColumnTable> PolicyTableNames::resolve(const TableKey& qualifier) const {
  if (source_set_.contains(qualifier)) return ColumnTable{qualifier, PolicyTableRole::Source};
  if (auto alias = source_aliases_.find(qualifier); alias != source_aliases_.end())
    return ColumnTable{alias->second, PolicyTableRole::Source};
  if (dimensions_.contains(qualifier)) return ColumnTable{qualifier, PolicyTableRole::Dimension};
  return std::nullopt;
}

std::optional<ColumnTable> PolicyTableNames::table_of(const sqlkit::Expr& expr) const {
  const auto* column = expr.get_if<sqlkit::CompoundIdentifier>();
  if (column == nullptr) return std::nullopt;
  auto qualifier = column_qualifier_key(*column);
  if (!qualifier) return std::nullopt;
  return resolve(*qualifier);
}

std::optional<TableKey> PolicyTableNames::source_of(const sqlkit::Expr& expr) const {
  auto table = table_of(expr);
  // This returns none both for a column that names a dimension and for one that names no table of
  // the policy.
  if (!table || table->role != PolicyTableRole::Source) return std::nullopt;
  return std::move(table->table);
}

std::optional<TableKey> PolicyTableNames::dimension_of(const sqlkit::Expr& expr) const {
  auto table = table_of(expr);
  if (!table || table->role != PolicyTableRole::Dimension) return std::nullopt;
  return std::move(table->table);
}

}  // namespace lumaret
