// A grouped SELECT computing a costly aggregate beside its HAVING reads only the rows of the groups that
// HAVING keeps, where the copy of its FROM, WHERE and HAVING means what the SELECT means.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sqlkit/printer.hpp>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "rewriter/kept_groups.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

TableCatalog catalog() {
  auto snapshot = read_catalog_snapshot(R"({"tables": {
    "t": {"columns": ["k", "s", "x"], "types": {"k": "INTEGER", "s": "VARCHAR", "x": "INTEGER"}},
    "u": {"columns": ["k"], "types": {"k": "INTEGER"}}}})");
  EXPECT_TRUE(snapshot.has_value());
  return TableCatalog::from_snapshot(snapshot.value_or(CatalogSnapshot{}));
}

// The SELECT with its first `narrowing` HAVING conjuncts narrowing its rows, printed; "unchanged" where it is.
std::string narrowed(const char* sql, std::size_t narrowing) {
  sqlkit::Select select = testing::parse_select_ok(sql);
  const std::string before = sqlkit::to_sql(select);
  rewriter::read_only_kept_groups(select, narrowing, AggregateRegistry::builtins(SqlDialect::DuckDb), catalog());
  const std::string after = sqlkit::to_sql(select);
  return after == before ? "unchanged" : after;
}

TEST(KeptGroups, NarrowsOnlyWhereTheCopyMeansTheSame) {
  struct Case {
    const char* sql;
    std::size_t narrowing;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT k FROM t GROUP BY k HAVING sum(x) > 3 AND median(x) > 1", 1,
       "SELECT k FROM t WHERE k IN (SELECT k FROM t GROUP BY k HAVING sum(x) > 3) OR k IS NULL GROUP BY k "
       "HAVING sum(x) > 3 AND median(x) > 1"},
      {"SELECT a.k, median(a.x) > 1 AS pass FROM t AS a WHERE a.x < 9 GROUP BY a.k HAVING count(*) = 2", 1,
       "SELECT a.k, median(a.x) > 1 AS pass FROM t AS a WHERE a.x < 9 AND (a.k IN (SELECT a.k FROM t AS a "
       "WHERE a.x < 9 GROUP BY a.k HAVING count(*) = 2) OR a.k IS NULL) GROUP BY a.k HAVING count(*) = 2"},
      // Aggregates that combine partial results cost no more than the HAVING's own.
      {"SELECT k FROM t GROUP BY k HAVING sum(x) > 3 AND max(x) > 1", 1, "unchanged"},
      // No HAVING of the statement's.
      {"SELECT k FROM t GROUP BY k HAVING median(x) > 1", 0, "unchanged"},
      // A text key: the catalog gives no collation, by which `=` could read two groups as one.
      {"SELECT s FROM t GROUP BY s HAVING sum(x) > 3 AND median(x) > 1", 1, "unchanged"},
      // A HAVING that reads an item's name, a key of another relation, a join, two keys, a call in WHERE.
      {"SELECT k, sum(x) AS total FROM t GROUP BY k HAVING total > 3 AND median(x) > 1", 1, "unchanged"},
      {"SELECT t.k FROM t, u WHERE u.k = t.k GROUP BY t.k HAVING sum(x) > 3 AND median(x) > 1", 1, "unchanged"},
      {"SELECT k, x FROM t GROUP BY k, x HAVING sum(x) > 3 AND median(x) > 1", 1, "unchanged"},
      {"SELECT k FROM t WHERE random() < 2 GROUP BY k HAVING sum(x) > 3 AND median(x) > 1", 1, "unchanged"},
      // A correlated condition reads a column of another relation.
      {"SELECT k FROM t WHERE x = u.k GROUP BY k HAVING sum(x) > 3 AND median(x) > 1", 1, "unchanged"},
      {"SELECT k FROM t GROUP BY ROLLUP (k) HAVING sum(x) > 3 AND median(x) > 1", 1, "unchanged"},
  };
  for (const Case& c : cases) EXPECT_EQ(narrowed(c.sql, c.narrowing), c.expected) << c.sql;
}

}  // namespace
}  // namespace lumaret
