#include "rewriter/names.hpp"

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::rewriter {
namespace {

using testing::parse_statement_ok;
using testing::policy;

TEST(NameAllocator, NamesAreUniqueAgainstTheStatementThePoliciesAndEachOther) {
  PolicyStore store;
  testing::add(store, policy({"u"}, "u.T3 > 0 AND u.y IN (SELECT k FROM __lumaret_kill)"));
  // Every identifier of the statement, in any case and quoting, wherever it stands.
  NameAllocator names(parse_statement_ok("WITH \"T1\" AS (SELECT 1 AS t1_2) SELECT x AS __LUMARET_ORDER_1 FROM T1, "
                                         "t2 WHERE f(t1_3) = 'not_a_name'"),
                      &store);
  EXPECT_EQ(names.unused("t1"), "t1_4");
  EXPECT_EQ(names.unused("t1"), "t1_5");
  EXPECT_EQ(names.unused("t2"), "t2_2");
  EXPECT_EQ(names.unused("__lumaret_order_1"), "__lumaret_order_1_2");
  // A string literal names nothing.
  EXPECT_EQ(names.unused("not_a_name"), "not_a_name");
  // The policies' names are taken too.
  EXPECT_EQ(names.unused("t3"), "t3_2");
  EXPECT_EQ(names.unused("__lumaret_kill"), "__lumaret_kill_2");
  // Only a name it handed out is recognised, with what it was asked for.
  EXPECT_EQ(names.given_for("T1_4"), "t1");
  EXPECT_EQ(names.given_for("__lumaret_kill_2"), "__lumaret_kill");
  EXPECT_FALSE(names.given_for("t1"));
  EXPECT_FALSE(names.given_for("__lumaret_kill"));
}

TEST(NameAllocator, ASearchResumesWhereTheLastStoppedAndSkipsWhatWasTakenSince) {
  NameAllocator names(parse_statement_ok("SELECT a_3 FROM t"));
  EXPECT_EQ(names.unused("a"), "a");
  EXPECT_EQ(names.unused("A"), "A_2");  // ASCII case ignored: one series
  names.take("A_4");
  EXPECT_EQ(names.unused("a"), "a_5");      // past a_3 of the statement and a_4 taken since
  EXPECT_EQ(names.unused("a_6"), "a_6");    // another base hands out a name of the series
  EXPECT_EQ(names.unused("a"), "a_7");
  EXPECT_EQ(names.unused("a_5"), "a_5_2");
  for (int n = 8; n < 3000; ++n) ASSERT_EQ(names.unused("a"), "a_" + std::to_string(n));
  EXPECT_EQ(names.given_for("a_2999"), "a");
}

}  // namespace
}  // namespace lumaret::rewriter
