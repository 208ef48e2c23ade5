// The rows an INSERT writes: which item fills which target column, and where the policies that check them
// go in the printed statement.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog.hpp"
#include "policy_fixtures.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::rewriter {
namespace {

using testing::policy;

// "name=expr" per written column in target order; "name?" for one whose item is not known.
std::string mapping_text(const std::vector<std::string>& targets, bool by_name, const char* select_sql) {
  OutputColumnMapping mapping = target_output_mapping(targets, by_name, testing::parse_select_ok(select_sql), SqlDialect::DuckDb);
  std::string text;
  for (const std::string& target : targets) {
    if (!text.empty()) text += " ";
    if (auto found = mapping.columns.find(target); found != mapping.columns.end())
      text += target + "=" + sql::render_expr(found->second);
    else if (mapping.after_wildcard.contains(target)) text += target + "?";
    else text += target + "-";
  }
  return text;
}

TEST(InsertTarget, ItemsFillTargetColumns) {
  const std::vector<std::string> targets = {"a", "b"};
  EXPECT_EQ(mapping_text(targets, false, "SELECT y AS b, x AS a FROM s"), "a=y b=x");
  EXPECT_EQ(mapping_text(targets, false, "SELECT x FROM s"), "a=x b-");
  EXPECT_EQ(mapping_text(targets, true, "SELECT y AS b, x AS a FROM s"), "a=x b=y");
  EXPECT_EQ(mapping_text(targets, true, "SELECT y AS b FROM s"), "a- b=y");
  EXPECT_EQ(mapping_text(targets, false, "SELECT x, * FROM s"), "a=x b?");
  EXPECT_EQ(mapping_text(targets, true, "SELECT *, x AS a FROM s"), "a=x b?");
  EXPECT_EQ(mapping_text(targets, false, "SELECT COLUMNS('x|y') FROM s"), "a? b?");
}

TEST(InsertTarget, ChecksOfTheWrittenRows) {
  auto snapshot = read_catalog_snapshot(
      R"({"tables": {"sink": {"columns": ["id", "amount"]}, "orders": {"columns": ["id", "amount"]}}})");
  ASSERT_TRUE(snapshot.has_value());
  auto rewrite = [&](PolicyIr p, const char* sql) {
    LumaretRewriter engine;
    engine.apply_catalog_snapshot(*snapshot);
    EXPECT_TRUE(engine.register_policy(std::move(p)).has_value());
    auto out = engine.rewrite(sql);
    return out ? *out : "error: " + out.error().to_string();
  };
  PolicyIr sink = policy({"orders"}, "sink.amount < 500");
  sink.sink = "sink";
  PolicyIr rows = policy({}, "sink.amount < 500");
  rows.sink = "sink";
  PolicyIr output = policy({"orders"}, "_OUTPUT_.amount < 500");
  struct Case {
    PolicyIr policy;
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      // Checked in the SELECT whose items are written, not where the source is read.
      {sink, "INSERT INTO sink SELECT id, amount FROM (SELECT id, amount * 2 AS amount FROM orders) AS d",
       "INSERT INTO sink (id, amount) SELECT id, amount FROM (SELECT id, amount * 2 AS amount FROM orders) AS d WHERE "
       "amount < 500"},
      {output, "INSERT INTO sink WITH c AS (SELECT id, amount FROM orders) SELECT id, amount * 2 FROM c",
       "INSERT INTO sink (id, amount) WITH c AS (SELECT id, amount FROM orders) SELECT id, amount * 2 FROM c WHERE "
       "amount * 2 < 500"},
      {sink, "INSERT INTO sink SELECT id, amount FROM orders UNION ALL SELECT 1 AS amount, 9999 AS id FROM orders",
       "INSERT INTO sink (id, amount) SELECT id, amount FROM orders WHERE amount < 500 UNION ALL SELECT 1 AS amount, "
       "9999 AS id FROM orders WHERE 9999 < 500"},
      {sink, "INSERT INTO sink BY NAME SELECT id AS amount, amount AS id FROM orders",
       "INSERT INTO sink BY NAME SELECT id AS amount, amount AS id FROM orders WHERE id < 500"},
      // VALUES rows are read through a SELECT; the row ON CONFLICT DO UPDATE makes is checked where it is made.
      {rows, "INSERT INTO sink VALUES (1, 2)",
       "INSERT INTO sink (id, amount) SELECT __lumaret_values.column1 AS id, __lumaret_values.column2 AS amount FROM "
       "(VALUES (1, 2)) AS __lumaret_values(column1, column2) WHERE __lumaret_values.column2 < 500"},
      {sink, "INSERT INTO sink AS s SELECT id, amount FROM orders ON CONFLICT (id) DO UPDATE SET id = excluded.id",
       "INSERT INTO sink AS s (id, amount) SELECT id, amount FROM orders WHERE amount < 500 ON CONFLICT (id) DO "
       "UPDATE SET id = excluded.id WHERE s.amount < 500"},
      // A source column the SELECT writing the rows does not read, and a column the INSERT does not write.
      {policy({"orders"}, "_OUTPUT_.amount < orders.amount"),
       "INSERT INTO sink SELECT id, amount FROM (SELECT id, amount FROM orders) AS d",
       "error: unsupported query form: the policy _OUTPUT_.amount < orders.amount checks the rows INSERT INTO sink "
       "writes and reads orders, which the SELECT producing them does not read directly"},
      {sink, "INSERT INTO sink (id) SELECT id FROM orders", "error: sink.amount is not a projected output column"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.policy, c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace lumaret::rewriter
