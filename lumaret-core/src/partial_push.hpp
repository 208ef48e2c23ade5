// The partial-push strategy: a query with a plain SELECT body becomes a split of base query and policy
// evaluation joined back together.
#pragma once

#include "rewrite_strategy.hpp"

namespace lumaret {

class PartialPushEngine final : public RewriteEngine {
 public:
  RewriteStrategy kind() const override { return RewriteStrategy::PartialPush; }
  std::uint32_t priority() const override { return 10; }
  // A statement of a known kind when partial push is asked for or an aggregate is not distributive.
  bool matches(const LumaretRewriter& engine, const RewriteRequest& request) const override;
  // Declines every request for now: the split query is not built yet.
  std::expected<std::optional<std::string>, RewriteError> rewrite(const LumaretRewriter& engine,
                                                                  const RewriteRequest& request) const override;
};

}  // namespace lumaret
