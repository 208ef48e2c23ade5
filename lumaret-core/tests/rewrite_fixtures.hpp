// Whole statements through a fresh engine, for the tests of the rewriter.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog.hpp"
#include "policy.hpp"
#include "rewriter/rewriter.hpp"

namespace lumaret::testing {

// A statement and what the rewrite makes of it.
struct RewriteCase {
  const char* sql;
  const char* expected;
};

// Policies, a statement and what the rewrite makes of it.
struct PolicyCase {
  std::vector<PolicyIr> policies;
  const char* sql;
  std::string expected;
};

// The rewritten SQL, or "error <code>: <message>".
inline std::string rewrite_with(const std::vector<PolicyIr>& policies, const std::string& sql) {
  LumaretRewriter engine;
  for (const PolicyIr& policy : policies) EXPECT_TRUE(engine.register_policy(policy).has_value());
  auto out = engine.rewrite(sql);
  return out ? *out : "error " + std::string(out.error().code()) + ": " + out.error().to_string();
}

// The same, on an engine that has read the catalog record `catalog` (JSON) first.
inline std::string rewrite_with(const std::vector<PolicyIr>& policies, const std::string& sql,
                                std::string_view catalog) {
  LumaretRewriter engine;
  auto snapshot = read_catalog_snapshot(catalog);
  EXPECT_TRUE(snapshot.has_value()) << catalog;
  if (snapshot) engine.apply_catalog_snapshot(std::move(*snapshot));
  for (const PolicyIr& policy : policies) EXPECT_TRUE(engine.register_policy(policy).has_value());
  auto out = engine.rewrite(sql);
  return out ? *out : "error " + std::string(out.error().code()) + ": " + out.error().to_string();
}

}  // namespace lumaret::testing
