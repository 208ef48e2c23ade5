// The engine's knowledge of the database: tables, their columns, unique columns and row counts, built from
// the catalog record that the host sends as JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "json_read.hpp"

namespace lumaret {

// One aggregate function that the database declares (an element of "aggregate_functions"). Its class and
// source texts are interpreted when it is merged into an aggregate registry.
struct AggregateFunctionSnapshot {
  std::string name;
  std::optional<std::string> schema;
  std::vector<std::string> aliases;
  std::optional<std::string> classification;
  std::optional<std::string> source;

  bool operator==(const AggregateFunctionSnapshot&) const = default;
};

// One table of the catalog record.
struct CatalogTableInfo {
  std::vector<std::string> columns;
  // Column name to type text, in text order, a name given twice keeping its last value.
  std::vector<std::pair<std::string, std::string>> types;
  std::optional<std::uint64_t> row_count;

  bool operator==(const CatalogTableInfo&) const = default;
};

// The catalog record. The engine takes the dialect and the aggregates itself; `TableCatalog` is built from
// the tables, the unique columns, the default schema and the search path.
struct CatalogSnapshot {
  std::optional<std::string> dialect;
  std::optional<std::string> default_schema;
  std::vector<std::string> search_path;
  // Table name as written to its record, in text order; a name given twice keeps its last record, at the
  // place of its last occurrence.
  std::vector<std::pair<std::string, CatalogTableInfo>> tables;
  // Pairs of table name and column name, as written.
  std::vector<std::pair<std::string, std::string>> unique_columns;
  std::vector<AggregateFunctionSnapshot> aggregate_functions;

  bool operator==(const CatalogSnapshot&) const = default;
};

// Reads the catalog record from JSON text: one object (or an array of the field values in field order)
// and nothing but white space after it. The error's `to_string` is the reader's message with its line and
// column, for example "missing field `columns` at line 1 column 26".
std::expected<CatalogSnapshot, JsonReadError> read_catalog_snapshot(std::string_view text);

// The record readers, over an already read tree. `read_aggregate_function_snapshot` is the one JSON reader
// of an aggregate declaration (an element of "aggregate_functions").
JsonRead<CatalogSnapshot> read_catalog_snapshot(const JsonNode& node);
JsonRead<CatalogTableInfo> read_catalog_table_info(const JsonNode& node);
JsonRead<AggregateFunctionSnapshot> read_aggregate_function_snapshot(const JsonNode& node);

// Two names of the record that the engine's keys take for one (tables, or columns of one table: `x` and `"X"`,
// `Orders` and `orders`) while the record's database tells them apart by case; none when there are none or
// the database ignores case (DuckDB, SQLite). The engine refuses such a record.
std::optional<std::pair<std::string, std::string>> names_told_apart_by_case(const CatalogSnapshot& snapshot);

// The engine's catalog. Table names are looked up by their normalised key (trimmed, one pair of double
// quotes removed and ASCII lower-cased, dot by dot); a schema-qualified name and a bare one are different
// tables. A plain value: the default is empty and not loaded.
class TableCatalog {
 public:
  TableCatalog() = default;

  // The catalog of a record's tables and unique columns, loaded. When two table names reduce to the same
  // key, the later record replaces the earlier one whole.
  static TableCatalog from_snapshot(CatalogSnapshot snapshot);

  // False only for the engine's initial catalog, before any record was applied.
  bool loaded() const { return loaded_; }

  // The table's column names as SQL writes them, in the record's order; null when the table is not known. A
  // table listed with no columns is known. A record of a database that tells names apart by case (any but
  // DuckDB and SQLite) lists the names the database holds, which PostgreSQL and DataFusion fold to lower case
  // when they are written bare: a name with an upper-case letter (or any other name that is no plain
  // lower-case identifier) is written double-quoted there; a name the record writes double-quoted, and every
  // name of DuckDB and SQLite, is kept as the record wrote it.
  const std::vector<std::string>* columns(std::string_view table) const;
  // The normalised keys of the table's columns, worked out when the catalog was loaded; null when the
  // table is not known.
  const absl::flat_hash_set<std::string>* column_keys(std::string_view table) const;
  // The table's name as SQL writes it (as `columns` writes a column name); none when the table is not known.
  std::optional<std::string> table_name(std::string_view table) const;
  // The name of the table's column (compared by normalised key) as `columns` writes it; none when the table
  // or the column is not known.
  std::optional<std::string> column_name(std::string_view table, std::string_view column) const;
  std::optional<std::uint64_t> table_row_count(std::string_view table) const;
  // Whether the record declares the column (compared by normalised key) unique in the table.
  bool is_unique_column(std::string_view table, std::string_view column) const;
  // The normalised names of the table's unique columns, ascending by bytes, each once.
  std::vector<std::string> unique_column_names(std::string_view table) const;
  // The type text the record gives the column (compared by normalised key) of a known table; none when it
  // gives none.
  std::optional<std::string> column_type(std::string_view table, std::string_view column) const;

  // The table that a name denotes, as the normalised "schema.table", when the record settles it: a bare
  // name is looked up along the search path (the default schema when the record gives no search path)
  // among the record's tables, a table that the record lists without a schema lying in the one schema of
  // a one-schema path; a name with a known schema is that table. None for a name the record does not
  // settle: any name when the record gives neither search path nor default schema, a bare name found in
  // no schema of the path (or listed without a schema while the path has several), a name of three parts,
  // and, where `schema_may_be_database` (DuckDB, where a.t may be table t of database a), a two-part name
  // whose schema the record does not know.
  std::optional<std::string> resolve_table(std::string_view key, bool schema_may_be_database) const;

  bool operator==(const TableCatalog&) const = default;

 private:
  struct Table {
    std::string name;
    std::vector<std::string> columns;
    std::optional<std::uint64_t> row_count;
    // Normalised column name to its type text.
    absl::flat_hash_map<std::string, std::string> types;
    // The normalised keys of `columns`.
    absl::flat_hash_set<std::string> column_keys;
    bool operator==(const Table&) const = default;
  };

  absl::flat_hash_map<std::string, Table> tables_;
  // Table key to its unique column keys, sorted and distinct. A table here need not be known.
  absl::flat_hash_map<std::string, std::vector<std::string>> unique_;
  // Normalised: the search path (or else the default schema), and every schema that it or a table name
  // of the record names.
  std::vector<std::string> schema_path_;
  absl::flat_hash_set<std::string> schemas_;
  bool loaded_ = false;
};

}  // namespace lumaret
