/*
 * Test helpers over the parser and printer. parse_one and expr_of parse text, report failures
 * through gtest's ADD_FAILURE and return a default-constructed tree so the test goes on.
 * round_trip builds on parse_one to check print, reparse and reprint. run_on_stack runs a callable
 * on a pthread with a chosen stack size.
 */
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <string_view>

#include "sqlkit/parser.hpp"
#include "sqlkit/printer.hpp"

namespace sqlkit::testing {

// Parses exactly one statement, failing the test otherwise.
inline Statement parse_one(std::string_view sql, const Dialect& dialect = Dialect::duckdb()) {
    auto parsed = parse_sql(sql, dialect);
    if (!parsed) {
        ADD_FAILURE() << "parse failed: " << parsed.error().message << "\n  sql: " << sql;
        // A default Statement lets the caller continue after the recorded failure.
        return Statement{};
    }
    if (parsed->size() != 1) {
        ADD_FAILURE() << "expected one statement, got " << parsed->size() << "\n  sql: " << sql;
        return Statement{};
    }
    // The parsed vector is discarded afterwards, so its one statement is moved out.
    return std::move(parsed->front());
}

// The printed text; checks on the way that it parses back to the same tree and prints the same again.
inline std::string round_trip(std::string_view sql, const Dialect& dialect = Dialect::duckdb()) {
    // If parse_one failed, the default Statement is still printed and checked, adding further
    // failures.
    Statement tree = parse_one(sql, dialect);
    std::string printed = to_sql(tree, dialect);
    auto again = parse_sql(printed, dialect);
    if (!again || again->size() != 1) {
        ADD_FAILURE() << "printed text does not parse: " << printed
                      << (again ? std::string() : "\n  " + again.error().message);
        // The printed text is returned even on failure so the caller can still compare it.
        return printed;
    }
    EXPECT_TRUE(again->front() == tree) << "tree differs after round trip\n  sql: " << sql << "\n  printed: " << printed;
    // Fixed point: printing the reparsed tree must give the identical text.
    EXPECT_EQ(to_sql(again->front(), dialect), printed) << "printing is no fixed point";
    return printed;
}

// Runs `body` on a thread whose stack is `bytes` large.
inline void run_on_stack(std::size_t bytes, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create needs. arg
    // is the address of body, which outlives the thread because pthread_join waits before this
    // function returns.
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    // ASSERT_EQ returns from this function on failure, so there is no join when no thread was
    // started.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Counterpart of parse_one for a lone expression, returning a default Expr on failure.
inline Expr expr_of(std::string_view sql, const Dialect& dialect = Dialect::duckdb()) {
    auto parsed = parse_expr(sql, dialect);
    if (!parsed) {
        ADD_FAILURE() << "parse failed: " << parsed.error().message << "\n  sql: " << sql;
        return Expr{};
    }
    return std::move(*parsed);
}

}  // namespace sqlkit::testing
