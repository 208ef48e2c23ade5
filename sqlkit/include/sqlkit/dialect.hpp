#pragma once

#include <cstdint>
#include <string_view>

namespace sqlkit {

enum class DialectKind : std::uint8_t { DuckDb, Postgres, Sqlite, ClickHouse, Generic };

// A dialect is a set of feature switches read by the tokenizer, the parser and the printer.
struct Dialect {
    DialectKind kind = DialectKind::DuckDb;

    // Tokenizer
    bool backtick_quotes = false;    // `ident`
    bool bracket_quotes = false;     // [ident] (SQLite); otherwise [ starts an array / subscript
    bool backslash_escapes = false;  // '\n' inside plain string literals (ClickHouse)
    bool escape_strings = true;      // E'...'
    bool dollar_quotes = true;       // $$...$$ and $tag$...$tag$
    bool nested_comments = true;     // /* /* */ */
    bool hash_comments = false;      // # comment (ClickHouse)
    bool dollar_params = true;       // $1, $name
    bool colon_params = false;       // :name
    bool at_params = false;          // @name
    bool unicode_spaces = true;      // treat Unicode blank characters as white space

    // Expressions
    bool concat_binds_tightest = false;  // || above * / (SQLite)
    bool double_colon_cast = true;       // e::type
    bool struct_literals = true;         // {'a': 1}, MAP {...}
    bool array_literals = true;          // [1, 2]
    bool lambda_keyword = true;          // LAMBDA x: x + 1
    bool int_division = true;            // a // b
    bool double_star_power = true;       // a ** b
    bool parametric_calls = false;       // f(p)(x) (ClickHouse)

    // Queries
    bool duckdb_extensions = true;      // FROM-first, * EXCLUDE/REPLACE/RENAME, GROUP BY ALL, ORDER BY ALL,
                                        // POSITIONAL/ASOF/SEMI/ANTI joins, BY NAME, PIVOT, QUALIFY
    bool clickhouse_extensions = false;  // ARRAY JOIN, GLOBAL/ANY/ALL joins, PREWHERE, FINAL, LIMIT BY,
                                         // SETTINGS, FORMAT, WITH TOTALS
    bool limit_comma = false;            // LIMIT offset, count

    static constexpr Dialect duckdb() { return Dialect{}; }

    static constexpr Dialect postgres() {
        Dialect d;
        d.kind = DialectKind::Postgres;
        d.struct_literals = false;
        d.lambda_keyword = false;
        d.int_division = false;
        d.double_star_power = false;
        d.duckdb_extensions = false;
        return d;
    }

    static constexpr Dialect sqlite() {
        Dialect d;
        d.kind = DialectKind::Sqlite;
        d.backtick_quotes = true;
        d.bracket_quotes = true;
        d.escape_strings = false;
        d.dollar_quotes = false;
        d.nested_comments = false;
        d.colon_params = true;
        d.at_params = true;
        d.concat_binds_tightest = true;
        d.double_colon_cast = false;
        d.struct_literals = false;
        d.array_literals = false;
        d.lambda_keyword = false;
        d.int_division = false;
        d.double_star_power = false;
        d.duckdb_extensions = false;
        d.limit_comma = true;
        return d;
    }

    static constexpr Dialect clickhouse() {
        Dialect d;
        d.kind = DialectKind::ClickHouse;
        d.backtick_quotes = true;
        d.backslash_escapes = true;
        d.escape_strings = false;
        d.dollar_quotes = false;
        d.nested_comments = false;
        d.hash_comments = true;
        d.dollar_params = false;
        d.struct_literals = false;
        d.lambda_keyword = false;
        d.int_division = false;
        d.double_star_power = false;
        d.parametric_calls = true;
        d.duckdb_extensions = false;
        d.clickhouse_extensions = true;
        d.limit_comma = true;
        return d;
    }

    // A permissive grammar for dialects without their own switches.
    static constexpr Dialect generic() {
        Dialect d;
        d.kind = DialectKind::Generic;
        d.backtick_quotes = true;
        d.colon_params = true;
        d.at_params = true;
        d.limit_comma = true;
        return d;
    }

    bool operator==(const Dialect&) const = default;
};

// "duckdb", "postgres", "sqlite", "clickhouse", "generic".
std::string_view dialect_name(DialectKind kind);

}  // namespace sqlkit
