#include "policy_store/implication_groups.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret {
namespace {

using testing::add;
using testing::policy;

// Deleting the bound that stands for the others, again and again, looks at the next bound alone: the work of
// one deletion is the same among 100 bounds as among 4,000. Bounds on an aggregate are settled in their
// implication group, bounds on a bare column (which SQLite may compare as text) in their number group; copies
// of one bound sit in one node of equal bounds.
TEST(ImplicationGroups, DeletingTheStandingBoundLooksAtTheNextOneAlone) {
  struct Case {
    const char* name;
    const char* op;
    const char* expression;
    int copies;
  };
  const Case cases[] = {
      {"lower bounds on an aggregate", ">", "sum(t.x)", 1},
      {"upper bounds on an aggregate", "<=", "sum(t.x)", 1},
      {"lower bounds on a column", ">=", "t.a", 1},
      {"upper bounds on a column, each twice", "<", "t.a", 2},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> most_looked;
    for (int count : {100, 4000}) {
      PolicyStore store;
      std::vector<std::size_t> ids;
      for (int i = 0; i < count; ++i)
        for (int copy = 0; copy < c.copies; ++copy)
          ids.push_back(add(store, policy({"t"}, fmt::format("{} {} {}", c.expression, c.op, i))));
      // Strictest first: the largest lower bound, the smallest upper bound; copies in the order of registration.
      if (c.op[0] == '>') std::ranges::reverse(ids);
      std::size_t most = 0;
      for (std::size_t id : ids) {
        const auto looked = store.deactivate_counting_group_members(id);
        ASSERT_TRUE(looked.has_value()) << c.name;
        most = std::max(most, *looked);
      }
      EXPECT_EQ(store.active_count(), 0u);
      most_looked.push_back(most);
    }
    // The next bound in each of the policy's two groups (a copy's own group, and its number group).
    EXPECT_EQ(most_looked.front(), most_looked.back()) << c.name;
    EXPECT_LE(most_looked.back(), 3u) << c.name;
  }
}

// The live ids and, per live id, whether it is enforced and whether it is enforced where bounds compare as
// numbers, in the order of registration.
struct Standing {
  std::vector<std::string> constraints;
  std::vector<bool> enforced;
  std::vector<bool> on_numbers;
  bool operator==(const Standing&) const = default;
};

Standing standing(const PolicyStore& store) {
  Standing out;
  for (std::size_t id : store.ids()) {
    out.constraints.push_back(store.live_policy(id)->policy.constraint);
    out.enforced.push_back(store.is_enforced(id));
    out.on_numbers.push_back(store.is_enforced_on_numbers(id));
  }
  return out;
}

// Files `p` as registration would, but with its threshold's number alone (as a record built otherwise than
// from SQL has it), when `literal` is false.
void file(PolicyStore& store, PolicyIr p, bool literal) {
  if (literal) {
    add(store, std::move(p));
    return;
  }
  PolicyStore scratch;
  CompiledPolicy record = *scratch.policies()[add(scratch, std::move(p))];
  if (record.threshold) record.threshold->literal.clear();
  record.id = store.size();
  ASSERT_TRUE(store.append(std::move(record)).has_value());
}

// After any sequence of registrations and deletions, the bounds that stand are those that a store given only
// the live policies, in the same order, lets stand: ties go to the strict bound, then to the earlier one, and
// bounds of no known order (numbers one float or double stands for, texts of a number no double holds,
// numbers beyond a float) all stand. Bounds without their literal are compared by their values.
TEST(ImplicationGroups, AfterChurnTheStandingBoundsAreThoseOfTheLivePoliciesAlone) {
  struct Case {
    const char* name;
    std::vector<const char*> numbers;
    bool literals = true;
  };
  const std::vector<Case> cases = {
      {"distinct numbers", {"1", "2", "3", "4", "5", "-2", "0"}},
      {"one number written several ways", {"5", "5.0", "05", "+5", "5e0", "5.00000000000000001", "6"}},
      {"numbers one float stands for", {"16777216", "16777217", "16777218", "16777219", "16777220", "33554433", "7"}},
      {"texts of a number no double holds",
       {"0.1", "0.10", "0.100", "0.1000000000000000055511151231257827021181583404541015625", "0.2", "0.09"}},
      {"numbers beyond a float", {"1e39", "1E39", "1e-50", "-1e39", "7", "1e39"}},
      {"all of them",
       {"1", "5", "5.0", "5.00000000000000001", "16777216", "16777217", "0.1", "0.10", "1e39", "1e-50", "-0", "0"}},
      {"numbers without their literals", {"1", "2", "2.0", "3", "-1", "16777216", "16777217"}, false},
  };
  const char* const ops[] = {">", ">=", "<", "<="};
  const char* const expressions[] = {"sum(t.x)", "t.a"};
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      std::mt19937 random(seed);
      auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
      PolicyStore store;
      std::vector<PolicyIr> registered;
      for (int step = 0; step < 160; ++step) {
        const std::vector<std::size_t> live = store.ids();
        // Registrations outnumber deletions at first, then deletions the registrations.
        if (!live.empty() && pick(160) < static_cast<std::size_t>(step)) {
          ASSERT_TRUE(store.deactivate(live[pick(live.size())]));
        } else {
          // One direction per seed keeps the groups full; strict and not, mixed.
          const char* op = ops[(seed % 2) * 2 + pick(2)];
          registered.push_back(policy(
              {"t"}, fmt::format("{} {} {}", expressions[pick(2)], op, c.numbers[pick(c.numbers.size())])));
          file(store, registered.back(), c.literals);
        }
        if (step % 20 != 19) continue;
        PolicyStore fresh;
        for (std::size_t id : store.ids()) file(fresh, registered[id], c.literals);
        ASSERT_EQ(standing(store), standing(fresh)) << c.name << ", seed " << seed << ", step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace lumaret
