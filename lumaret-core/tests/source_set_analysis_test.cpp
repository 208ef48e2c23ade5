/*
 * Checks the source-set analysis on parsed DuckDB SQL. It covers three things: which tables an
 * outer join can null out, which tables a query body reads in its FROM clauses, and when a policy
 * over several sources forces a set operation to be split. Each test runs a table of cases and
 * compares sorted key names to the expected lists. The last test goes through a PolicyStore, so
 * only the policies registered there, and still active, take part.
 */
#include "source_sets/analysis.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "sql_fixtures.hpp"


namespace lumaret::source_sets {
namespace {

using Names = std::vector<std::string>;

// Key sets have no fixed iteration order, so the names are sorted before they are compared with
// the expected lists.
Names sorted(const TableKeySet& keys) {
  Names names;
  for (const TableKey& key : keys) names.push_back(key.as_str());
  std::sort(names.begin(), names.end());
  return names;
}

// The left and right key sets go through the same policy_source_keys conversion as a policy's
// sources, so both sides of a comparison are keyed alike.
TableKeySet keys(const Names& names) { return policy_source_keys(names); }

struct TablesCase {
  std::string sql;
  Names expected;
};

// The cases show the rules. LEFT marks the right side and RIGHT the left side. FULL marks both and
// an inner join marks neither. A later RIGHT JOIN in a chain makes every earlier table nullable
// (a, b, c for d). A nullable derived table or parenthesised join gives its base tables. A
// comma-joined a stays non-nullable.
TEST(SourceSetAnalysis, NullableTablesOfOuterJoins) {
  const std::vector<TablesCase> cases = {
      {"SELECT 1 FROM a LEFT JOIN b ON a.x = b.x", {"b"}},
      {"SELECT 1 FROM a RIGHT JOIN b ON a.x = b.x", {"a"}},
      {"SELECT 1 FROM a FULL OUTER JOIN b ON a.x = b.x", {"a", "b"}},
      {"SELECT 1 FROM a JOIN b ON a.x = b.x", {}},
      {"SELECT 1 FROM a LEFT JOIN b ON true JOIN c ON true RIGHT JOIN d ON true", {"a", "b", "c"}},
      {"SELECT 1 FROM a LEFT JOIN (b JOIN c ON b.x = c.x) ON a.x = b.x", {"b", "c"}},
      {"SELECT 1 FROM (SELECT * FROM b) AS s LEFT JOIN a ON true", {"a"}},
      {"SELECT 1 FROM a LEFT JOIN (SELECT * FROM b JOIN c ON true) AS s ON true", {"b", "c"}},
      {"SELECT 1 FROM a, b LEFT JOIN c ON true", {"c"}},
      {"SELECT 1 FROM a LEFT JOIN b PIVOT (sum(x) FOR k IN (1, 2)) AS p ON true", {"b"}},
  };
  // parse_select_ok expects the whole text to be one plain SELECT, and the SQL is streamed so that
  // a failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(select_nullable_source_tables(testing::parse_select_ok(c.sql))), c.expected) << c.sql;
  }
}

// In these cases names are folded to lower case whether quoted or not, and a schema prefix stays
// (s.c). Tables read only in WHERE or select-list subqueries are left out. A CTE reference counts
// as its own name w, not the tables in its body. Table functions and VALUES add nothing. Every
// operand of UNION, EXCEPT and INTERSECT adds its tables.
TEST(SourceSetAnalysis, SourceTablesOfQueryBodies) {
  const std::vector<TablesCase> cases = {
      {"SELECT 1 FROM A JOIN \"B\" ON true, s.c", {"a", "b", "s.c"}},
      {"SELECT 1 FROM a WHERE a.x IN (SELECT x FROM b) AND EXISTS (SELECT 1 FROM c)", {"a"}},
      {"SELECT (SELECT max(x) FROM b) FROM a", {"a"}},
      {"WITH w AS (SELECT * FROM b) SELECT * FROM w", {"w"}},
      {"SELECT * FROM (WITH w AS (SELECT * FROM b) SELECT * FROM w) AS d", {"w"}},
      {"SELECT * FROM (a LEFT JOIN (b JOIN c ON true) ON true) JOIN d ON true", {"a", "b", "c", "d"}},
      {"SELECT * FROM read_csv('f') JOIN range(3) AS r ON true JOIN unnest([1, 2]) AS u ON true", {}},
      {"SELECT * FROM a PIVOT (sum(x) FOR k IN ('u', 'v')) AS p", {"a"}},
      {"SELECT * FROM (SELECT * FROM a JOIN b ON true) UNPIVOT (v FOR n IN (c1, c2))", {"a", "b"}},
      {"TABLE t", {"t"}},
      {"SELECT x FROM a UNION ALL TABLE t", {"a", "t"}},
      {"(SELECT 1 FROM a) EXCEPT ((SELECT 2 FROM b) INTERSECT SELECT 3 FROM c)", {"a", "b", "c"}},
      {"VALUES (1), (2)", {}},
  };
  for (const auto& c : cases) {
    // The body here is the set expression itself, so it may be a SELECT, TABLE, VALUES or nested
    // set operation rather than only a SELECT.
    EXPECT_EQ(sorted(set_expr_source_tables(*testing::parse_query_ok(c.sql).body)), c.expected) << c.sql;
  }
}

// In these cases a split is needed when the two sides together cover a multi-source policy's
// sources but some side alone does not ({a}/{b}, {a,b}/{c}). Identical full sides, sides that
// never reach b, and one-source policies give no split.
TEST(SourceSetAnalysis, PolicyRequiresSetSplit) {
  struct Case {
    Names sources, left, right;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, {"a"}, {"b"}, true},
      {{"a", "b"}, {"a", "b"}, {"c"}, true},
      {{"a", "b"}, {"a", "b"}, {"a", "b"}, false},
      {{"a", "b"}, {"a"}, {"c"}, false},
      {{"a"}, {"a"}, {"b"}, false},
      {{"A", "a"}, {"a"}, {"b"}, false},
  };
  for (const auto& c : cases) {
    // There is no SQL text to print, so a failure prints all three name lists instead.
    EXPECT_EQ(policy_requires_set_split(testing::policy(c.sources), keys(c.left), keys(c.right)), c.expected)
        << ::testing::PrintToString(c.sources) << " over " << ::testing::PrintToString(c.left) << " / "
        << ::testing::PrintToString(c.right);
  }
}

// The store holds a one-source policy on a and a two-source policy on a and b; only the two-source
// one can ask for a split.
TEST(SourceSetAnalysis, SetOperationAsksActiveMultiSourcePolicies) {
  PolicyStore store;
  testing::add(store, testing::policy({"a"}));
  testing::add(store, testing::policy({"a", "b"}));

  // Takes the query's top-level set operation apart and asks the store about its left and right
  // operands only.
  const auto split = [&](const std::string& sql) {
    const sqlkit::Query q = testing::parse_query_ok(sql);
    const auto& op = std::get<sqlkit::SetOperation>(*q.body);
    return set_operation_requires_cross_source_policies_for_store(store, *op.left, *op.right);
  };
  EXPECT_TRUE(split("SELECT x FROM a UNION SELECT x FROM b"));
  // Each side reads both a and b, so every side alone covers the two-source policy and nothing
  // needs splitting.
  EXPECT_FALSE(split("SELECT x FROM a JOIN b ON true UNION SELECT x FROM b JOIN a ON true"));
  // VALUES reads no table, so b is never covered.
  EXPECT_FALSE(split("SELECT x FROM a UNION VALUES (1)"));
  EXPECT_TRUE(split("SELECT x FROM a UNION TABLE b"));
  // After deactivating policy 1, the query that split above no longer does; inactive policies are
  // not consulted.
  store.deactivate(1);
  EXPECT_FALSE(split("SELECT x FROM a UNION SELECT x FROM b"));
}

}  // namespace
}  // namespace lumaret::source_sets
