// sqlkit_corpus_check <corpus folder> [--failures <file>] [--round-trip-only]
//
// For every corpus set and every dialect it is meant for, prints
//     <set> <dialect>: parsed P/T, round-trip R/P
// and then lists the statements that failed (did not parse, or did not print back to the same tree),
// to the given file or after the summary. With --round-trip-only, only round-trip failures are listed.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "corpus_reader.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: sqlkit_corpus_check <corpus folder> [--failures <file>] [--round-trip-only]\n";
        return 2;
    }
    std::filesystem::path root = argv[1];
    std::string failures_path;
    bool list_parse_failures = true;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--failures" && i + 1 < argc) {
            failures_path = argv[++i];
        } else if (arg == "--round-trip-only") {
            list_parse_failures = false;
        }
    }
    if (!std::filesystem::is_directory(root)) {
        std::cerr << "no corpus folder at " << root << "\n";
        return 2;
    }

    std::string failures;
    for (const sqlkit::corpus::Set& set : sqlkit::corpus::load(root)) {
        for (const sqlkit::Dialect& dialect : set.dialects) {
            std::size_t parsed = 0;
            std::size_t round_trip = 0;
            for (const sqlkit::corpus::Case& c : set.cases) {
                sqlkit::corpus::Check result = sqlkit::corpus::check(c.sql, dialect, set.expressions_too);
                if (result.outcome != sqlkit::corpus::Outcome::ParseFailed) ++parsed;
                if (result.outcome == sqlkit::corpus::Outcome::Ok) ++round_trip;
                bool list = result.outcome == sqlkit::corpus::Outcome::RoundTripFailed ||
                            (list_parse_failures && result.outcome == sqlkit::corpus::Outcome::ParseFailed);
                if (list) {
                    failures += set.name + " " + std::string(sqlkit::dialect_name(dialect.kind)) + " " + c.origin +
                                (result.outcome == sqlkit::corpus::Outcome::ParseFailed ? " [parse]\n" : " [round-trip]\n");
                    failures += "    sql: " + c.sql + "\n    " + result.detail + "\n";
                }
            }
            std::printf("%s %s: parsed %zu/%zu, round-trip %zu/%zu\n", set.name.c_str(),
                        std::string(sqlkit::dialect_name(dialect.kind)).c_str(), parsed, set.cases.size(), round_trip,
                        parsed);
        }
    }
    if (!failures_path.empty()) {
        std::ofstream(failures_path) << failures;
        std::printf("failures written to %s\n", failures_path.c_str());
    } else if (!failures.empty()) {
        std::printf("\n%s", failures.c_str());
    }
    return 0;
}
