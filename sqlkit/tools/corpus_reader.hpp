/*
 * Reads the corpus folders into Sets of Cases, each a statement text with an origin label, and
 * checks one text by parsing, printing and parsing the print again. load picks a reader per
 * source: read_script splits semicolon scripts through split_statements, read_logic_test takes the
 * SQL of sqllogictest blocks and expands foreach loops, and read_lines takes one text per line.
 * Each Set names the dialects its cases are checked in and whether check may retry a non-statement
 * text as a lone expression. check_printed is a stricter form of check for text that is already
 * printer output.
 */
#pragma once

// Reads the SQL corpus (TPC-H and TPC-DS queries, DuckDB parser tests, sqlglot fixtures) into sets of
// statement texts, and checks one text: does it parse, and does it print back to the same tree?
// Shared by the corpus tool and the corpus tests.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sqlkit/dialect.hpp"
#include "sqlkit/parser.hpp"
#include "sqlkit/printer.hpp"

namespace sqlkit::corpus {

struct Case {
    // Forms used by the readers: "file:line", "file:line[value]" for a foreach expansion, or
    // "file#n" for the n-th statement of a script.
    std::string origin;  // file and position
    std::string sql;
};

struct Set {
    std::string name;
    std::vector<Dialect> dialects;
    std::vector<Case> cases;
    bool expressions_too = false;  // a text that is no statement may be a lone expression
};

inline std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are. A file that cannot be opened yields an empty
    // string, and so no cases.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Only space, tab, newline and carriage return are trimmed; other whitespace stays.
inline std::string trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// Splits a script at semicolons outside quotes and comments.
inline std::vector<std::string> split_statements(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    std::size_t i = 0;
    // Takes text from start up to end, without the semicolon at end. A line counts as content
    // when, once trimmed, it is non-empty and does not begin with "--"; block comments are not
    // stripped.
    auto flush = [&](std::size_t end) {
        std::string s = trim(text.substr(start, end - start));
        // Drop texts that are only comments.
        std::string stripped;
        std::istringstream lines(s);
        for (std::string line; std::getline(lines, line);) {
            std::string t = trim(line);
            if (!t.empty() && t.rfind("--", 0) != 0) stripped += t;
        }
        // The pushed text is the trimmed original with its comments, not the stripped copy.
        if (!stripped.empty()) out.push_back(s);
    };
    while (i < text.size()) {
        char c = text[i];
        // A doubled quote character is an escape, as in 'it''s', and is stepped over as a pair. An
        // unclosed quote runs to the end of the text, leaving i past the end.
        if (c == '\'' || c == '"' || c == '`') {
            std::size_t j = i + 1;
            while (j < text.size()) {
                if (text[j] == c) {
                    if (j + 1 < text.size() && text[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            i = j + 1;
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            std::size_t end = text.find("*/", i + 2);
            // An unclosed block comment swallows the rest of the text.
            i = end == std::string_view::npos ? text.size() : end + 2;
        } else if (c == ';') {
            flush(i);
            start = ++i;
        } else {
            ++i;
        }
    }
    // Keeps a final statement that has no closing semicolon.
    flush(text.size());
    return out;
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, std::string_view ext) {
    std::vector<std::filesystem::path> files;
    // A missing folder gives no files. Sorting fixes the order, which directory_iterator leaves
    // unspecified.
    if (!std::filesystem::is_directory(dir)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ext) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The `statement ok` and `query` blocks of a sqllogictest file; foreach loops are expanded.
inline std::vector<Case> read_logic_test(const std::filesystem::path& path) {
    std::vector<Case> cases;
    std::istringstream in(read_file(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    std::string loop_var;
    std::vector<std::string> loop_values;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Example: "foreach t int bigint" sets loop_var to "t" and loop_values to "int" and
        // "bigint". A later foreach replaces both.
        if (line.rfind("foreach ", 0) == 0) {
            std::istringstream words(line.substr(8));
            words >> loop_var;
            loop_values.clear();
            std::string rest;
            std::getline(words, rest);
            // Values are separated by one blank; some are themselves blank characters.
            std::string_view r = rest;
            if (!r.empty() && r.front() == ' ') r.remove_prefix(1);
            std::size_t pos = 0;
            while (pos <= r.size()) {
                std::size_t next = r.find(' ', pos);
                if (next == std::string_view::npos) next = r.size();
                if (next > pos) loop_values.emplace_back(r.substr(pos, next - pos));
                pos = next + 1;
            }
            continue;
        }
        if (line == "endloop") {
            loop_var.clear();
            loop_values.clear();
            continue;
        }
        bool ok_block = line == "statement ok" || line.rfind("query ", 0) == 0 || line == "query";
        if (!ok_block) continue;
        std::string sql;
        std::size_t j = i + 1;
        // The SQL runs until a blank line or the "----" line that starts the expected results.
        for (; j < lines.size() && !lines[j].empty() && lines[j] != "----"; ++j) {
            if (!sql.empty()) sql += '\n';
            sql += lines[j];
        }
        std::string origin = path.filename().string() + ":" + std::to_string(i + 2);
        std::string placeholder = "{" + loop_var + "}";
        if (!loop_var.empty() && sql.find(placeholder) != std::string::npos) {
            for (const std::string& value : loop_values) {
                std::string expanded = sql;
                // Searching again from after the inserted value keeps a value that itself contains
                // the placeholder from being expanded twice.
                for (std::size_t p = expanded.find(placeholder); p != std::string::npos;
                     p = expanded.find(placeholder, p + value.size())) {
                    expanded.replace(p, placeholder.size(), value);
                }
                // Each loop value becomes its own case, tagged with the value.
                cases.push_back(Case{origin + "[" + value + "]", expanded});
            }
        } else if (!sql.empty() && sql.find("${") == std::string::npos && sql.find("__TEST_DIR__") == std::string::npos) {
            cases.push_back(Case{origin, sql});
        }
        // Together with the loop's ++i, this skips past the block and its terminating blank or
        // "----" line.
        i = j;
    }
    return cases;
}

// A script of statements ending in semicolons; fixture directives ("# execute: true") are dropped.
inline std::vector<Case> read_script(const std::filesystem::path& path) {
    std::vector<Case> cases;
    std::string text;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        // Directive lines are dropped before splitting, so the numbers in origins count
        // statements, not lines.
        if (line.rfind("# ", 0) == 0) continue;
        text += line;
        text += '\n';
    }
    int n = 0;
    for (std::string& sql : split_statements(text)) {
        cases.push_back(Case{path.filename().string() + "#" + std::to_string(++n), std::move(sql)});
    }
    return cases;
}

inline std::vector<Case> read_lines(const std::filesystem::path& path) {
    std::vector<Case> cases;
    std::istringstream in(read_file(path));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        std::string t = trim(line);
        // The counter still advances on skipped blank and "--" lines, so each origin names the
        // real file line.
        if (t.empty() || t.rfind("--", 0) == 0) continue;
        cases.push_back(Case{path.filename().string() + ":" + std::to_string(n), t});
    }
    return cases;
}

inline std::vector<Set> load(const std::filesystem::path& root) {
    std::vector<Set> sets;
    // The Set is taken by value, filled from the sorted .sql files, and moved into sets.
    auto add_files = [&](Set set, const std::filesystem::path& dir) {
        for (const auto& file : files_in(dir, ".sql")) {
            for (Case& c : read_script(file)) set.cases.push_back(std::move(c));
        }
        sets.push_back(std::move(set));
    };
    add_files(Set{"tpch", {Dialect::duckdb(), Dialect::generic()}, {}, false}, root / "tpch" / "queries");
    add_files(Set{"tpcds", {Dialect::duckdb(), Dialect::generic()}, {}, false}, root / "tpcds" / "queries");

    Set logic{"duckdb-parser", {Dialect::duckdb()}, {}, false};
    // Unlike files_in, this has no folder check, so a missing duckdb-parser folder makes
    // directory_iterator throw std::filesystem::filesystem_error.
    for (const auto& entry : std::filesystem::directory_iterator(root / "duckdb-parser")) {
        if (entry.path().extension() != ".test") continue;
        for (Case& c : read_logic_test(entry.path())) logic.cases.push_back(std::move(c));
    }
    // Sorted by origin string because directory order is unspecified; the comparison is textual,
    // so "a.test:100" comes before "a.test:20".
    std::sort(logic.cases.begin(), logic.cases.end(), [](const Case& a, const Case& b) { return a.origin < b.origin; });
    sets.push_back(std::move(logic));

    std::filesystem::path sqlglot = root / "sqlglot";
    // One text per line, tried in five dialects, and allowed to be a lone expression.
    sets.push_back(Set{"sqlglot-identity",
                       {Dialect::generic(), Dialect::duckdb(), Dialect::postgres(), Dialect::sqlite(), Dialect::clickhouse()},
                       read_lines(sqlglot / "identity.sql"),
                       true});
    sets.push_back(Set{"sqlglot-pretty", {Dialect::generic()}, read_script(sqlglot / "pretty.sql"), false});
    sets.push_back(Set{"sqlglot-tpch", {Dialect::generic(), Dialect::duckdb()}, read_script(sqlglot / "tpc-h.sql"), false});
    sets.push_back(Set{"sqlglot-tpcds", {Dialect::generic(), Dialect::duckdb()}, read_script(sqlglot / "tpc-ds.sql"), false});
    return sets;
}

enum class Outcome { ParseFailed, RoundTripFailed, Ok };

struct Check {
    Outcome outcome = Outcome::ParseFailed;
    std::string detail;  // the parse error, or the printed texts that differ
};

// Parses the text; prints it; parses the print again. The round trip holds when the second tree equals
// the first and printing it again gives the same text.
inline Check check(std::string_view sql, const Dialect& dialect, bool expressions_too) {
    auto statements = parse_sql(sql, dialect);
    // Text that parses to no statements counts as Ok when expressions may not be tried; otherwise
    // it falls through with the error "no statement".
    if (statements && statements->empty() && !expressions_too) return Check{Outcome::Ok, {}};  // only blanks
    if (statements && !statements->empty()) {
        std::string printed;
        for (const Statement& s : *statements) {
            // All statements are joined with "; " and parsed again as one script, so the
            // comparison below also catches a change in the number of statements.
            if (!printed.empty()) printed += "; ";
            printed += to_sql(s, dialect);
        }
        auto again = parse_sql(printed, dialect);
        if (!again) return Check{Outcome::RoundTripFailed, "reparse: " + again.error().message + "\n    printed: " + printed};
        if (*again != *statements) return Check{Outcome::RoundTripFailed, "tree differs\n    printed: " + printed};
        std::string printed_again;
        for (const Statement& s : *again) {
            if (!printed_again.empty()) printed_again += "; ";
            printed_again += to_sql(s, dialect);
        }
        if (printed_again != printed) {
            return Check{Outcome::RoundTripFailed, "print is no fixed point\n    first:  " + printed + "\n    second: " + printed_again};
        }
        return Check{Outcome::Ok, {}};
    }
    // The statement error is kept so that it is the one reported when the expression attempt also
    // fails or is not allowed.
    std::string error = statements ? std::string("no statement") : statements.error().message;
    if (expressions_too) {
        auto expr = parse_expr(sql, dialect);
        if (expr) {
            std::string printed = to_sql(*expr, dialect);
            auto again = parse_expr(printed, dialect);
            if (!again) return Check{Outcome::RoundTripFailed, "reparse: " + again.error().message + "\n    printed: " + printed};
            if (*again != *expr) return Check{Outcome::RoundTripFailed, "tree differs\n    printed: " + printed};
            // The expression must also reach a fixed point: printing the reparsed tree has to give
            // the same text.
            if (to_sql(*again, dialect) != printed) return Check{Outcome::RoundTripFailed, "print is no fixed point: " + printed};
            return Check{Outcome::Ok, {}};
        }
    }
    return Check{Outcome::ParseFailed, error};
}

// A text printed by the engine: it parses, the tree prints as the very same text, and that text reads
// back as the same tree.
inline Check check_printed(std::string_view printed, const Dialect& dialect) {
    auto statements = parse_sql(printed, dialect);
    if (!statements) return Check{Outcome::ParseFailed, statements.error().message};
    // A printed text holds exactly one statement, so several statements, or none, count as a parse
    // failure.
    if (statements->size() != 1) return Check{Outcome::ParseFailed, "not one statement"};
    std::string again = to_sql(statements->front(), dialect);
    // Stricter than check: the given text must itself be exactly what the printer produces, not
    // just reach a fixed point after one print.
    if (again != printed) {
        return Check{Outcome::RoundTripFailed, "printed text prints otherwise\n    first:  " + std::string(printed) +
                                                   "\n    second: " + again};
    }
    // Once the text prints as itself, the full round trip of check still has to hold.
    return check(printed, dialect, false);
}

}  // namespace sqlkit::corpus
