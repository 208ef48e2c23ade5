#include "rewriter/table_functions.hpp"

#include <algorithm>
#include <span>

#include "text.hpp"

namespace lumaret::rewriter {

namespace {

struct Entry {
  std::string_view name;  // lower case
  FunctionReadKind kind;
};

constexpr FunctionReadKind NOTHING{FunctionReads::Nothing, 0};
constexpr FunctionReadKind NAMED{FunctionReads::NamedTables, 0};
constexpr FunctionReadKind ANY{FunctionReads::AnyTable, 0};
constexpr FunctionReadKind sql_text(std::uint8_t arguments) { return {FunctionReads::SqlText, arguments}; }
constexpr FunctionReadKind named(std::uint8_t arguments) { return {FunctionReads::NamedTables, arguments}; }

// DuckDB functions that this list does not name are read as table macros might be: each argument must be a
// literal or a name, and none may name a policy table. That serves the catalog functions (duckdb_tables(),
// duckdb_columns(), ...), which take no table name, and keeps a user's macro over query_table from reading
// a policy table by a name given to it.
constexpr Entry DUCKDB[] = {
    // Generators and file readers.
    {"range", NOTHING}, {"generate_series", NOTHING}, {"unnest", NOTHING}, {"repeat", NOTHING},
    {"repeat_row", NOTHING}, {"glob", NOTHING}, {"json_each", NOTHING}, {"json_tree", NOTHING},
    {"read_csv", NOTHING}, {"read_csv_auto", NOTHING}, {"sniff_csv", NOTHING}, {"read_parquet", NOTHING},
    {"parquet_scan", NOTHING}, {"parquet_metadata", NOTHING}, {"parquet_schema", NOTHING},
    {"parquet_file_metadata", NOTHING}, {"parquet_kv_metadata", NOTHING}, {"parquet_bloom_probe", NOTHING},
    {"read_json", NOTHING}, {"read_json_auto", NOTHING}, {"read_json_objects", NOTHING},
    {"read_json_objects_auto", NOTHING}, {"read_ndjson", NOTHING}, {"read_ndjson_auto", NOTHING},
    {"read_ndjson_objects", NOTHING}, {"read_text", NOTHING}, {"read_blob", NOTHING}, {"read_xlsx", NOTHING},
    {"iceberg_scan", NOTHING}, {"delta_scan", NOTHING},
    // Its argument is a subquery, rewritten like every other subquery.
    {"summary", NOTHING},
    // Column names and types of the named table: the catalog, not its rows.
    {"pragma_table_info", NOTHING}, {"pragma_show", NOTHING},
    // Rows, or values taken from them (storage statistics hold each segment's minimum and maximum).
    {"query_table", NAMED}, {"pragma_storage_info", NAMED}, {"duckdb_table_sample", NAMED},
    {"histogram", NAMED}, {"histogram_values", NAMED},
    {"query", sql_text(1)},
    {"json_execute_serialized_sql", ANY}, {"postgres_query", ANY}, {"postgres_execute", ANY},
    {"mysql_query", ANY}, {"mysql_execute", ANY}, {"sqlite_query", ANY},
};

constexpr Entry POSTGRES[] = {
    {"query_to_xml", sql_text(1)}, {"query_to_xmlschema", sql_text(1)}, {"query_to_xml_and_xmlschema", sql_text(1)},
    {"ts_stat", sql_text(1)}, {"crosstab", sql_text(3)}, {"crosstab2", sql_text(1)}, {"crosstab3", sql_text(1)},
    {"crosstab4", sql_text(1)},
    {"table_to_xml", NAMED}, {"table_to_xmlschema", NAMED}, {"table_to_xml_and_xmlschema", NAMED},
    {"connectby", NAMED}, {"xpath_table", NAMED},
    {"cursor_to_xml", ANY}, {"cursor_to_xmlschema", ANY}, {"schema_to_xml", ANY}, {"schema_to_xmlschema", ANY},
    {"schema_to_xml_and_xmlschema", ANY}, {"database_to_xml", ANY}, {"database_to_xmlschema", ANY},
    {"database_to_xml_and_xmlschema", ANY}, {"dblink", ANY}, {"dblink_exec", ANY}, {"dblink_open", ANY},
    {"dblink_send_query", ANY},
};

constexpr Entry CLICKHOUSE[] = {
    {"remote", NAMED}, {"remotesecure", NAMED}, {"cluster", NAMED}, {"clusterallreplicas", NAMED},
    {"loop", NAMED}, {"merge", ANY},
    // Scalar: the value of a key in a table of the Join engine, named by the first argument.
    {"joinget", named(1)}, {"joingetornull", named(1)},
};

std::span<const Entry> entries(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::DuckDb: return DUCKDB;
    case SqlDialect::Postgres: return POSTGRES;
    case SqlDialect::ClickHouse: return CLICKHOUSE;
    default: return {};
  }
}

constexpr std::string_view POSTGRES_DATA_RELATIONS[] = {"pg_stats", "pg_statistic", "pg_stats_ext",
                                                       "pg_stats_ext_exprs", "pg_statistic_ext_data"};
constexpr std::string_view SQLITE_DATA_RELATIONS[] = {"sqlite_dbpage", "sqlite_stat3", "sqlite_stat4"};

}  // namespace

FunctionReadKind function_reads(SqlDialect dialect, std::string_view name, bool in_from) {
  // DuckDB reads tables through table functions only: no scalar function of its reads one.
  if (!in_from && dialect == SqlDialect::DuckDb) return NOTHING;
  for (const Entry& entry : entries(dialect))
    if (ascii_iequals(entry.name, name)) return entry.kind;
  return in_from && dialect == SqlDialect::DuckDb ? NAMED : NOTHING;
}

bool relation_exposes_table_data(SqlDialect dialect, std::string_view name) {
  std::string lower = ascii_lower(name);
  auto listed = [&](std::span<const std::string_view> names) { return std::ranges::find(names, lower) != names.end(); };
  switch (dialect) {
    case SqlDialect::Postgres: return listed(POSTGRES_DATA_RELATIONS);
    case SqlDialect::Sqlite: return listed(SQLITE_DATA_RELATIONS);
    default: return false;
  }
}

}  // namespace lumaret::rewriter
