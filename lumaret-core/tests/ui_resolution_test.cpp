// UI policies: the failing rows of a SELECT, or of an UPDATE, go to a person through a database function,
// with the values that let the person judge them; an edited-rows UPDATE gets its follow-up UPDATE.
#include "rewriter/ui_resolution.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlkit/parser.hpp>
#include <sqlkit/printer.hpp>

#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"

namespace lumaret {
namespace {

using testing::policy;
using testing::PolicyCase;
using testing::rewrite_with;

const PolicyIr UI = policy({"t"}, "t.x > 5", Resolution::ui());

// The UI predicate over `pass` with the values `args` and the names `names` (a JSON array).
std::string ui_call(const std::string& pass, const std::string& args, const std::string& names,
                    const std::string& constraint = "t.x > 5", const std::string& endpoint = "") {
  return "CASE WHEN " + pass + " THEN true ELSE address_violating_rows(" + args + ", '" + constraint + "', '', '" +
         names + "', '" + endpoint + "') END";
}

TEST(UiResolution, SelectBlocks) {
  PolicyIr described = UI;
  described.description = "x must exceed 5";
  const PolicyCase cases[] = {
      // Source columns under the name the query reads the table by, then the output columns.
      {{UI}, "SELECT o.id AS ident, o.x + 1 FROM t AS o",
       "SELECT o.id AS ident, o.x + 1 FROM t AS o WHERE " +
           ui_call("o.x > 5", "o.x, o.id, o.x + 1", R"(["t.x","ident","o_x_1"])")},
      {{described}, "SELECT x FROM t WHERE id = 1",
       "SELECT x FROM t WHERE id = 1 AND CASE WHEN id = 1 THEN CASE WHEN t.x > 5 THEN true ELSE "
       "address_violating_rows(t.x, x, 't.x > 5', 'x must exceed 5', '[\"t.x\",\"x\"]', '') END ELSE false END"},
      // The REMOVE filter goes in first, whatever the order of the policies, and the question is asked
      // only where it holds.
      {{UI, policy({"t"}, "t.id < 9")}, "SELECT id FROM t",
       "SELECT id FROM t WHERE t.id < 9 AND CASE WHEN t.id < 9 THEN " +
           ui_call("t.x > 5", "t.x, id", R"(["t.x","id"])") + " ELSE false END"},
      // Both occurrences of a table read twice, each under its name.
      {{UI}, "SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id",
       "SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id WHERE " +
           ui_call("a.x > 5 AND b.x > 5", "a.x, b.x, a.id", R"(["a.x","b.x","id"])")},
      // Grouped: a row-level condition judges the rows before grouping, with the values a row has ...
      {{UI}, "SELECT grp, count(*) FROM t GROUP BY grp",
       "SELECT grp, count(*) FROM t WHERE " + ui_call("t.x > 5", "t.x, grp", R"(["t.x","grp"])") + " GROUP BY grp"},
      // ... an aggregate condition judges each group, with the group's output columns.
      {{policy({"t"}, "count(*) >= 2", Resolution::ui())}, "SELECT grp, count(*) AS n FROM t GROUP BY grp",
       "SELECT grp, count(*) AS n FROM t GROUP BY grp HAVING " +
           ui_call("count(*) >= 2", "grp, count(*)", R"(["grp","n"])", "count(*) >= 2")},
      // A window's value is not known for one row before it is kept.
      {{UI}, "SELECT id, row_number() OVER (ORDER BY id) AS r FROM t",
       "SELECT id, row_number() OVER (ORDER BY id) AS r FROM t WHERE " + ui_call("t.x > 5", "t.x, id", R"(["t.x","id"])")},
      // Refused: a wildcard without the catalog's columns, an item of several columns, a second UI policy.
      {{UI}, "SELECT * FROM t",
       "error unsupported_statement: unsupported query form: UI resolution requires a named SELECT projection "
       "(SELECT * without catalog expansion is not supported)"},
      {{UI}, "SELECT id, COLUMNS('^x') FROM t",
       "error unsupported_statement: unsupported query form: UI resolution requires a named SELECT projection "
       "(SELECT * without catalog expansion is not supported)"},
      {{UI, policy({"t"}, "t.id > 0", Resolution::ui())}, "SELECT id FROM t",
       "error unsupported_statement: unsupported query form: multiple UI resolution policies in one SELECT scope are "
       "not supported yet"},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

// The string arguments of the first call of `function` in the parsed statement.
std::vector<std::string> string_arguments(const std::string& sql, std::string_view function) {
  auto parsed = sqlkit::parse_sql(sql, sqlkit::Dialect::duckdb());
  EXPECT_TRUE(parsed.has_value()) << sql;
  std::vector<std::string> texts;
  if (!parsed || parsed->size() != 1) return texts;
  const auto* update = std::get_if<sqlkit::Update>(&parsed->front());
  const auto* query = std::get_if<sqlkit::Query>(&parsed->front());
  const sqlkit::Expr* where = nullptr;
  if (update && update->selection) where = &*update->selection;
  if (query)
    if (const auto* select = query->body->get_if<sqlkit::Select>(); select && select->selection)
      where = &*select->selection;
  if (!where) return texts;
  sql::walk_exprs(*where, [&](const sqlkit::Expr& e) {
    const auto* call = e.get_if<sqlkit::Function>();
    if (!call || !texts.empty() || sqlkit::to_sql(call->name) != function) return true;
    for (const sqlkit::FunctionArg& arg : call->args->args)
      if (const auto* value = std::get_if<sqlkit::Expr>(&arg.value))
        if (const auto* text = value->get_if<sqlkit::StringLit>()) texts.push_back(text->value);
    return false;
  });
  return texts;
}

const std::string HOSTILE = "it's\n'); DROP TABLE t; --";

TEST(UiResolution, TextsReachTheDatabaseAsTheyAre) {
  PolicyIr hostile = policy({"t"}, "t.grp <> 'it''s'", Resolution::ui());
  hostile.description = HOSTILE;
  LumaretRewriter engine;
  ASSERT_TRUE(engine.register_policy(hostile).has_value());
  RewriteOptions options;
  options.ui_stream_endpoint = HOSTILE;
  auto out = engine.rewrite_with_options("SELECT id AS \"we'ird\"\"name\" FROM t", options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(string_arguments(*out, "address_violating_rows"),
            (std::vector<std::string>{"t.grp <> 'it''s'", HOSTILE, R"(["t.grp","we'ird\"name"])", HOSTILE}));
}

// An UPDATE's rewrite under `policies` with a catalog whose table t has the unique columns `identity`.
struct UpdateRewrite {
  std::string sql;
  std::optional<std::string> followup;
};
UpdateRewrite rewrite_update(const std::vector<PolicyIr>& policies, const std::string& sql, bool edited,
                             std::optional<std::string> endpoint, std::vector<std::string> identity = {"id"}) {
  LumaretRewriter engine;
  CatalogSnapshot catalog;
  catalog.tables.push_back({"t", CatalogTableInfo{{"id", "code", "x", "grp", "name"}, {}, std::nullopt}});
  for (std::string& column : identity) catalog.unique_columns.emplace_back("t", std::move(column));
  EXPECT_TRUE(engine.apply_catalog_snapshot(std::move(catalog)).has_value());
  for (const PolicyIr& p : policies) EXPECT_TRUE(engine.register_policy(p).has_value());
  RewriteOptions options;
  options.ui_update_edited_rows = edited;
  options.ui_stream_endpoint = std::move(endpoint);
  auto out = engine.rewrite_with_options(sql, options);
  std::string text = out ? *out : "error " + std::string(out.error().code()) + ": " + out.error().to_string();
  return {text, engine.last_ui_followup_sql()};
}

TEST(UiResolution, UpdateApprovalOnly) {
  struct Case {
    const char* sql;
    std::string expected;
  };
  const Case cases[] = {
      // The assigned columns, then the identity columns not assigned, as the row holds them.
      {"UPDATE t SET x = 1, grp = 'b' WHERE id < 3",
       "UPDATE t SET x = 1, grp = 'b' WHERE id < 3 AND CASE WHEN id < 3 THEN CASE WHEN t.x > 5 THEN true ELSE "
       "lumaret_ui_approve(t.x, t.x, t.grp, t.id, 't.x > 5', '', '[\"t.x\",\"x\",\"grp\",\"id\"]') END ELSE "
       "false END"},
      {"UPDATE t AS a SET ID = 5",
       "UPDATE t AS a SET ID = 5 WHERE CASE WHEN a.x > 5 THEN true ELSE lumaret_ui_approve(a.x, a.ID, 't.x > 5', '', "
       "'[\"t.x\",\"ID\"]') END"},
  };
  for (const Case& c : cases) {
    UpdateRewrite out = rewrite_update({UI}, c.sql, false, std::nullopt);
    EXPECT_EQ(out.sql, c.expected) << c.sql;
    EXPECT_EQ(out.followup, std::nullopt) << c.sql;
  }
}

TEST(UiResolution, UpdateEditedRowsAndItsFollowUp) {
  UpdateRewrite out = rewrite_update({UI}, "UPDATE t SET name = 'a', x = 2, name = 'b'", true, "/tmp/ui.tsv",
                                     {"id", "code"});
  EXPECT_EQ(out.sql,
            "UPDATE t SET name = 'a', x = 2, name = 'b' WHERE CASE WHEN t.x > 5 THEN true ELSE "
            "address_violating_rows(t.x, t.code, t.id, t.name, t.x, 't.x > 5', '', "
            "'[\"t.x\",\"code\",\"id\",\"name\",\"x\"]', "
            "'/tmp/ui.tsv') END");
  EXPECT_EQ(out.followup,
            "UPDATE t SET name = staged.name, x = staged.x, name = staged.name FROM (SELECT * FROM read_csv('/tmp/ui.tsv', "
            "delim = '\\t', header = false, names = ['code', 'id', 'name', 'x'])) AS staged WHERE t.code = staged.code "
            "AND t.id = staged.id");
}

TEST(UiResolution, FollowUpTextsAndNamesStayWhatTheyAre) {
  const std::string sql = "UPDATE \"T\".t SET \"it's\" = 1";
  auto parsed = sqlkit::parse_sql(sql, sqlkit::Dialect::duckdb());
  ASSERT_TRUE(parsed.has_value());
  const auto& update = std::get<sqlkit::Update>(parsed->front());
  const auto& target = std::get<sqlkit::Table>(update.table.relation);
  auto followup = rewriter::ui_edited_update_followup(target.name, update.assignments, {"a b"}, HOSTILE);
  ASSERT_TRUE(followup.has_value());
  const std::string text = sqlkit::to_sql(*followup);
  EXPECT_EQ(text, "UPDATE \"T\".t SET \"it's\" = staged.\"it's\" FROM (SELECT * FROM read_csv('it''s\n''); DROP TABLE t; "
                  "--', delim = '\\t', header = false, names = ['a b', 'it''s'])) AS staged WHERE \"T\".t.\"a b\" = "
                  "staged.\"a b\"");
  // The text reads back as the statement that was built.
  auto again = sqlkit::parse_sql(text, sqlkit::Dialect::duckdb());
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front(), *followup);

  // The staged rows never take the target's name.
  std::vector<sqlkit::Assignment> assignments{{{sql::object_name("v")}, false, sqlkit::Expr(sqlkit::NullLit{})}};
  auto staged = rewriter::ui_edited_update_followup(sql::object_name("Staged"), assignments, {"id"}, "/tmp/ui.tsv");
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(sqlkit::to_sql(*staged),
            "UPDATE Staged SET v = staged_2.v FROM (SELECT * FROM read_csv('/tmp/ui.tsv', delim = '\\t', header = "
            "false, names = ['id', 'v'])) AS staged_2 WHERE Staged.id = staged_2.id");
}

TEST(UiResolution, UpdateRefusals) {
  struct Case {
    const char* sql;
    bool edited;
    std::optional<std::string> endpoint;
    std::vector<std::string> identity;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE t SET x = 1", true, "/tmp/ui.tsv", {},
       "UI edited UPDATE requires target row identity columns (primary key or register unique columns in catalog)"},
      {"UPDATE t SET x = 1", true, std::nullopt, {"id"}, "UI edited UPDATE requires a configured stream endpoint"},
      {"UPDATE t SET x = 1", true, "", {"id"}, "UI edited UPDATE requires a configured stream endpoint"},
  };
  for (const Case& c : cases) {
    UpdateRewrite out = rewrite_update({UI}, c.sql, c.edited, c.endpoint, c.identity);
    EXPECT_EQ(out.sql, std::string("error unsupported_statement: unsupported query form: ") + c.message) << c.sql;
    // A refused statement leaves no follow-up behind.
    EXPECT_EQ(out.followup, std::nullopt) << c.sql;
  }
  PolicyIr other_sink = UI;
  other_sink.sink = "u";
  EXPECT_EQ(rewrite_update({other_sink}, "UPDATE t SET x = 1", false, std::nullopt).sql,
            "UPDATE t SET x = 1");
}

}  // namespace
}  // namespace lumaret
