// The full-push strategy: the statement is rewritten in place, every policy enforced where it applies.
#pragma once

#include "rewrite_strategy.hpp"

namespace lumaret {

class FullPushEngine final : public RewriteEngine {
 public:
  RewriteStrategy kind() const override { return RewriteStrategy::FullPush; }
  std::uint32_t priority() const override { return 0; }
  // A statement of a known kind without partial push, whose candidates' aggregates are all distributive or
  // each have a row-level form.
  bool matches(const LumaretRewriter& engine, const RewriteRequest& request) const override;
  // A copy of the statement rewritten in place and printed; never declines.
  std::expected<std::optional<std::string>, RewriteError> rewrite(const LumaretRewriter& engine,
                                                                  const RewriteRequest& request) const override;
};

// Whether the full push can enforce a non-distributive aggregate (its printed call): never array_agg,
// list, string_agg or median; otherwise when the registry gives its name a row-level form.
bool full_push_can_enforce_aggregate(std::string_view aggregate_text, const AggregateRegistry& registry);

}  // namespace lumaret
