/*
 * Tests how a policy's dimensions are read from its constraint and joined, whether they are named
 * as tables, as aliases of tables or as subqueries. reads_of prints what read_policy_dimensions
 * makes of a parsed constraint before the reads are resolved. Each read appears as a call
 * `__lumaret dimension('lookup SQL', keys...)`, or with NULL SQL and a message when it fails.
 * injected loads a JSON catalog record into a TableCatalog, runs inject_policy_dimensions, and
 * returns its warnings and skipped tables for comparison with texts built by w1, w2 and w3. The
 * last test covers how constraint_references_skipped_dimensions finds skipped dimensions.
 */
#include "rewriter/dimensions.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sqlkit/printer.hpp>

#include "catalog.hpp"
#include "policy_fixtures.hpp"
#include "rewriter/dimension_reads.hpp"
#include "sql/expr.hpp"

namespace lumaret::rewriter {
namespace {

using lumaret::testing::policy;
using Lines = std::vector<std::string>;

// Builds a policy over the single source s with the given dimension tables, aliases and
// subqueries.
PolicyIr with_dimensions(std::string constraint, std::vector<std::string> tables, PolicyNameMap aliases = {},
                         PolicyNameMap queries = {}) {
  PolicyIr p = policy({"s"}, std::move(constraint));
  p.dimension_tables = std::move(tables);
  p.dimension_aliases = std::move(aliases);
  p.dimension_queries = std::move(queries);
  // Each subquery's name is also made an alias of itself, so the constraint names it the way it
  // names an aliased table; emplace keeps an alias already given for that name.
  for (const auto& [alias, query] : p.dimension_queries) p.dimension_aliases.emplace(alias, alias);
  return p;
}

// The constraint with its dimension reads, printed before they are resolved.
std::string reads_of(const PolicyIr& p) {
  auto parsed = sql::parse_projection_expr(p.constraint);
  EXPECT_TRUE(parsed.has_value()) << p.constraint;
  return sqlkit::to_sql(read_policy_dimensions(*parsed, p, PolicyTableNames::for_policy(p)));
}

// In each lookup the first column is the one read and the rest are the key columns, in the order
// of the linking equalities; the trailing arguments are the matching source expressions. For
// example, d.a = s.a, s.b = d.b and d.c = max(s.c) give key columns a, b, c keyed by s.a, s.b,
// s.c, so reading d.r prints 'SELECT r, a, b, c FROM d'.
TEST(PolicyDimensions, ColumnsAreReadThroughLookupsKeyedByTheirLinks) {
  struct Case {
    PolicyIr policy;
    const char* expected;
  };
  const Case cases[] = {
      {with_dimensions("s.x > d.y AND d.k = s.k", {"d"}),
       "s.x > __lumaret dimension('SELECT y, k FROM d', s.k) AND __lumaret dimension('SELECT k, k FROM d', s.k) = s.k"},
      // Every top-level equality with the sources keys the lookup, row by row: min / max stand for the column.
      {with_dimensions("sum(s.x * d.r) > 1 AND d.a = s.a AND (s.b = d.b) AND d.c = max(s.c)", {"d"}),
       "sum(s.x * __lumaret dimension('SELECT r, a, b, c FROM d', s.a, s.b, s.c)) > 1 AND "
       "__lumaret dimension('SELECT a, a, b, c FROM d', s.a, s.b, s.c) = s.a AND "
       "(s.b = __lumaret dimension('SELECT b, a, b, c FROM d', s.a, s.b, s.c)) AND "
       "__lumaret dimension('SELECT c, a, b, c FROM d', s.a, s.b, s.c) = s.c"},
      // An equality under OR is no link: d is read as a table of one row, which it must be.
      {with_dimensions("s.x > d.y OR d.k = s.k", {"d"}),
       "(s.x > __lumaret dimension('SELECT y FROM d') OR __lumaret dimension('SELECT k FROM d') = s.k) AND "
       "__lumaret dimension('SELECT 1 FROM d') = 1"},
      // a is reached through b, whichever is listed first.
      {with_dimensions("s.x < a.y AND a.k = b.j AND b.m = s.m", {"a", "b"}),
       "s.x < __lumaret dimension('SELECT y, k FROM a', __lumaret dimension('SELECT j, m FROM b', s.m)) AND "
       "__lumaret dimension('SELECT k, k FROM a', __lumaret dimension('SELECT j, m FROM b', s.m)) = "
       "__lumaret dimension('SELECT j, m FROM b', s.m) AND __lumaret dimension('SELECT m, m FROM b', s.m) = s.m"},
      // Linked only to each other: the first is read as one row, the second through it.
      {with_dimensions("a.k = b.k AND s.x < b.y", {"a", "b"}),
       "__lumaret dimension('SELECT k FROM a') = __lumaret dimension('SELECT k, k FROM b', "
       "__lumaret dimension('SELECT k FROM a')) AND s.x < __lumaret dimension('SELECT y, k FROM b', "
       "__lumaret dimension('SELECT k FROM a')) AND __lumaret dimension('SELECT 1 FROM a') = 1"},
      // An alias of a dimension table reads that table; a subquery is read as a derived table.
      {with_dimensions("s.x < r.lim AND r.k = s.k", {"regions"}, {{"r", "regions"}}),
       "s.x < __lumaret dimension('SELECT lim, k FROM regions', s.k) AND "
       "__lumaret dimension('SELECT k, k FROM regions', s.k) = s.k"},
      {with_dimensions("s.x < q.lim AND q.k = s.k", {}, {}, {{"q", "(SELECT k, max(v) AS lim FROM t GROUP BY k)"}}),
       "s.x < __lumaret dimension('SELECT lim, k FROM (SELECT k, max(v) AS lim FROM t GROUP BY k)', s.k) AND "
       "__lumaret dimension('SELECT k, k FROM (SELECT k, max(v) AS lim FROM t GROUP BY k)', s.k) = s.k"},
      // Dimensions that the constraint does not read change nothing.
      {with_dimensions("s.x > 1", {"d"}), "s.x > 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(reads_of(c.policy), c.expected) << c.policy.constraint;
}

// A failure is not raised as an error here but left in the printed constraint as a read with a
// NULL lookup and the message as its argument, which is how each expected string below is built.
TEST(PolicyDimensions, ConstraintsWhoseDimensionsCannotBeReadRefuseTheStatement) {
  const std::pair<PolicyIr, std::string> cases[] = {
      {with_dimensions("q.k = s.k", {}, {}, {{"q", "DELETE FROM t"}}), "dimension subquery must be a query"},
      {with_dimensions("q.k = s.k", {}, {}, {{"q", "(SELECT k FROM t FOR UPDATE)"}}),
       "dimension subquery must only read: (SELECT k FROM t FOR UPDATE)"},
      {with_dimensions("q.k = s.k", {}, {}, {{"q", "SELEC k"}}),
       "dimension subquery: SQL parse error: Expected: an SQL statement, found: SELEC at line 1, "
       "column 1"},
      {with_dimensions("d.k = s.k AND s.x IN (SELECT 1)", {"d"}),
       "a policy with dimensions cannot have a subquery in its constraint: d.k = s.k AND s.x IN (SELECT 1)"},
  };
  for (const auto& [p, message] : cases)
    EXPECT_EQ(reads_of(p), "__lumaret dimension(NULL, '" + message + "')") << p.constraint;
}

// Warnings and skipped tables of the policy's dimensions under the catalog record `catalog`.
std::pair<Lines, Lines> injected(const PolicyIr& p, std::string_view catalog = R"({"tables": {}})") {
  auto snapshot = read_catalog_snapshot(catalog);
  EXPECT_TRUE(snapshot.has_value());
  const TableCatalog tables = TableCatalog::from_snapshot(std::move(*snapshot));
  Lines warnings;
  // Warnings are appended to the vector passed in; if the call fails, the EXPECT flags it and the
  // skipped list comes back empty.
  auto skipped = inject_policy_dimensions(p, tables, warnings, nullptr);
  EXPECT_TRUE(skipped.has_value());
  return {warnings, skipped.value_or(Lines{})};
}

// Expected when a dimension is joined through a constraint equality but the catalog does not mark
// its key column unique.
std::string w1(std::string_view d) {
  return "Dimension '" + std::string(d) +
         "' join uses constraint equality but the dimension key column is not marked unique in the catalog; rows "
         "may duplicate if the relationship is not one-to-one";
}
// Expected for each dimension the cases join, in the order they are joined.
std::string w2(std::string_view d) {
  return "Dimension '" + std::string(d) +
         "' is joined for policy evaluation; query output multiplicity may increase if dimension cardinality or key "
         "relationships change";
}
// Expected for a dimension with no equality link whose catalog row count is not 1; that dimension
// is also returned in the skipped list.
std::string w3(std::string_view d) {
  return "Dimension '" + std::string(d) +
         "' was not joined: no equality link to the query or another dimension in the policy constraint and catalog "
         "row count is not 1";
}

TEST(PolicyDimensions, TheScopeIsToldHowEachDimensionJoins) {
  // Marks a.k unique, which drops w1 for a; a catalog without unique_columns gives w1 for a and
  // for q when they are linked by equality.
  constexpr std::string_view unique_a = R"({"tables": {"a": {"columns": ["k"]}}, "unique_columns": [["a", "k"]]})";
  // With row_count 1 an unlinked dimension joins as a single row; with row_count 2, or with no row
  // count at all, it is skipped with w3.
  constexpr std::string_view one_row = R"({"tables": {"c": {"columns": ["v"], "row_count": 1}}})";
  constexpr std::string_view two_rows = R"({"tables": {"c": {"columns": ["v"], "row_count": 2}}})";
  struct Case {
    PolicyIr policy;
    std::string_view catalog;
    Lines warnings;
    Lines skipped;
  };
  // With a linked only to b, b is joined first, so its warnings come before a's. b gets w1 because
  // only a.k is marked unique, while a, joined by a.k = b.k, gets only w2.
  const Case cases[] = {
      {policy({"s"}, "s.x > 1"), R"({"tables": {}})", {}, {}},
      {with_dimensions("a.k = s.k", {"a"}), R"({"tables": {}})", {w1("a"), w2("a")}, {}},
      {with_dimensions("a.k = s.k", {"a"}), unique_a, {w2("a")}, {}},
      {with_dimensions("s.k = a.k", {"a"}), unique_a, {w2("a")}, {}},
      // a links to b only: b is joined first, in either order of listing.
      {with_dimensions("a.k = b.k AND b.j = s.j", {"a", "b"}), unique_a, {w1("b"), w2("b"), w2("a")}, {}},
      {with_dimensions("a.k = b.k AND b.j = s.j", {"b", "a"}), unique_a, {w1("b"), w2("b"), w2("a")}, {}},
      {with_dimensions("s.x < c.v", {"c"}), one_row, {w2("c")}, {}},
      {with_dimensions("s.x < c.v", {"c"}), two_rows, {w3("c")}, {"c"}},
      {with_dimensions("s.x < c.v", {"c"}), R"({"tables": {}})", {w3("c")}, {"c"}},
      // A subquery is always joined.
      {with_dimensions("s.x < q.v", {}, {}, {{"q", "(SELECT 1 AS v)"}}), R"({"tables": {}})", {w2("q")}, {}},
      {with_dimensions("q.k = s.k", {}, {}, {{"q", "(SELECT 1 AS k)"}}), R"({"tables": {}})", {w1("q"), w2("q")}, {}},
  };
  for (const Case& c : cases) {
    auto [warnings, skipped] = injected(c.policy, c.catalog);
    EXPECT_EQ(warnings, c.warnings) << c.policy.constraint << " " << c.catalog;
    EXPECT_EQ(skipped, c.skipped) << c.policy.constraint << " " << c.catalog;
  }

  Lines warnings;
  // A constraint cut off mid-equality cannot be parsed, so the join analysis fails and the call
  // returns an error instead of warnings.
  auto failed = inject_policy_dimensions(with_dimensions("a.k = ", {"a"}), TableCatalog{}, warnings, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("unsupported query form: dimension join analysis: "));
}

TEST(PolicyDimensions, SkippedDimensionsAreFoundByTheirNamesAndAliases) {
  // The alias r maps to Regions while the skipped list holds regions, so the match on names
  // ignores case.
  const PolicyNameMap aliases = {{"r", "Regions"}};
  EXPECT_FALSE(constraint_references_skipped_dimensions("s.x > regions.y", {}, aliases));
  EXPECT_TRUE(constraint_references_skipped_dimensions("s.x > regions.y", {"regions"}, aliases));
  EXPECT_TRUE(constraint_references_skipped_dimensions("coalesce(r.y, 0) > s.x", {"regions"}, aliases));
  EXPECT_FALSE(constraint_references_skipped_dimensions("s.x > other.y", {"regions"}, aliases));
  // A constraint that does not parse is treated as referencing a skipped dimension.
  EXPECT_TRUE(constraint_references_skipped_dimensions("s.x > ", {"regions"}, aliases));
}

}  // namespace
}  // namespace lumaret::rewriter
