/*
 * Tests policy_json_text, which writes a PolicyIr as JSON with two-space indents under a single
 * "Tvr" key, and checks that a copied PolicyIr is independent of the original.
 */
#include "policy.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(PolicyJson, WritesTheFullDocument) {
  PolicyIr policy;
  policy.sources = {"orders", "customers"};
  policy.required_sources = {"customers"};
  policy.dimension_tables = {"regions"};
  policy.dimension_aliases = {{"r", "regions"}, {"q", "q"}};
  policy.dimension_queries = {{"q", "(SELECT id FROM u)"}};
  policy.sink = "audit";
  policy.sink_alias = "A";
  policy.source_aliases = {{"o", "orders"}};
  policy.constraint = "sum(o.amount) > 100 AND o.note <> 'say \"hi\"'";
  policy.on_fail = Resolution::udf("notify");
  policy.description = "Keeps totals private";
  // The alias map inserted r first, yet q comes out first. Inner double quotes are escaped, and a
  // UDF resolution is written as an object holding the function name.
  EXPECT_EQ(policy_json_text(policy), R"json({
  "Tvr": {
    "sources": [
      "orders",
      "customers"
    ],
    "required_sources": [
      "customers"
    ],
    "dimension_tables": [
      "regions"
    ],
    "dimension_aliases": {
      "q": "q",
      "r": "regions"
    },
    "dimension_queries": {
      "q": "(SELECT id FROM u)"
    },
    "sink": "audit",
    "sink_alias": "A",
    "source_aliases": {
      "o": "orders"
    },
    "constraint": "sum(o.amount) > 100 AND o.note <> 'say \"hi\"'",
    "on_fail": {
      "Udf": "notify"
    },
    "description": "Keeps totals private"
  }
})json");
}

TEST(PolicyJson, AbsentPartsAreNullOrEmpty) {
  PolicyIr policy;
  policy.constraint = "x";
  policy.on_fail = Resolution::kill();
  // Absent optional fields are null, and empty lists and maps are [] and {}. A kill resolution is
  // the bare string "Kill".
  EXPECT_EQ(policy_json_text(policy), R"json({
  "Tvr": {
    "sources": [],
    "required_sources": [],
    "dimension_tables": [],
    "dimension_aliases": {},
    "dimension_queries": {},
    "sink": null,
    "sink_alias": null,
    "source_aliases": {},
    "constraint": "x",
    "on_fail": "Kill",
    "description": null
  }
})json");
}

TEST(PolicyJson, CopiesShareNothing) {
  PolicyIr policy;
  policy.sources = {"t"};
  policy.on_fail = Resolution::relation_udf("f");
  PolicyIr copy = policy;
  copy.sources[0] = "u";
  EXPECT_EQ(policy.sources[0], "t");
  // Changing the copy's sources leaves the original alone, and the resolutions still compare
  // equal.
  EXPECT_EQ(copy.on_fail, policy.on_fail);
}

}  // namespace
}  // namespace lumaret
