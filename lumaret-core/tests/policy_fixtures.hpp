// Policies and stores for the tests of the policy store and the source-set splits.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "policy.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret::testing {

inline PolicyIr policy(std::vector<std::string> sources, std::string constraint = "1 = 1",
                       Resolution on_fail = Resolution::remove()) {
  PolicyIr p;
  p.sources = std::move(sources);
  p.constraint = std::move(constraint);
  p.on_fail = std::move(on_fail);
  return p;
}

// Registers `p` as the host would (its constraint compiled by the store) and returns its id.
inline std::size_t add(PolicyStore& store, PolicyIr p) {
  auto id = store.register_maybe_parsed(std::move(p), std::nullopt);
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

// "a, b: <constraint>": what a split made of a policy.
inline std::string sources_and_constraint(const PolicyIr& p) {
  return fmt::format("{}: {}", fmt::join(p.sources, ", "), p.constraint);
}

}  // namespace lumaret::testing
