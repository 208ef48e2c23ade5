// Corpus statements with tokens deleted, duplicated or swapped at random (fixed seed): each one parses or
// fails with a parse error, never crashes or hangs; what parses still prints back to the same tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "../tools/corpus_reader.hpp"
#include "corpus_required.hpp"
#include "test_support.hpp"

namespace sqlkit {
namespace {

// Rough pieces of SQL text: runs of word characters, runs of blanks, and single other characters.
std::vector<std::string> pieces(std::string_view sql) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // Bytes with the high bit set count as word characters, so a multi-byte UTF-8 sequence stays
    // inside one piece.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); };
    while (i < sql.size()) {
        // Starting j at i + 1 makes every other character, such as a quote or comma, a piece of
        // its own. For example, "a_1 = b" gives the pieces "a_1", " ", "=", " ", "b".
        std::size_t j = i + 1;
        if (word(sql[i])) {
            while (j < sql.size() && word(sql[j])) ++j;
        } else if (std::isspace(static_cast<unsigned char>(sql[i]))) {
            while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
        }
        out.emplace_back(sql.substr(i, j - i));
        i = j;
    }
    return out;
}

// Works on its own copy of the pieces, so every variant starts from the unmutated statement. It
// makes 1 to 3 edits and stops once one piece is left: delete piece a, insert a copy of piece b
// before a, or swap a and b.
std::string mutate(std::vector<std::string> p, std::mt19937& rng) {
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && p.size() > 1; ++e) {
        std::size_t a = rng() % p.size();
        std::size_t b = rng() % p.size();
        switch (rng() % 3) {
            case 0: p.erase(p.begin() + static_cast<std::ptrdiff_t>(a)); break;
            case 1: p.insert(p.begin() + static_cast<std::ptrdiff_t>(a), p[b]); break;
            default: std::swap(p[a], p[b]); break;
        }
    }
    std::string out;
    for (const std::string& s : p) out += s;
    return out;
}

TEST(Robustness, MutatedCorpusStatementsParseOrFailCleanly) {
    std::filesystem::path root = QUENMARK_CORPUS_DIR;
    SKIP_OR_FAIL_WITHOUT_CORPUS(root);
    // A fixed seed repeats the same mutations on every run, given the same corpus order and the
    // same order of rng() calls.
    std::mt19937 rng(20240611);
    const Dialect dialects[] = {Dialect::duckdb(), Dialect::postgres(), Dialect::sqlite(), Dialect::clickhouse(),
                                Dialect::generic()};
    std::size_t parsed = 0;
    std::size_t failed = 0;
    for (const corpus::Set& set : corpus::load(root)) {
        if (set.name == "sqlglot-tpcds") continue;  // the same queries as tpcds
        for (const corpus::Case& c : set.cases) {
            std::vector<std::string> p = pieces(c.sql);
            // Six variants per case, each checked in a dialect drawn from the same generator.
            for (int variant = 0; variant < 6; ++variant) {
                std::string sql = mutate(p, rng);
                const Dialect& dialect = dialects[rng() % std::size(dialects)];
                // false means a text that is no statement is never retried as an expression.
                corpus::Check result = corpus::check(sql, dialect, false);
                // A round-trip failure is reported here and then counted as parsed, since every
                // outcome other than ParseFailed goes to the else branch.
                if (result.outcome == corpus::Outcome::RoundTripFailed) {
                    ADD_FAILURE() << dialect_name(dialect.kind) << " " << c.origin << ": " << result.detail
                                  << "\n  sql: " << sql;
                }
                if (result.outcome == corpus::Outcome::ParseFailed) {
                    // Any failure detail other than these two forms fails the expectation.
                    EXPECT_TRUE(result.detail.starts_with("sql parser error: ") || result.detail == "no statement")
                        << result.detail;
                    ++failed;
                } else {
                    ++parsed;
                }
            }
        }
    }
    // Both counters must be non-zero, so that the mutations reach both the parsing path and the
    // error path.
    EXPECT_GT(parsed, 0u);
    EXPECT_GT(failed, 0u);
}

// Example: nested("f(", "1", ")", 2) gives "f(f(1))".
std::string nested(std::string_view open, std::string_view inner, std::string_view close, std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

// On a small stack, deep nesting stops with a parse error; what parses prints, copies, compares and is
// destroyed without running out of stack.
TEST(Robustness, DeepNestingOnASmallStack) {
    // 256 << 10 is 262144 bytes, a 256 KiB stack for the parser and for the copy, compare and
    // destroy steps.
    testing::run_on_stack(std::size_t{256} << 10, [] {
        for (std::size_t depth : {5, 20, 60, 250}) {
            // Example for the WITH text at depth 2: "WITH c AS (WITH c AS (SELECT 1) SELECT * FROM
            // c) SELECT * FROM c".
            const std::string texts[] = {
                "SELECT " + nested("(SELECT ", "1", ")", depth),
                "SELECT " + nested("(", "1", ")", depth),
                "SELECT " + nested("f(", "1", ")", depth),
                "SELECT " + nested("CASE WHEN a THEN ", "1", " END", depth),
                "SELECT * FROM " + nested("(SELECT * FROM ", "t", ")", depth),
                "SELECT 1" + nested(" UNION (SELECT 1", "", ")", depth),
                nested("WITH c AS (", "SELECT 1", ") SELECT * FROM c", depth),
            };
            for (const std::string& sql : texts) {
                auto parsed = parse_sql(sql, Dialect::duckdb());
                if (!parsed) {
                    // At any depth, the only accepted failure is the nesting-limit error. The
                    // message shows just the first 40 characters of the text.
                    EXPECT_EQ(parsed.error().kind, ParserErrorKind::NestingLimit) << sql.substr(0, 40);
                    continue;
                }
                // The deep tree is copied, compared and later destroyed at the end of the
                // iteration, all within the small stack.
                std::vector<Statement> copy = *parsed;
                EXPECT_TRUE(copy == *parsed);
                EXPECT_TRUE(to_sql_checked(copy.front(), Dialect::duckdb()));
            }
        }
    });
}

}  // namespace
}  // namespace sqlkit
