#pragma once

// Keywords known to the tokenizer. A word's keyword is found once, when it is tokenized; the parser
// compares enum values. Flags say where a keyword cannot stand for a name.

#include <cstdint>
#include <string_view>

namespace sqlkit::detail {

// R: reserved, never a bare identifier (column, table or function name, alias).
// A: never an alias written without AS (it starts a clause or continues the expression).
// -: an ordinary word that may be an identifier anywhere.
// A trailing underscore keeps a name clear of a macro (NULL_); it is not part of the keyword.
#define SQLKIT_KEYWORDS(X)                                                                                 \
    X(ABORT, -) X(ADD, -) X(ALL, R) X(ALTER, -) X(ALWAYS, -) X(ANALYZE, -) X(AND, R) X(ANTI, A) X(ANY, A)  \
    X(ARRAY, A) X(AS, R) X(ASC, R) X(ASOF, A) X(AT, A) X(ATTACH, -) X(BEGIN, -) X(BETWEEN, R) X(BOTH, -)   \
    X(BY, A) X(CALL, -) X(CASCADE, -) X(CASE, R) X(CAST, -) X(CHECK, R) X(CHECKPOINT, -) X(COLLATE, R)     \
    X(COLUMN, -) X(COMMENT, -) X(COMMIT, -) X(CONFLICT, -) X(CONSTRAINT, R) X(COPY, -) X(CREATE, R)        \
    X(CROSS, A) X(CUBE, -) X(CURRENT, -) X(CYCLE, -) X(DATABASE, -) X(DATE, -) X(DEALLOCATE, -)            \
    X(DEFAULT, R) X(DELETE, -) X(DESC, R) X(DESCRIBE, -) X(DETACH, -) X(DISTINCT, R) X(DO, R) X(DROP, -)   \
    X(ELSE, R) X(END, R) X(ESCAPE, R) X(EXCEPT, R) X(EXCLUDE, A) X(EXECUTE, -) X(EXISTS, R)                \
    X(EXPLAIN, -) X(EXPORT, -) X(EXTENSION, -) X(EXTRACT, -) X(FALSE, R) X(FETCH, R) X(FILTER, A)          \
    X(FINAL, A) X(FIRST, -) X(FOLLOWING, -) X(FOR, R) X(FOREIGN, R) X(FORMAT, A) X(FROM, R) X(FULL, A)      \
    X(FUNCTION, -) X(GENERATED, -) X(GLOB, A) X(GLOBAL, A) X(GRANT, R) X(GROUP, R) X(GROUPING, -)          \
    X(GROUPS, -) X(HAVING, R) X(IF, -) X(IGNORE, -) X(ILIKE, R) X(IMPORT, -) X(IN, R) X(INCLUDE, -)         \
    X(INDEX, -) X(INNER, A) X(INSERT, -) X(INSTALL, -) X(INTERSECT, R) X(INTERVAL, -) X(INTO, R) X(IS, R)  \
    X(ISNULL, R) X(JOIN, A) X(KEY, -) X(LAMBDA, -) X(LAST, -) X(LATERAL, R) X(LEADING, -) X(LEFT, A)       \
    X(LIKE, R) X(LIMIT, R) X(LOAD, -) X(LOCKED, -) X(MACRO, -) X(MAP, -) X(MATCH, A) X(MATCHED, -)         \
    X(MATCH_CONDITION, A) X(MATERIALIZED, -) X(MERGE, -) X(NAME, -) X(NATURAL, A) X(NEXT, -) X(NO, -)      \
    X(NOT, R) X(NOTHING, -) X(NOTNULL, R) X(NOWAIT, -) X(NULL_, R) X(NULLS, A) X(OF, -) X(OFFSET, R)         \
    X(ON, R) X(ONLY, -) X(OPTIMIZE, -) X(OR, R) X(ORDER, R) X(ORDINALITY, -) X(OTHERS, -) X(OUTER, A)       \
    X(OVER, A) X(OVERLAY, -) X(PARTITION, -) X(PERCENT, -) X(PIVOT, A) X(PLACING, R) X(POSITION, -)        \
    X(POSITIONAL, A) X(PRAGMA, -) X(PRECEDING, -) X(PREPARE, -) X(PREWHERE, A) X(PRIMARY, R)               \
    X(QUALIFY, R) X(RANGE, -) X(RECURSIVE, -) X(REFERENCES, R) X(REGEXP, A) X(RELEASE, -) X(RENAME, A)      \
    X(REPLACE, A) X(RESET, -) X(RESPECT, -) X(RESTRICT, -) X(RETURNING, R) X(REVOKE, -) X(RIGHT, A)        \
    X(RLIKE, A) X(ROLLBACK, -) X(ROLLUP, -) X(ROW, -) X(ROWS, -) X(SAFE_CAST, -) X(SAMPLE, A)              \
    X(SAVEPOINT, -) X(SCHEMA, -) X(SELECT, R) X(SEMI, A) X(SEQUENCE, -) X(SET, A) X(SETS, -)               \
    X(SETTINGS, A) X(SHARE, -) X(SHOW, -) X(SIMILAR, R) X(SKIP, -) X(SOME, R) X(SOURCE, -) X(STRUCT, -)    \
    X(SUBSTRING, -) X(SUMMARIZE, -) X(SYMMETRIC, -) X(SYSTEM, -) X(TABLE, R) X(TABLESAMPLE, A)             \
    X(TARGET, -) X(TEMP, -) X(TEMPORARY, -) X(THEN, R) X(TIES, -) X(TIME, -) X(TIMESTAMP, -) X(TO, A)      \
    X(TOTALS, -) X(TRAILING, -) X(TRANSACTION, -) X(TRIM, -) X(TRUE, R) X(TRUNCATE, -) X(TRY_CAST, -)     \
    X(TYPE, -) X(UNBOUNDED, -) X(UNION, R) X(UNIQUE, R) X(UNKNOWN, -) X(UNNEST, -) X(UNPIVOT, A)          \
    X(UPDATE, -) X(USE, -) X(USING, R) X(VACUUM, -) X(VALUES, -) X(VIEW, -) X(WHEN, R) X(WHERE, R)         \
    X(WINDOW, R) X(WITH, R) X(WITHIN, A) X(WITHOUT, -) X(XOR, A) X(ZONE, -)

enum class Kw : std::uint16_t {
    None = 0,
#define SQLKIT_KW_ENUM(name, flag) name,
    SQLKIT_KEYWORDS(SQLKIT_KW_ENUM)
#undef SQLKIT_KW_ENUM
        Count_
};

enum KwFlag : std::uint8_t { kKwPlain = 0, kKwNoAlias = 1, kKwReserved = 3 };

// The keyword a word spells (ASCII case-insensitive), or Kw::None.
Kw lookup_keyword(std::string_view word);

// Upper-case spelling of a keyword.
std::string_view keyword_text(Kw kw);

KwFlag keyword_flags(Kw kw);

inline bool is_reserved(Kw kw) { return (keyword_flags(kw) & 2) != 0; }
inline bool is_no_alias(Kw kw) { return (keyword_flags(kw) & 1) != 0; }

}  // namespace sqlkit::detail
