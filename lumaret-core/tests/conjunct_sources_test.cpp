/*
 * Checks which policy sources each constraint expression reads. The helper parses the text, asks
 * conjunct_source_keys for the set under the policy's table names, and prints it sorted in braces,
 * or "unknown" where no set comes back. The one test builds a policy with two sources, a source
 * alias and an aliased dimension table, then compares each case's printout.
 */
#include "source_sets/conjunct_sources.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source_sets/split.hpp"

namespace lumaret::source_sets {
namespace {

// "unknown", or the sorted source keys.
std::string sources_of(const std::string& text, const PolicyTableNames& names) {
  auto expr = parse_constraint_expr(text);
  EXPECT_TRUE(expr.has_value()) << text;
  // A parse failure is already recorded above; returning a distinct text keeps it from matching
  // any expected set.
  if (!expr) return "unparsed";
  auto sources = conjunct_source_keys(*expr, names);
  if (!sources) return "unknown";
  std::vector<std::string> keys;
  for (const TableKey& key : *sources) keys.push_back(key.as_str());
  // Sorting makes the printout independent of key order, so a and b print as {a,b} whichever comes
  // back first.
  std::sort(keys.begin(), keys.end());
  std::string joined;
  // A comma goes only between keys: for a then b, joined is "a", then "a,b"; with no keys it stays
  // empty and gives "{}".
  for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
  return "{" + joined + "}";
}

TEST(ConjunctSources, EveryChildIsEnteredAndAliasesResolve) {
  PolicyIr policy;
  policy.sources = {"a", "b"};
  policy.source_aliases = {{"x", "a"}};
  policy.dimension_tables = {"dim"};
  policy.dimension_aliases = {{"k", "dim"}};
  const PolicyTableNames names = PolicyTableNames::for_policy(policy);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.x > 1", "{a}"},
      {"X.v = 1 AND \"A\".w = 2", "{a}"},
      {"a.x > b.y", "{a,b}"},
      {"1 = 1", "{}"},
      {"z > 3", "{}"},
      {"k.z = 1 OR dim.z = 2", "{}"},
      {"CAST(b.y AS INT) > a.x", "{a,b}"},
      {"a.x LIKE b.pattern", "{a,b}"},
      {"a.x IS DISTINCT FROM b.y", "{a,b}"},
      {"count(DISTINCT a.id) FILTER (WHERE b.flag) > 1", "{a,b}"},
      {"CASE WHEN a.x THEN b.y END", "{a,b}"},
      {"count(b.*) > 1", "{b}"},
      {"q.y < 5", "unknown"},
      {"a.x > 1 AND count(q.*) > 0", "unknown"},
      {"a.x IN (SELECT y FROM c)", "unknown"},
      {"EXISTS (SELECT 1)", "unknown"},
      {"a.x > (SELECT 1)", "unknown"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sources_of(text, names), expected) << text;
}

}  // namespace
}  // namespace lumaret::source_sets
