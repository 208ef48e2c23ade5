// The conditions a SELECT's WHERE implies on the rows of one of its tables, which narrow the rows a
// resolution reads apart from the SELECT.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rewriter/row_narrowing.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

const std::vector<std::string> LINE_COLUMNS = {"l_id", "l_part", "l_qty", "l_mode"};
const std::vector<std::string> PART_COLUMNS = {"p_id", "p_brand"};

// The conditions on the rows of the first FROM item, separated by "; "; "" for none. The second item is `part`,
// read as stored where `stored`.
std::string implied(const char* sql, bool stored = true, bool semi_joins = true) {
  const sqlkit::Select select = testing::parse_select_ok(sql);
  const std::vector<rewriter::ListedRelation> listed = {{0, &LINE_COLUMNS, false}, {1, &PART_COLUMNS, stored}};
  std::string out;
  for (const sqlkit::Expr& condition : rewriter::implied_row_conditions(select, 0, listed, semi_joins))
    out += (out.empty() ? "" : "; ") + sql::render_expr(condition);
  return out;
}

struct Case {
  const char* sql;
  const char* expected;
};

TEST(RowNarrowing, EachArmOfAnOrNarrowsAndEqualitiesJoinTheOtherTable) {
  const Case cases[] = {
      // Each arm's conditions on the table alone, and the equality every arm holds with part's conditions.
      {"SELECT 1 FROM line, part WHERE (p_id = l_part AND p_brand = 'a' AND l_qty < 5) OR "
       "(p_id = l_part AND p_brand = 'b' AND l_qty > 9)",
       "line.l_qty < 5 OR line.l_qty > 9; EXISTS (SELECT 1 FROM part WHERE part.p_id = line.l_part AND "
       "(part.p_brand = 'a' OR part.p_brand = 'b'))"},
      // Qualified by aliases; a conjunct with a call or a subquery is left out.
      {"SELECT 1 FROM line AS l, part AS p WHERE l.l_part = p.p_id AND p.p_brand = 'a' AND l.l_mode = 'air' AND "
       "l.l_qty > random() AND p.p_id IN (SELECT 1)",
       "l.l_mode = 'air'; EXISTS (SELECT 1 FROM part AS p WHERE l.l_part = p.p_id AND p.p_brand = 'a')"},
      // An arm that says nothing of the table: no condition on it; no equality in every arm: no semi join.
      {"SELECT 1 FROM line, part WHERE (p_id = l_part AND l_qty < 5) OR (p_brand = 'b')", ""},
      // Without a condition on part's own rows the join only asks for a partner.
      {"SELECT 1 FROM line, part WHERE p_id = l_part AND l_qty < 5", "line.l_qty < 5"},
      // A name of no table of the FROM (an outer query's column) is no condition of theirs.
      {"SELECT 1 FROM line, part WHERE p_id = l_part AND p_brand = outer_brand AND l_qty < outer_qty", ""},
      // A join, or a relation of another kind, tells no row apart.
      {"SELECT 1 FROM line JOIN part ON p_id = l_part WHERE l_qty < 5 AND p_brand = 'a'", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(implied(c.sql), c.expected) << c.sql;
}

TEST(RowNarrowing, TheOtherTableIsReadOnlyAsStoredAndWhereTheDatabaseJoinsIt) {
  const char* sql = "SELECT 1 FROM line, part WHERE p_id = l_part AND p_brand = 'a' AND l_qty < 5";
  EXPECT_EQ(implied(sql, false), "line.l_qty < 5");
  EXPECT_EQ(implied(sql, true, false), "line.l_qty < 5");
}

const std::vector<std::string> PICK_COLUMNS = {"k_id", "k_tag"};

// The conditions on the rows of the subquery's table, in the first scalar subquery of the enclosing SELECT's
// WHERE. The WHERE's IN subqueries read `pick` as stored, and `line`, but not as stored.
std::string enclosing(const char* sql) {
  const sqlkit::Select outer = testing::parse_select_ok(sql);
  const sqlkit::Query* subquery = nullptr;
  std::vector<rewriter::ListedQuery> queries;
  sql::walk_exprs(*outer.selection, [&](const sqlkit::Expr& e) {
    if (const auto* scalar = e.get_if<sqlkit::Subquery>(); scalar && !subquery) subquery = scalar->query.get();
    if (const auto* in = e.get_if<sqlkit::InSubquery>()) {
      const auto* body = in->subquery->body->get_if<sqlkit::Select>();
      const auto* table = body->from.front().relation.get_if<sqlkit::Table>();
      const bool pick = table->name.parts.back().value == "pick";
      queries.push_back({in->subquery.get(), {{0, pick ? &PICK_COLUMNS : &LINE_COLUMNS, pick}}});
    }
    return true;
  });
  const auto* inner = subquery->body->get_if<sqlkit::Select>();
  const std::vector<rewriter::ListedRelation> listed = {{0, &LINE_COLUMNS, false}};
  const std::vector<rewriter::ListedRelation> around = {{0, &PART_COLUMNS, true}, {1, &LINE_COLUMNS, false}};
  std::string out;
  for (const sqlkit::Expr& condition :
       rewriter::enclosing_row_conditions(*inner, 0, listed, outer, *subquery, around, queries))
    out += (out.empty() ? "" : "; ") + sql::render_expr(condition);
  return out;
}

TEST(RowNarrowing, ASubqueryOfAConjunctReadsTheRowsTheOtherConjunctsLeaveAPartnerFor) {
  const Case cases[] = {
      {"SELECT 1 FROM part AS p, line WHERE p.p_brand = 'a' AND l_qty < (SELECT count(*) FROM line AS l2 "
       "WHERE l2.l_part = p.p_id AND l2.l_qty > 1)",
       "EXISTS (SELECT 1 FROM part AS p WHERE l2.l_part = p.p_id AND p.p_brand = 'a')"},
      // The subquery's own column of that name is not the outer one.
      {"SELECT 1 FROM part, line WHERE p_brand = 'a' AND l_qty < (SELECT count(*) FROM line WHERE l_part = l_id)", ""},
      // In an arm of an OR the subquery decides rows the other arm keeps.
      {"SELECT 1 FROM part, line WHERE p_brand = 'a' OR l_qty < (SELECT count(*) FROM line AS l2 "
       "WHERE l2.l_part = p_id)",
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(enclosing(c.sql), c.expected) << c.sql;
}

TEST(RowNarrowing, AnInSubqueryOfTheOtherConjunctsIsCopiedOnlyWhereItsRowsAreTheSameEverywhere) {
  const char* count = " AND l_qty < (SELECT count(*) FROM line AS l2 WHERE l2.l_part = p_id)";
  const std::pair<std::string, const char*> cases[] = {
      {"SELECT 1 FROM part, line WHERE p_id IN (SELECT k_id FROM pick WHERE pick.k_tag LIKE 'x%')",
       "EXISTS (SELECT 1 FROM part WHERE l2.l_part = part.p_id AND part.p_id IN (SELECT k_id FROM pick WHERE "
       "pick.k_tag LIKE 'x%'))"},
      // A table whose rows are not the stored ones (a policy's, or a CTE's name).
      {"SELECT 1 FROM part, line WHERE p_id IN (SELECT l_part FROM line)", ""},
      // A name of the query around, a call, a nested subquery, a limit.
      {"SELECT 1 FROM part, line WHERE p_id IN (SELECT k_id FROM pick WHERE k_tag = p_brand)", ""},
      {"SELECT 1 FROM part, line WHERE p_id IN (SELECT max(k_id) FROM pick)", ""},
      {"SELECT 1 FROM part, line WHERE p_id IN (SELECT k_id FROM pick WHERE k_id IN (SELECT k_id FROM pick))", ""},
      {"SELECT 1 FROM part, line WHERE p_id IN (SELECT k_id FROM pick LIMIT 1)", ""},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(enclosing((sql + count).c_str()), expected) << sql;
}

}  // namespace
}  // namespace lumaret
