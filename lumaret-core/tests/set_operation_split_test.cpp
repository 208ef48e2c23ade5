/*
 * Tests how the policies stored for a set operation are assigned to its two operands. A policy
 * over several sources has its conjuncts split so that each operand gets the ones on sources it
 * reads. A policy that cannot be enforced operand by operand is refused with an
 * unsupported-combination error. Assignments are compared in the fixtures' "sources: constraint"
 * text form.
 */
#include "source_sets/rewrites.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::source_sets {
namespace {

using testing::add;
using testing::policy;
using Described = std::vector<std::string>;

Described describe(const std::vector<BranchPolicyEntry>& entries) {
  Described described;
  for (const BranchPolicyEntry& entry : entries)
    described.push_back(testing::sources_and_constraint(entry.policy));
  return described;
}

// The query's body must be a set operation; `std::get` throws on any other body. Only the two
// operands are handed to the split.
std::expected<SetOperationBranches, RewriteError> split(const PolicyStore& store, const std::string& sql) {
  const sqlkit::Query query = testing::parse_query_ok(sql);
  const auto& op = std::get<sqlkit::SetOperation>(*query.body);
  return split_set_operation_policies_for_store(store, *op.left, *op.right);
}

constexpr const char* A_UNION_B = "(SELECT x FROM a) UNION (SELECT y FROM b)";

struct Case {
  std::string constraint;
  std::string sql;
  Described left, right;
};

// A conjunct on no source, such as `1 = 1`, is copied to each operand. An operand that reads every
// source of the policy gets it whole. If the other operand reads none of them, as with `c`, that
// one gets the whole policy too.
TEST(SetOperationSplit, ConjunctsGoToTheOperandsThatReadTheirSources) {
  const std::vector<Case> cases = {
      {"a.x > 1 AND b.y < 5", A_UNION_B, {"a: a.x > 1"}, {"b: b.y < 5"}},
      {"a.x > 1 AND b.y < 5 AND 1 = 1", A_UNION_B, {"a: a.x > 1 AND 1 = 1"}, {"b: b.y < 5 AND 1 = 1"}},
      {"a.x > 1 AND b.y < 5", "SELECT x FROM a JOIN b ON true EXCEPT SELECT y FROM b",
       {"a, b: a.x > 1 AND b.y < 5"}, {"b: b.y < 5"}},
      // Every operand reads both sources: nothing to split.
      {"a.x > 1 AND b.y < 5", "SELECT x FROM a, b UNION ALL SELECT y FROM b, a",
       {"a, b: a.x > 1 AND b.y < 5"}, {"a, b: a.x > 1 AND b.y < 5"}},
      // The constraint concerns the left operand only, which reads every source: whole to both.
      {"a.x > 1 AND b.y < 5", "SELECT x FROM a, b UNION SELECT z FROM c",
       {"a, b: a.x > 1 AND b.y < 5"}, {"a, b: a.x > 1 AND b.y < 5"}},
  };
  for (const Case& c : cases) {
    PolicyStore store;
    add(store, policy({"a", "b"}, c.constraint));
    auto branches = split(store, c.sql);
    ASSERT_TRUE(branches.has_value()) << c.sql << ": " << branches.error().to_string();
    EXPECT_EQ(describe(branches->left), c.left) << c.constraint << " / " << c.sql;
    EXPECT_EQ(describe(branches->right), c.right) << c.constraint << " / " << c.sql;
  }
}

// A one-source policy is never split: it goes whole to the right operand as well, though that
// operand reads only b.
TEST(SetOperationSplit, SingleSourcePoliciesGoWholeToBothOperands) {
  PolicyStore store;
  add(store, policy({"a"}, "a.x > 1"));
  auto branches = split(store, A_UNION_B);
  ASSERT_TRUE(branches.has_value());
  EXPECT_EQ(describe(branches->left), Described{"a: a.x > 1"});
  EXPECT_EQ(describe(branches->right), Described{"a: a.x > 1"});
}

// Each operand's policy keeps only the alias entries its own conjuncts use: x for the left, y for
// the right.
TEST(SetOperationSplit, OperandPoliciesKeepTheirOwnSourceAliases) {
  PolicyStore store;
  PolicyIr p = policy({"a", "b"}, "x.v > 1 AND y.w < 2");
  p.source_aliases = {{"x", "a"}, {"y", "b"}};
  add(store, p);
  auto branches = split(store, A_UNION_B);
  ASSERT_TRUE(branches.has_value());
  ASSERT_EQ(branches->left.size(), 1u);
  ASSERT_EQ(branches->right.size(), 1u);
  EXPECT_EQ(branches->left[0].policy.source_aliases, (PolicyNameMap{{"x", "a"}}));
  EXPECT_EQ(branches->left[0].policy.constraint, "x.v > 1");
  EXPECT_EQ(branches->right[0].policy.source_aliases, (PolicyNameMap{{"y", "b"}}));
}

// A policy whose sources are spread over the operands is never left unenforced: the rewrite is refused.
TEST(SetOperationSplit, APolicyThatCannotBeEnforcedPerOperandIsRefused) {
  // Refused, in order: a conjunct comparing both sources, a conjunct on a table that is no source,
  // UDF and UI resolutions, and a policy whose conjuncts all concern a alone.
  std::vector<PolicyIr> refused = {
      policy({"a", "b"}, "a.x = b.y"),
      policy({"a", "b"}, "a.x > 1 AND q.y < 5"),
      policy({"a", "b"}, "a.x > 1 AND b.y < 5", Resolution::udf("f")),
      policy({"a", "b"}, "a.x > 1 AND b.y < 5", Resolution::ui()),
      // Concerns a only: given whole to both, it would be enforced in neither.
      policy({"a", "b"}, "count(*) > 0 AND a.x > 1"),
  };
  // A policy with a sink is refused as well, even though its constraint alone would split.
  refused.push_back(policy({"a", "b"}, "a.x > 1 AND b.y < 5"));
  refused.back().sink = "s";
  for (PolicyIr& p : refused) {
    PolicyStore store;
    // The constraint is copied before the policy is moved into the store, so the failure message
    // can still name it.
    const std::string constraint = p.constraint;
    add(store, std::move(p));
    auto branches = split(store, A_UNION_B);
    ASSERT_FALSE(branches.has_value()) << constraint;
    EXPECT_EQ(branches.error().kind(), ErrorKind::UnsupportedPolicyCombination);
    EXPECT_TRUE(branches.error().to_string().starts_with("unsupported query form: policy over (a, b) "))
        << branches.error().to_string();
  }
}

}  // namespace
}  // namespace lumaret::source_sets
