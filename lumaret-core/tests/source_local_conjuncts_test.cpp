/*
 * Tests the constraint helpers of source splitting. `split_conjuncts` flattens AND chains through
 * parentheses. `parse_constraint_expr` reports parse errors as text.
 * `compile_source_local_conjuncts` groups the conjuncts by the one source each reads, or returns
 * nothing if any conjunct cannot be placed. `compile_constraint_referenced_source_keys` lists
 * every source a constraint names. Sources are resolved through `PolicyTableNames` built from a
 * policy's source list and alias map.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sqlkit/printer.hpp>

#include "source_sets/split.hpp"

namespace lumaret::source_sets {
namespace {

using sqlkit::Expr;

// A failed parse marks the test failed and returns a default expression, so the calling case fails
// on its comparison.
Expr parse(const std::string& text) {
  auto parsed = parse_constraint_expr(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Expr{});
}

// Builds a policy holding only sources and aliases, since nothing else is needed to resolve column
// qualifiers to source keys.
PolicyTableNames sources(std::vector<std::string> names, PolicyNameMap aliases = {}) {
  PolicyIr policy;
  policy.sources = std::move(names);
  policy.source_aliases = std::move(aliases);
  return PolicyTableNames::for_policy(policy);
}

std::vector<std::string> printed(const std::vector<Expr>& exprs) {
  std::vector<std::string> out;
  for (const Expr& e : exprs) out.push_back(sqlkit::to_sql(e));
  return out;
}

// "key: expression" per pair, or "none".
std::vector<std::string> local(const std::string& constraint, const PolicyTableNames& names) {
  // No result is reported as the single string "none". Otherwise the pairs keep the policy's
  // source order and print each key in lower case.
  auto pairs = compile_source_local_conjuncts(parse(constraint), names);
  if (!pairs) return {"none"};
  std::vector<std::string> out;
  for (const auto& [key, expr] : *pairs) out.push_back(key.as_str() + ": " + sqlkit::to_sql(expr));
  return out;
}

std::vector<std::string> referenced(const std::string& constraint, const PolicyTableNames& names) {
  std::vector<std::string> out;
  for (const TableKey& key : compile_constraint_referenced_source_keys(parse(constraint), names))
    out.push_back(key.as_str());
  return out;
}

// Only AND operands and parentheses are looked through; an OR, or a NOT over an AND, stays one
// conjunct.
TEST(SplitConjuncts, LooksThroughParenthesesOnly) {
  EXPECT_EQ(printed(split_conjuncts(parse("(a AND b) AND c"))), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(printed(split_conjuncts(parse("a AND (b AND (c))"))), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(printed(split_conjuncts(parse("(a OR b)"))), (std::vector<std::string>{"a OR b"}));
  EXPECT_EQ(printed(split_conjuncts(parse("NOT (a AND b)"))), (std::vector<std::string>{"NOT (a AND b)"}));
}

// The error text carries the parser's message with line and column; column 11 is just past the end
// of "sum(a.x) >".
TEST(ParseConstraintExpr, ReportsTheParseErrorText) {
  auto failed = parse_constraint_expr("sum(a.x) >");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("SQL parse error: Expected: an expression, found: end of input at line 1, column 11"),
            std::string::npos)
      << failed.error();
}

TEST(SourceLocalConjuncts, GroupsConjunctsBySource) {
  struct Case {
    std::vector<std::string> sources;
    std::string constraint;
    std::vector<std::string> expected;
  };
  // Every conjunct must name exactly one source. One naming two, none, a bare column, an unknown
  // table or a subquery leaves no split at all. A one-source or empty source list also gives none.
  // A source no conjunct reads, like c, gets no pair. Qualifiers match case-insensitively, and a
  // schema-qualified source matches only its full qualifier.
  const std::vector<Case> cases = {
      {{"a", "b"}, "a.x > 1 AND b.y < 5 AND a.z = 2", {"a: a.x > 1 AND a.z = 2", "b: b.y < 5"}},
      {{"a", "b"}, "(a.x > 1 OR a.z = 2) AND a.w = 3 AND b.y < 5", {"a: (a.x > 1 OR a.z = 2) AND a.w = 3", "b: b.y < 5"}},
      {{"b", "a"}, "a.x > 1 AND b.y < 5", {"b: b.y < 5", "a: a.x > 1"}},
      {{"a", "b", "c"}, "a.x > 1 AND b.y < 5", {"a: a.x > 1", "b: b.y < 5"}},
      {{"a", "b"}, "A.X > 1 AND \"B\".y < 5", {"a: A.X > 1", "b: \"B\".y < 5"}},
      {{"a", "b"}, "count(DISTINCT a.id) > 10 AND b.y IN (1, 2)", {"a: count(DISTINCT a.id) > 10", "b: b.y IN (1, 2)"}},
      // A conjunct naming two sources, none, a bare column or a table that is not a source: no split.
      {{"a", "b"}, "a.x = b.y AND b.y < 5", {"none"}},
      {{"a", "b"}, "a.x > 1 AND 1 = 1", {"none"}},
      {{"a", "b"}, "a.x > 1 AND x > 3", {"none"}},
      {{"a", "b"}, "a.x > 1 AND d.k = 1", {"none"}},
      // Every sub-expression is looked at: a source under a cast or LIKE counts.
      {{"a", "b"}, "a.x IS DISTINCT FROM 1 AND CAST(b.y AS INT) < 5", {"a: a.x IS DISTINCT FROM 1", "b: CAST(b.y AS INT) < 5"}},
      {{"a", "b"}, "a.y = CAST(b.z AS INT) AND b.y < 5", {"none"}},
      {{"a", "b"}, "a.x LIKE b.y AND b.y < 5", {"none"}},
      // A column the policy cannot place, or a subquery, keeps the conjunct from any one source.
      {{"a", "b"}, "a.x = d.k AND b.y < 5", {"none"}},
      {{"a", "b"}, "a.x > (SELECT max(c.z) FROM c WHERE c.k = b.k) AND b.y < 5", {"none"}},
      {{"a", "b"}, "a.x IN (SELECT 1) AND b.y < 5", {"none"}},
      {{"a", "b"}, "count(a.*) > 1 AND b.y < 5", {"a: count(a.*) > 1", "b: b.y < 5"}},
      {{"a"}, "a.x > 1", {"none"}},
      {{}, "1 = 1", {"none"}},
      // A schema-qualified source is named by its whole qualifier.
      {{"s.orders", "b"}, "s.orders.amount > 1 AND b.y < 5", {"s.orders: s.orders.amount > 1", "b: b.y < 5"}},
      {{"S.Orders", "b"}, "\"s\".orders.amount > 1 AND b.y < 5", {"s.orders: \"s\".orders.amount > 1", "b: b.y < 5"}},
  };
  for (const Case& c : cases) EXPECT_EQ(local(c.constraint, sources(c.sources)), c.expected) << c.constraint;
}

// An alias maps to its source key, in any case ("O" finds orders). An alias whose table is not a
// source names nothing, so its conjunct blocks the split.
TEST(SourceLocalConjuncts, SourceAliasesStandForTheirSources) {
  const auto names = sources({"orders", "b"}, {{"o", "orders"}, {"x", "elsewhere"}});
  EXPECT_EQ(local("o.amount > 1 AND b.y < 5", names), (std::vector<std::string>{"orders: o.amount > 1", "b: b.y < 5"}));
  EXPECT_EQ(referenced("O.amount > 1", names), (std::vector<std::string>{"orders"}));
  // An alias of a table that is not a source names nothing.
  EXPECT_EQ(local("x.amount > 1 AND b.y < 5", names), (std::vector<std::string>{"none"}));
}

// Keys come out deduplicated and sorted by key text whatever order the constraint names them in.
// Subqueries are not entered, and unknown tables add nothing. "s.orders" resolves to the full
// qualifier, not to the source "s".
TEST(ConstraintSourceKeys, AreDistinctAndSortedByKeyText) {
  EXPECT_EQ(referenced("b.y < 5 AND a.x > 1 AND a.z = 2", sources({"b", "a"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(referenced("CASE WHEN a.x THEN b.y END = 1 AND c.z BETWEEN 1 AND 2", sources({"a", "b", "c"})),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(referenced("CAST(a.x AS INT) = 1 AND b.y LIKE 'x'", sources({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  // Subqueries are not entered; names the policy does not know add nothing.
  EXPECT_TRUE(referenced("EXISTS (SELECT a.x) AND d.k = 1", sources({"a", "b"})).empty());
  EXPECT_EQ(referenced("s.orders.amount > 1", sources({"s.orders", "s"})), (std::vector<std::string>{"s.orders"}));
}

// A chain of 100000 ANDs would overflow the stack under a recursive walk, so both helpers must
// walk it iteratively.
TEST(SourceLocalConjuncts, LongConjunctionsAreWalkedWithoutRecursion) {
  // A left-deep chain far deeper than any call stack would take.
  const Expr on_a = parse("a.x > 0");
  const Expr on_b = parse("b.y > 0");
  Expr chain = on_a;
  // Odd steps append the a conjunct and even steps the b one, so both sources appear and exactly
  // two keys result.
  for (int i = 0; i < 100000; ++i) chain = sqlkit::binary(std::move(chain), sqlkit::BinaryOperator::And, i % 2 ? on_a : on_b);
  auto pairs = compile_source_local_conjuncts(chain, sources({"a", "b"}));
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(pairs->size(), 2u);
  EXPECT_EQ(compile_constraint_referenced_source_keys(chain, sources({"a", "b"})).size(), 2u);
}

}  // namespace
}  // namespace lumaret::source_sets
