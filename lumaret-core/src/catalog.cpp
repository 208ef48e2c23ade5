/*
 * Reads a catalog record from JSON into a CatalogSnapshot and builds from it a TableCatalog of
 * tables, columns, types, row counts, unique columns and a schema search path, all keyed by
 * normalize_key. Each read function lists its field names and hands a field's value to a switch by
 * its index in that list; the text entry point parses the tree first and maps record errors back
 * onto the text. For dialects whose names keep case, from_snapshot re-spells table and column
 * names as PostgreSQL SQL writes them, and names_told_apart_by_case reports the first two names
 * that share a key yet denote different names. The lookups normalise their arguments and give null
 * or empty for a table that is not recorded.
 */
#include "catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "identifiers.hpp"
#include "sql/builders.hpp"
#include "sql/dialect.hpp"
#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret {

// ---------------------------------------------------------------------------------------------------------
// Reading the record

JsonRead<AggregateFunctionSnapshot> read_aggregate_function_snapshot(const JsonNode& node) {
  // The case numbers follow the order of FIELDS, and default takes the last one, source;
  // reordering the list means reordering the cases.
  static constexpr JsonField FIELDS[] = {
      {"name", true}, {"schema"}, {"aliases"}, {"classification"}, {"source"}};
  AggregateFunctionSnapshot out;
  auto read = read_json_record(node, "AggregateFunctionSnapshot", FIELDS,
                               [&](std::size_t field, const JsonNode& value) -> JsonRead<void> {
                                 switch (field) {
                                   case 0: return json_assign(out.name, read_json_string(value));
                                   case 1: return json_assign(out.schema, read_json_optional_string(value));
                                   case 2: return json_assign(out.aliases, read_json_list(value, read_json_string));
                                   case 3: return json_assign(out.classification, read_json_optional_string(value));
                                   default: return json_assign(out.source, read_json_optional_string(value));
                                 }
                               });
  // Any error from the record read is returned as it came, and no partial snapshot comes back.
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

JsonRead<CatalogTableInfo> read_catalog_table_info(const JsonNode& node) {
  static constexpr JsonField FIELDS[] = {{"columns", true}, {"types"}, {"row_count"}};
  CatalogTableInfo out;
  auto read = read_json_record(node, "CatalogTableInfo", FIELDS,
                               [&](std::size_t field, const JsonNode& value) -> JsonRead<void> {
                                 switch (field) {
                                   case 0: return json_assign(out.columns, read_json_list(value, read_json_string));
                                   case 1: return json_assign(out.types, read_json_entries(value, read_json_string));
                                   default: return json_assign(out.row_count, read_json_optional_u64(value));
                                 }
                               });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

JsonRead<CatalogSnapshot> read_catalog_snapshot(const JsonNode& node) {
  static constexpr JsonField FIELDS[] = {{"dialect"}, {"default_schema"},     {"search_path"},
                                         {"tables"},  {"unique_columns"}, {"aggregate_functions"}};
  CatalogSnapshot out;
  auto read = read_json_record(
      node, "CatalogSnapshot", FIELDS, [&](std::size_t field, const JsonNode& value) -> JsonRead<void> {
        switch (field) {
          case 0: return json_assign(out.dialect, read_json_optional_string(value));
          case 1: return json_assign(out.default_schema, read_json_optional_string(value));
          case 2: return json_assign(out.search_path, read_json_list(value, read_json_string));
          case 3: return json_assign(out.tables, read_json_entries(value, read_catalog_table_info));
          case 4: return json_assign(out.unique_columns, read_json_list(value, read_json_string_pair));
          default: return json_assign(out.aggregate_functions, read_json_list(value, read_aggregate_function_snapshot));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<CatalogSnapshot, JsonReadError> read_catalog_snapshot(std::string_view text) {
  // A text that is not JSON fails with the tree reader's error; a tree that is not a valid record
  // has its error mapped onto the text by json_error_at.
  auto tree = read_json_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto snapshot = read_catalog_snapshot(*tree);
  if (!snapshot) return std::unexpected(json_error_at(text, snapshot.error()));
  return std::move(*snapshot);
}

// ---------------------------------------------------------------------------------------------------------
// The catalog

namespace {

// A name of a PostgreSQL record as SQL writes it: bare when PostgreSQL reads it bare as itself, else
// double-quoted (part by part at the dots of a table name).
std::string postgres_spelling(std::string_view name, bool dotted) {
  // Each part is trimmed, then kept as written if it is already quoted or if bare PostgreSQL would
  // read it as itself (plain, no uppercase letter, not reserved); otherwise it is quoted with
  // inner quotes doubled. With dotted, Public.orders becomes "Public".orders.
  std::string out;
  while (true) {
    std::size_t dot = dotted ? name.find('.') : std::string_view::npos;
    std::string_view part = trim_unicode(name.substr(0, dot));
    const bool lower = std::ranges::none_of(part, [](char c) { return c >= 'A' && c <= 'Z'; });
    if (sql::is_quoted_identifier(part) || (lower && sql::is_plain_identifier(part) && !sql::is_reserved_word(part))) {
      out += part;
    } else {
      out += '"';
      for (char c : part) out.append(c == '"' ? 2 : 1, c);
      out += '"';
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    name.remove_prefix(dot + 1);
  }
}

// Whether the record is of a database that tells names apart by case (any but DuckDB and SQLite): its names
// are the names the database holds, written as `postgres_spelling` writes them.
bool keeps_case(const CatalogSnapshot& snapshot) {
  // A missing or unrecognised dialect, or one whose names are case-insensitive, counts as not
  // keeping case.
  auto dialect = snapshot.dialect ? SqlDialect::from_str(*snapshot.dialect) : std::nullopt;
  return dialect && dialect->name_case() != SqlDialect::NameCase::Insensitive;
}

// The name a record's name denotes in such a database, part by part: a quoted part without its quotes, any
// other part as it is.
std::string denoted_name(std::string_view name, bool dotted) {
  // "Public".Orders denotes Public.Orders; without dotted, the whole name is one part.
  std::string out;
  while (true) {
    std::size_t dot = dotted ? name.find('.') : std::string_view::npos;
    out += sql::written_ident(trim_unicode(name.substr(0, dot))).value;
    if (dot == std::string_view::npos) return out;
    out += '.';
    name.remove_prefix(dot + 1);
  }
}

// The first two of `names` that have one key but denote different names.
std::optional<std::pair<std::string, std::string>> first_case_pair(const std::vector<std::string_view>& names,
                                                                   bool dotted) {
  // The first name seen keeps each key, and a later name under that key whose denoted form differs
  // ends the search: with Orders first and "ORDERS" later under one key, Orders and ORDERS differ,
  // so (Orders, "ORDERS") is returned.
  absl::flat_hash_map<std::string, std::pair<std::string_view, std::string>> seen;
  for (std::string_view name : names) {
    std::string denoted = denoted_name(name, dotted);
    auto [it, fresh] = seen.try_emplace(normalize_key(name), name, denoted);
    if (!fresh && it->second.second != denoted)
      return std::pair{std::string(it->second.first), std::string(name)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> names_told_apart_by_case(const CatalogSnapshot& snapshot) {
  // Columns are compared within each table first, and the first clash comes back as
  // table-qualified names; the table names are compared only when no table has one.
  if (!keeps_case(snapshot)) return std::nullopt;
  std::vector<std::string_view> tables;
  for (const auto& [name, info] : snapshot.tables) {
    tables.push_back(name);
    std::vector<std::string_view> columns(info.columns.begin(), info.columns.end());
    if (auto pair = first_case_pair(columns, false))
      return std::pair{fmt::format("{}.{}", name, pair->first), fmt::format("{}.{}", name, pair->second)};
  }
  return first_case_pair(tables, true);
}

TableCatalog TableCatalog::from_snapshot(CatalogSnapshot snapshot) {
  TableCatalog catalog;
  // The snapshot is taken by value so that its strings can be moved into the catalog.
  const bool spelled = keeps_case(snapshot);
  for (auto& [name, info] : snapshot.tables) {
    // For case-keeping dialects the table and column names are re-spelled before they are stored,
    // so table_name and column_name return those spellings; other dialects keep the trimmed table
    // name and the columns as given.
    std::string written = spelled ? postgres_spelling(name, true) : std::string(trim_unicode(name));
    if (spelled)
      for (std::string& column : info.columns) column = postgres_spelling(column, false);
    // A later table whose name gives the same key replaces the earlier one whole.
    Table& table = catalog.tables_[normalize_key(name)] =
        Table{std::move(written), std::move(info.columns), info.row_count, {}, {}};
    for (auto& [column, type] : info.types) table.types.insert_or_assign(normalize_key(column), std::move(type));
    // column_keys is built from the stored, possibly re-spelled, column names.
    for (const std::string& column : table.columns) table.column_keys.insert(normalize_key(column));
  }
  for (const auto& [table, column] : snapshot.unique_columns)
    catalog.unique_[normalize_key(table)].push_back(normalize_key(column));
  // Sorted and deduplicated so that is_unique_column can binary-search; a column listed twice is
  // stored once.
  for (auto& [table, columns] : catalog.unique_) {
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  }
  for (const std::string& schema : snapshot.search_path) catalog.schema_path_.push_back(normalize_key(schema));
  // The default schema is used only when search_path is empty.
  if (catalog.schema_path_.empty() && snapshot.default_schema)
    catalog.schema_path_.push_back(normalize_key(*snapshot.default_schema));
  catalog.schemas_.insert(catalog.schema_path_.begin(), catalog.schema_path_.end());
  // Every schema on the path and the part before the last dot of every table key become known
  // schemas, for resolve_table's check.
  for (const auto& [key, table] : catalog.tables_)
    if (std::size_t dot = key.rfind('.'); dot != std::string::npos) catalog.schemas_.insert(key.substr(0, dot));
  catalog.loaded_ = true;
  return catalog;
}

std::optional<std::string> TableCatalog::resolve_table(std::string_view key, bool schema_may_be_database) const {
  // With no schema path nothing resolves, qualified names included.
  if (schema_path_.empty()) return std::nullopt;
  std::string name = normalize_key(key);
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) {
    // A table the record names without a schema lies in the schema of a one-schema path; with more
    // schemas its place is not known.
    if (tables_.contains(name)) {
      if (schema_path_.size() == 1) return schema_path_.front() + "." + name;
      return std::nullopt;
    }
    // Otherwise each path schema is tried in order: with the path public, sales and only
    // sales.orders recorded, orders resolves to sales.orders.
    for (const std::string& schema : schema_path_)
      if (std::string qualified = schema + "." + name; tables_.contains(qualified)) return qualified;
    return std::nullopt;
  }
  // Names with two or more dots do not resolve; a one-dot name comes back without a check that the
  // table is recorded, but with schema_may_be_database set its first part must be a known schema.
  if (name.find('.', dot + 1) != std::string::npos) return std::nullopt;
  if (schema_may_be_database && !schemas_.contains(name.substr(0, dot))) return std::nullopt;
  return name;
}

const std::vector<std::string>* TableCatalog::columns(std::string_view table) const {
  auto it = tables_.find(normalize_key(table));
  return it == tables_.end() ? nullptr : &it->second.columns;
}

const absl::flat_hash_set<std::string>* TableCatalog::column_keys(std::string_view table) const {
  auto it = tables_.find(normalize_key(table));
  return it == tables_.end() ? nullptr : &it->second.column_keys;
}

std::optional<std::string> TableCatalog::table_name(std::string_view table) const {
  auto it = tables_.find(normalize_key(table));
  if (it == tables_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<std::string> TableCatalog::column_name(std::string_view table, std::string_view column) const {
  auto it = tables_.find(normalize_key(table));
  if (it == tables_.end()) return std::nullopt;
  const std::string key = normalize_key(column);
  // A linear scan comparing keys, returning the stored spelling of the first match, which for
  // case-keeping dialects is the re-spelled one.
  auto found = std::ranges::find_if(it->second.columns, [&](const std::string& c) { return normalize_key(c) == key; });
  if (found == it->second.columns.end()) return std::nullopt;
  return *found;
}

std::optional<std::string> TableCatalog::column_type(std::string_view table, std::string_view column) const {
  auto it = tables_.find(normalize_key(table));
  if (it == tables_.end()) return std::nullopt;
  auto type = it->second.types.find(normalize_key(column));
  // Types are keyed by normalised column, so of two types in the record for the same column key,
  // the later one was kept.
  return type == it->second.types.end() ? std::nullopt : std::optional<std::string>(type->second);
}

std::optional<std::uint64_t> TableCatalog::table_row_count(std::string_view table) const {
  auto it = tables_.find(normalize_key(table));
  // Empty for an unrecorded table, and also when the record gave no row count.
  return it == tables_.end() ? std::nullopt : it->second.row_count;
}

bool TableCatalog::is_unique_column(std::string_view table, std::string_view column) const {
  auto it = unique_.find(normalize_key(table));
  // Relies on the sorted lists built in from_snapshot.
  return it != unique_.end() && std::binary_search(it->second.begin(), it->second.end(), normalize_key(column));
}

std::vector<std::string> TableCatalog::unique_column_names(std::string_view table) const {
  auto it = unique_.find(normalize_key(table));
  // A copy of the sorted, deduplicated keys rather than the record's spellings; empty for a table
  // with none.
  return it == unique_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace lumaret
