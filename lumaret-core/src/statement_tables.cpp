/*
 * Collects normalised table keys from a parsed statement's clauses, names the table it writes, and
 * counts the tables named directly in a SELECT. The per-clause helpers fill TableKeySets from the
 * source_sets analysis, which finds base tables inside factors and set expressions.
 * statement_table_key keys a name that is written directly, and count_item and count_factor
 * recurse through nested joins.
 */
#include "statement_tables.hpp"

#include <algorithm>

#include <sqlkit/printer.hpp>

#include "source_sets/analysis.hpp"
#include "text.hpp"

namespace lumaret {

using source_sets::set_expr_source_tables;
using source_sets::table_factor_source_tables;

namespace {

void add_all(TableKeySet& into, const TableKeySet& from) { into.insert(from.begin(), from.end()); }

// A query's body and the bodies of its own CTEs.
void add_query_tables(TableKeySet& keys, const sqlkit::Query& query) {
  add_all(keys, set_expr_source_tables(*query.body));
  if (query.with)
    for (const sqlkit::Cte& cte : query.with->ctes) add_all(keys, set_expr_source_tables(*cte.query->body));
}

// Statement-level CTEs go through add_query_tables, so the bodies of their own WITH clauses count
// too.
void add_with_tables(TableKeySet& keys, const std::optional<sqlkit::With>& with) {
  if (with)
    for (const sqlkit::Cte& cte : with->ctes) add_query_tables(keys, *cte.query);
}

void add_table_with_joins(TableKeySet& keys, const sqlkit::TableWithJoins& item) {
  add_all(keys, table_factor_source_tables(item.relation));
  for (const sqlkit::Join& join : item.joins) add_all(keys, table_factor_source_tables(join.relation));
}

// A named table's key; otherwise the one base table the factor reads, if it reads exactly one.
std::optional<TableKey> target_key(const sqlkit::TableFactor& target) {
  // A named table without arguments is keyed by its name; one with arguments is a table function
  // and is looked into like any other factor.
  if (const auto* table = target.get_if<sqlkit::Table>(); table && !table->args)
    return statement_table_key(table->name);
  TableKeySet tables = table_factor_source_tables(target);
  // Example: a derived table that joins two tables reads two, so the target has no key.
  if (tables.size() == 1) return *tables.begin();
  return std::nullopt;
}

// Declared ahead because count_item and count_factor call each other through nested joins.
void count_factor(absl::flat_hash_map<std::string, std::size_t>& counts, const sqlkit::TableFactor& factor);

void count_item(absl::flat_hash_map<std::string, std::size_t>& counts, const sqlkit::TableWithJoins& item) {
  count_factor(counts, item.relation);
  for (const sqlkit::Join& join : item.joins) count_factor(counts, join.relation);
}

void count_factor(absl::flat_hash_map<std::string, std::size_t>& counts, const sqlkit::TableFactor& factor) {
  if (const auto* table = factor.get_if<sqlkit::Table>(); table && !table->args)
    ++counts[ascii_lower(sqlkit::to_sql(table->name))];
  else if (const auto* nested = factor.get_if<sqlkit::NestedJoin>())
    count_item(counts, *nested->table);
}

}  // namespace

TableKey statement_table_key(const sqlkit::ObjectName& name) {
  // A part of ASCII letters, digits and underscores, lower-cased, is already its own key; only other
  // parts need the key's full normalisation.
  auto plain = [](std::string_view part) {
    // An empty part is not plain, so it goes through the full normalisation.
    return !part.empty() && std::ranges::all_of(part, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  std::string text;
  bool normalized = true;
  for (const sqlkit::Ident& part : name.parts) {
    if (!text.empty()) text += '.';
    // Only ASCII letters are folded here; any other byte is copied and marks the name for the full
    // normalisation.
    for (char c : part.value) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    normalized = normalized && plain(part.value);
  }
  // Example: Sales.Orders gives sales.orders, which is already normalised; a part with a non-ASCII
  // byte or a space leaves the text to TableKey's constructor.
  if (normalized) return TableKey(TableKey::Normalized{std::move(text)});
  return TableKey(text);
}

TableKeySet statement_table_keys(const sqlkit::Statement& statement) {
  TableKeySet keys;
  if (const auto* query = statement.get_if<sqlkit::Query>()) {
    add_query_tables(keys, *query);
  } else if (const auto* insert = statement.get_if<sqlkit::Insert>()) {
    keys.insert(statement_table_key(insert->table));
    if (insert->source) add_query_tables(keys, *insert->source);
    add_with_tables(keys, insert->with);
  } else if (const auto* update = statement.get_if<sqlkit::Update>()) {
    add_table_with_joins(keys, update->table);
    for (const sqlkit::TableWithJoins& item : update->from) add_table_with_joins(keys, item);
    add_with_tables(keys, update->with);
  } else if (const auto* merge = statement.get_if<sqlkit::Merge>()) {
    add_all(keys, table_factor_source_tables(merge->target));
    add_all(keys, table_factor_source_tables(merge->source));
    add_with_tables(keys, merge->with);
  } else if (const auto* remove = statement.get_if<sqlkit::Delete>()) {
    add_all(keys, table_factor_source_tables(remove->table));
    for (const sqlkit::TableWithJoins& item : remove->using_) add_table_with_joins(keys, item);
    add_with_tables(keys, remove->with);
  }
  return keys;
}

std::optional<TableKey> statement_sink_key(const sqlkit::Statement& statement) {
  if (const auto* insert = statement.get_if<sqlkit::Insert>()) return statement_table_key(insert->table);
  // Only the UPDATE's first relation is the target; its joins are read, not written.
  if (const auto* update = statement.get_if<sqlkit::Update>()) return target_key(update->table.relation);
  if (const auto* merge = statement.get_if<sqlkit::Merge>()) return target_key(merge->target);
  // A DELETE, a query and any other statement give none.
  return std::nullopt;
}

absl::flat_hash_map<std::string, std::size_t> direct_source_occurrence_counts(const sqlkit::Select& select) {
  absl::flat_hash_map<std::string, std::size_t> counts;
  // Only FROM items count, so a self-join of t gives t a count of 2.
  for (const sqlkit::TableWithJoins& item : select.from) count_item(counts, item);
  return counts;
}

}  // namespace lumaret
