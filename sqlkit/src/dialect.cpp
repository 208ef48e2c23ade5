/*
 * Gives each DialectKind its lower-case name; a value matching no enumerator falls out of the
 * switch and gets "generic".
 */
#include "sqlkit/dialect.hpp"

namespace sqlkit {

std::string_view dialect_name(DialectKind kind) {
    switch (kind) {
        case DialectKind::DuckDb: return "duckdb";
        case DialectKind::Postgres: return "postgres";
        case DialectKind::Sqlite: return "sqlite";
        case DialectKind::ClickHouse: return "clickhouse";
        case DialectKind::Generic: return "generic";
    }
    return "generic";
}

}  // namespace sqlkit
