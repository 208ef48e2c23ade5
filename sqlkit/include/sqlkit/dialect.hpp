#pragma once

#include <cstdint>
#include <string_view>

namespace sqlkit {

enum class DialectKind : std::uint8_t { DuckDb, Postgres, Sqlite, ClickHouse, Generic };

// A lexical rule on which the databases of a dialect differ, or which sqlkit cannot read the way the
// database does: `Refuse` makes the tokenizer fail where the text depends on it, rather than guess.
enum class LexRule : std::uint8_t { No, Yes, Refuse };

// How Unicode blank characters (no-break space, the U+2000 block, ...) outside quotes are read.
enum class UnicodeBlanks : std::uint8_t {
    WordChars,  // part of a word, as every other non-ASCII character (PostgreSQL)
    LeadingBom, // part of a word, but a byte-order mark (U+FEFF) where a token starts is a blank (SQLite)
    DuckDb,     // DuckDB's own list, turned into blanks by a scan of its own before the statement is lexed
    Refuse,     // a tokenizer error
};

// A dialect is a set of feature switches read by the tokenizer, the parser and the printer.
struct Dialect {
    DialectKind kind = DialectKind::DuckDb;

    // Tokenizer
    bool backtick_quotes = false;    // `ident`
    bool bracket_quotes = false;     // [ident] (SQLite); otherwise [ starts an array / subscript
    bool backslash_escapes = false;  // '\n' inside plain string literals and quoted identifiers (ClickHouse)
    bool escape_strings = true;      // E'...'
    bool national_strings = true;    // N'...'
    bool bit_strings = true;         // B'0101'
    LexRule unicode_strings = LexRule::Refuse;  // U&'...' (DuckDB cannot read them)
    bool string_continuation = true;  // 'a' <newline> 'b' is the one string 'ab'
    bool dollar_quotes = true;       // $$...$$ and $tag$...$tag$
    LexRule nested_comments = LexRule::Yes;       // /* /* */ */
    LexRule cr_ends_line_comment = LexRule::Yes;  // a -- comment ends at a carriage return too
    bool hash_comments = false;      // "# " or "#!" starts a comment (ClickHouse)
    bool double_slash_comments = false;  // // comment (ClickHouse)
    bool vertical_tab_blank = false;     // \v between tokens (ClickHouse); elsewhere an error
    UnicodeBlanks unicode_blanks = UnicodeBlanks::DuckDb;
    bool ascii_words = false;        // words are ASCII only; other characters outside quotes are errors
    bool operator_runs = true;       // operators are runs of operator characters, read as PostgreSQL does
    bool postfix_operators = true;   // a generic operator before NOT is read as a postfix operator (DuckDB)
    bool hash_operators = false;     // # #> #>> #- (PostgreSQL)
    bool hex_numbers = false;        // 0x1F
    bool binary_numbers = false;     // 0b101
    bool digit_separators = true;    // 1_000
    bool number_then_word = true;    // 123abc is 123 followed by the word abc; otherwise an error
    bool dollar_params = true;       // $1, $name
    bool colon_params = false;       // :name
    bool at_params = false;          // @name

    // Expressions
    bool concat_binds_tightest = false;  // || above * / (SQLite)
    bool double_colon_cast = true;       // e::type
    bool struct_literals = true;         // {'a': 1}, MAP {...}
    bool array_literals = true;          // [1, 2]
    bool lambda_keyword = true;          // LAMBDA x: x + 1
    bool int_division = true;            // a // b
    bool double_star_power = true;       // a ** b
    bool parametric_calls = false;       // f(p)(x) (ClickHouse)
    // IS, IN, LIKE, BETWEEN and the other keyword comparisons bind as = and <> do, and < <= > >= above
    // them (SQLite); otherwise = and < bind alike, IS below them and the keyword forms above.
    bool keyword_comparisons_bind_as_equality = false;
    // The right operand of IS [NOT] DISTINCT FROM runs to the end of the expression: a IS DISTINCT FROM
    // b AND c is a IS DISTINCT FROM (b AND c) (DataFusion). Refuse: the databases of the dialect differ.
    LexRule distinct_from_takes_rest = LexRule::No;

    // Queries
    bool duckdb_extensions = true;      // FROM-first, * EXCLUDE/REPLACE/RENAME, GROUP BY ALL, ORDER BY ALL,
                                        // POSITIONAL/ASOF/SEMI/ANTI joins, BY NAME, PIVOT, QUALIFY
    bool clickhouse_extensions = false;  // ARRAY JOIN, GLOBAL/ANY/ALL joins, PREWHERE, FINAL, LIMIT BY,
                                         // SETTINGS, FORMAT, WITH TOTALS
    bool limit_comma = false;            // LIMIT offset, count
    bool string_aliases = true;          // AS 'name' (DuckDB, SQLite)

    static constexpr Dialect duckdb() { return Dialect{}; }

    static constexpr Dialect postgres() {
        Dialect d;
        d.kind = DialectKind::Postgres;
        d.unicode_strings = LexRule::Yes;
        d.unicode_blanks = UnicodeBlanks::WordChars;
        d.postfix_operators = false;
        d.hash_operators = true;
        d.digit_separators = false;  // from PostgreSQL 16 on; 15 reads 1_000 as an error
        d.number_then_word = false;
        d.struct_literals = false;
        d.lambda_keyword = false;
        d.int_division = false;
        d.double_star_power = false;
        d.duckdb_extensions = false;
        d.string_aliases = false;
        return d;
    }

    static constexpr Dialect sqlite() {
        Dialect d;
        d.kind = DialectKind::Sqlite;
        d.backtick_quotes = true;
        d.bracket_quotes = true;
        d.escape_strings = false;
        d.national_strings = false;
        d.bit_strings = false;
        d.unicode_strings = LexRule::No;
        d.string_continuation = false;
        d.dollar_quotes = false;
        d.nested_comments = LexRule::No;
        d.cr_ends_line_comment = LexRule::No;
        d.unicode_blanks = UnicodeBlanks::LeadingBom;
        d.operator_runs = false;
        d.postfix_operators = false;
        d.hex_numbers = true;
        d.digit_separators = false;
        d.number_then_word = false;
        d.colon_params = true;
        d.at_params = true;
        d.concat_binds_tightest = true;
        d.keyword_comparisons_bind_as_equality = true;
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
        d.national_strings = false;
        d.unicode_strings = LexRule::No;
        d.string_continuation = false;
        d.dollar_quotes = false;
        d.nested_comments = LexRule::Refuse;  // nested in recent releases only
        d.cr_ends_line_comment = LexRule::No;
        d.hash_comments = true;
        d.double_slash_comments = true;
        d.vertical_tab_blank = true;
        d.unicode_blanks = UnicodeBlanks::Refuse;
        d.ascii_words = true;
        d.operator_runs = false;
        d.postfix_operators = false;
        d.hex_numbers = true;
        d.binary_numbers = true;
        d.digit_separators = false;
        d.number_then_word = false;
        d.dollar_params = false;
        d.struct_literals = false;
        d.lambda_keyword = false;
        d.int_division = false;
        d.double_star_power = false;
        d.parametric_calls = true;
        d.duckdb_extensions = false;
        d.clickhouse_extensions = true;
        d.limit_comma = true;
        d.string_aliases = false;
        return d;
    }

    // A permissive grammar for dialects without their own switches.
    static constexpr Dialect generic() {
        Dialect d;
        d.kind = DialectKind::Generic;
        d.backtick_quotes = true;
        d.escape_strings = false;  // E'..' and $$..$$ read otherwise in other databases
        d.dollar_quotes = false;
        d.string_continuation = false;
        d.nested_comments = LexRule::Refuse;
        d.cr_ends_line_comment = LexRule::Refuse;
        d.unicode_blanks = UnicodeBlanks::Refuse;
        d.operator_runs = false;
        d.postfix_operators = false;
        d.digit_separators = false;
        d.number_then_word = false;
        d.colon_params = true;
        d.at_params = true;
        d.limit_comma = true;
        d.string_aliases = false;
        d.distinct_from_takes_rest = LexRule::Refuse;
        return d;
    }

    // DataFusion: the generic grammar, with its own reading of IS DISTINCT FROM.
    static constexpr Dialect datafusion() {
        Dialect d = generic();
        d.distinct_from_takes_rest = LexRule::Yes;
        return d;
    }

    bool operator==(const Dialect&) const = default;
};

// "duckdb", "postgres", "sqlite", "clickhouse", "generic".
std::string_view dialect_name(DialectKind kind);

}  // namespace sqlkit
