// The corpus: TPC-H and TPC-DS must all parse and round-trip; in every other set, every statement that
// parses round-trips.

#include <gtest/gtest.h>

#include <filesystem>

#include "../tools/corpus_reader.hpp"
#include "corpus_required.hpp"

namespace sqlkit {
namespace {

// QUENMARK_CORPUS_DIR is a macro defined outside this file and is read here as a filesystem path.
std::filesystem::path corpus_dir() { return QUENMARK_CORPUS_DIR; }

TEST(Corpus, EveryParsedStatementRoundTrips) {
    SKIP_OR_FAIL_WITHOUT_CORPUS(corpus_dir());
    for (const corpus::Set& set : corpus::load(corpus_dir())) {
        // Only these four sets count a parse failure; in every other set a statement that fails to
        // parse is passed over and only a failed round trip is reported.
        bool must_parse = set.name == "tpch" || set.name == "tpcds" || set.name == "sqlglot-tpch" ||
                          set.name == "sqlglot-tpcds";
        for (const Dialect& dialect : set.dialects) {
            for (const corpus::Case& c : set.cases) {
                corpus::Check result = corpus::check(c.sql, dialect, set.expressions_too);
                if (result.outcome == corpus::Outcome::RoundTripFailed ||
                    (must_parse && result.outcome == corpus::Outcome::ParseFailed)) {
                    // ADD_FAILURE lets the loops go on, so one run lists every failing case with
                    // its set, dialect, origin, detail and text.
                    ADD_FAILURE() << set.name << " " << dialect_name(dialect.kind) << " " << c.origin << "\n  "
                                  << result.detail << "\n  sql: " << c.sql;
                }
            }
        }
    }
}

}  // namespace
}  // namespace sqlkit
