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
      // Both occurrences of a table read twice, each under its name; asked only where the join holds.
      {{UI}, "SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id",
       "SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id WHERE CASE WHEN a.id = b.id THEN " +
           ui_call("a.x > 5 AND b.x > 5", "a.x, b.x, a.id", R"(["a.x","b.x","id"])") + " ELSE false END"},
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
       "not supported yet: policy 't.x > 5' on t (ON FAIL UI) and policy 't.id > 0' on t (ON FAIL UI)"},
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
  catalog.tables.push_back({"t", CatalogTableInfo{{"id", "code", "x", "grp", "name"},
                                                  {{"id", "INTEGER"}, {"code", "VARCHAR"}, {"x", "INTEGER"},
                                                   {"grp", "VARCHAR"}, {"name", "VARCHAR"}},
                                                  std::nullopt}});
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
  PolicyIr on_written = UI;
  on_written.sink = "t";
  struct Case {
    std::vector<PolicyIr> policies;
    const char* sql;
    std::string expected;
  };
  const Case cases[] = {
      // The assigned columns, then the identity columns not assigned, as the row holds them; only rows inside
      // the WHERE as written are asked about.
      {{UI}, "UPDATE t SET x = 1, grp = 'b' WHERE id < 3",
       "UPDATE t SET x = 1, grp = 'b' WHERE id < 3 AND CASE WHEN t.x > 5 THEN true WHEN (id < 3) IS NOT TRUE THEN "
       "false ELSE lumaret_ui_approve(t.x, t.x, t.grp, t.id, 't.x > 5', '', '[\"t.x\",\"x\",\"grp\",\"id\"]') END"},
      {{UI}, "UPDATE t AS a SET ID = 5",
       "UPDATE t AS a SET ID = 5 WHERE CASE WHEN a.x > 5 THEN true ELSE lumaret_ui_approve(a.x, a.ID, 't.x > 5', '', "
       "'[\"t.x\",\"ID\"]') END"},
      // A policy on the written row: the condition and the values read the assigned values.
      {{on_written}, "UPDATE t AS a SET x = a.x * 2, grp = 'b'",
       "UPDATE t AS a SET x = a.x * 2, grp = 'b' WHERE CASE WHEN a.x * 2 > 5 THEN true ELSE lumaret_ui_approve(a.x * "
       "2, a.x * 2, 'b', a.id, 't.x > 5', '', '[\"t.x\",\"x\",\"grp\",\"id\"]') END"},
      // Rows a REMOVE policy hides are not asked about.
      {{UI, policy({"t"}, "t.grp <> 'b'")}, "UPDATE t SET name = 'n' WHERE id = 1 OR id = 2",
       "UPDATE t SET name = 'n' WHERE (id = 1 OR id = 2) AND t.grp <> 'b' AND CASE WHEN t.x > 5 THEN true WHEN ((id = 1 "
       "OR id = 2) AND t.grp <> 'b') IS NOT TRUE THEN false ELSE lumaret_ui_approve(t.x, t.name, t.id, 't.x > 5', '', "
       "'[\"t.x\",\"name\",\"id\"]') END"},
  };
  for (const Case& c : cases) {
    UpdateRewrite out = rewrite_update(c.policies, c.sql, false, std::nullopt);
    EXPECT_EQ(out.sql, c.expected) << c.sql;
    EXPECT_EQ(out.followup, std::nullopt) << c.sql;
  }
}

TEST(UiResolution, UpdateEditedRowsAndItsFollowUp) {
  UpdateRewrite out = rewrite_update({UI}, "UPDATE t SET name = 'a', grp = 'g', name = 'b'", true, "/tmp/ui.tsv",
                                     {"id", "code"});
  EXPECT_EQ(out.sql,
            "UPDATE t SET name = 'a', grp = 'g', name = 'b' WHERE CASE WHEN t.x > 5 THEN true ELSE "
            "address_violating_rows(t.x, t.code, t.id, t.name, t.grp, 't.x > 5', '', "
            "'[\"t.x\",\"code\",\"id\",\"name\",\"grp\"]', "
            "'/tmp/ui.tsv') END");
  // Every field read as text and converted to its column's type; a row is written when its identity is given
  // once and the first statement handed it to the person.
  const std::string stream = "__lumaret_ui_stream.__lumaret_ui_value_";
  EXPECT_EQ(out.followup,
            "UPDATE t SET name = staged.__lumaret_ui_value_3, grp = staged.__lumaret_ui_value_4, name = "
            "staged.__lumaret_ui_value_3 FROM (SELECT CAST(" + stream + "1 AS VARCHAR) AS __lumaret_ui_value_1, CAST(" +
                stream + "2 AS INTEGER) AS __lumaret_ui_value_2, CAST(" + stream +
                "3 AS VARCHAR) AS __lumaret_ui_value_3, CAST(" + stream +
                "4 AS VARCHAR) AS __lumaret_ui_value_4, count(*) OVER (PARTITION BY CAST(" + stream +
                "1 AS VARCHAR), CAST(" + stream +
                "2 AS INTEGER)) AS __lumaret_ui_copies FROM read_csv('/tmp/ui.tsv', delim = '\\t', header = false, "
                "quote = '', \"escape\" = '', nullstr = chr(10), auto_detect = false, columns = {'__lumaret_ui_value_1': "
                "'VARCHAR', '__lumaret_ui_value_2': 'VARCHAR', '__lumaret_ui_value_3': 'VARCHAR', '__lumaret_ui_value_4': "
                "'VARCHAR'}) AS __lumaret_ui_stream) AS staged WHERE t.code = staged.__lumaret_ui_value_1 AND t.id = "
                "staged.__lumaret_ui_value_2 AND staged.__lumaret_ui_copies = 1 AND (t.x > 5) IS NOT TRUE");
}

TEST(UiResolution, FollowUpOfTheStatementsPolicies) {
  // The WHERE as written, the REMOVE policies and the failing UI condition choose the rows; the REMOVE and
  // KILL policies on the written row check the staged values (a policy without a sink reads the row as it
  // will be written, and the row as it was read).
  PolicyIr on_written = policy({"t"}, "t.grp <> 'bad'");
  on_written.sink = "t";
  UpdateRewrite out = rewrite_update(
      {UI, policy({"t"}, "t.code <> 'b'"), on_written, policy({"t"}, "t.name <> 'boom'", Resolution::kill())},
      "UPDATE t AS a SET grp = 'z', name = 'n' WHERE a.id < 8", true, "/tmp/ui.tsv");
  ASSERT_TRUE(out.followup.has_value()) << out.sql;
  const std::string& text = *out.followup;
  const std::string where = text.substr(text.rfind(" AS staged WHERE "));
  EXPECT_EQ(where,
            " AS staged WHERE a.id = staged.__lumaret_ui_value_1 AND staged.__lumaret_ui_copies = 1 AND a.id < 8 AND "
            "a.code <> 'b' AND 'z' <> 'bad' AND (a.x > 5) IS NOT TRUE AND a.code <> 'b' AND "
            "staged.__lumaret_ui_value_2 <> 'bad' AND (staged.__lumaret_ui_value_3 <> 'boom' OR CASE WHEN "
            "staged.__lumaret_ui_value_3 <> 'boom' THEN true ELSE lumaret_kill() END)");
  EXPECT_NE(text.find("UPDATE t AS a SET grp = staged.__lumaret_ui_value_2, name = staged.__lumaret_ui_value_3 FROM"),
            std::string::npos)
      << text;
}

TEST(UiResolution, FollowUpOfTwoUiPolicies) {
  // A row handed to the person by either policy may be edited; neither UI condition checks the edits.
  UpdateRewrite out = rewrite_update({UI, policy({"t"}, "t.code <> 'q'", Resolution::ui())},
                                     "UPDATE t SET name = 'n'", true, "/tmp/ui.tsv");
  ASSERT_TRUE(out.followup.has_value()) << out.sql;
  const std::string& text = *out.followup;
  EXPECT_EQ(text.substr(text.rfind(" AS staged WHERE ")),
            " AS staged WHERE t.id = staged.__lumaret_ui_value_1 AND staged.__lumaret_ui_copies = 1 AND ((t.x > 5) IS "
            "NOT TRUE OR (t.code <> 'q') IS NOT TRUE)");
}

TEST(UiResolution, FollowUpNamesNeverMeetTheStatementsNames) {
  // A target named staged whose column is named like a staged value, a hostile endpoint and column name.
  LumaretRewriter engine;
  CatalogSnapshot catalog;
  catalog.tables.push_back({"staged", CatalogTableInfo{{"__lumaret_ui_value_1", "it's", "x"},
                                                       {{"__lumaret_ui_value_1", "INTEGER"}, {"it's", "VARCHAR"}},
                                                       std::nullopt}});
  catalog.unique_columns.emplace_back("staged", "__lumaret_ui_value_1");
  ASSERT_TRUE(engine.apply_catalog_snapshot(std::move(catalog)).has_value());
  ASSERT_TRUE(engine.register_policy(policy({"staged"}, "staged.x > 5", Resolution::ui())).has_value());
  RewriteOptions options;
  options.ui_update_edited_rows = true;
  options.ui_stream_endpoint = HOSTILE;
  auto out = engine.rewrite_with_options("UPDATE staged SET \"it's\" = 'n'", options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  std::optional<std::string> followup = engine.last_ui_followup_sql();
  ASSERT_TRUE(followup.has_value());
  EXPECT_NE(followup->find("AS staged_2 WHERE staged.__lumaret_ui_value_1 = staged_2.__lumaret_ui_value_1_2 AND"),
            std::string::npos)
      << *followup;
  EXPECT_NE(followup->find("UPDATE staged SET \"it's\" = staged_2.__lumaret_ui_value_2 FROM"), std::string::npos)
      << *followup;
  // One statement, which reads back as itself; the endpoint is one string literal.
  auto parsed = sqlkit::parse_sql(*followup, sqlkit::Dialect::duckdb());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(sqlkit::to_sql(parsed->front()), *followup);
  EXPECT_NE(followup->find("read_csv('it''s\n''); DROP TABLE t; --'"), std::string::npos) << *followup;
}

TEST(UiResolution, FollowUpOnPostgresReadsTheServersFile) {
  LumaretRewriter engine;
  CatalogSnapshot catalog;
  catalog.dialect = "postgres";
  catalog.tables.push_back({"t", CatalogTableInfo{{"id", "x", "name"}, {{"id", "integer"}, {"name", "text"}}, std::nullopt}});
  catalog.unique_columns.emplace_back("t", "id");
  ASSERT_TRUE(engine.apply_catalog_snapshot(std::move(catalog)).has_value());
  ASSERT_TRUE(engine.register_policy(UI).has_value());
  RewriteOptions options;
  options.ui_update_edited_rows = true;
  options.ui_stream_endpoint = HOSTILE;
  auto out = engine.rewrite_with_options("UPDATE t SET name = 'n'", options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const std::string line = "__lumaret_ui_stream.__lumaret_ui_value_1";
  EXPECT_EQ(engine.last_ui_followup_sql(),
            "UPDATE t SET name = staged.__lumaret_ui_value_2 FROM (SELECT CAST(split_part(" + line +
                ", chr(9), 1) AS integer) AS __lumaret_ui_value_1, CAST(split_part(" + line +
                ", chr(9), 2) AS text) AS __lumaret_ui_value_2, count(*) OVER (PARTITION BY CAST(split_part(" + line +
                ", chr(9), 1) AS integer)) AS __lumaret_ui_copies FROM regexp_split_to_table(pg_read_file('it''s\n''); "
                "DROP TABLE t; --'), '\\r?\\n') AS __lumaret_ui_stream(__lumaret_ui_value_1) WHERE CASE WHEN " +
                line + " = '' THEN false ELSE CASE WHEN length(" + line + ") - length(replace(" + line +
                ", chr(9), '')) = 1 THEN true ELSE CAST('malformed UI stream line: ' || " + line +
                " AS BOOLEAN) END END) AS staged WHERE t.id = staged.__lumaret_ui_value_1 AND "
                "staged.__lumaret_ui_copies = 1 AND (t.x > 5) IS NOT TRUE");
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
      // The follow-up could not tell a row the UPDATE made fail from one it handed to the person.
      {"UPDATE t SET x = x + 1", true, "/tmp/ui.tsv", {"id"},
       "UI edited UPDATE cannot tell the rows it handed to the person from rows it changed itself: it assigns x, "
       "which the UI policy checks; use the approval_only mode"},
      {"UPDATE t SET id = 2, name = 'n'", true, "/tmp/ui.tsv", {"id"},
       "UI edited UPDATE cannot tell the rows it handed to the person from rows it changed itself: it assigns the "
       "identity column id; use the approval_only mode"},
      {"UPDATE t SET name = 'n' WHERE id IN (SELECT id FROM t WHERE grp = 'a')", true, "/tmp/ui.tsv", {"id"},
       "UI edited UPDATE cannot tell the rows it handed to the person from rows it changed itself: its conditions "
       "read t again; use the approval_only mode"},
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
