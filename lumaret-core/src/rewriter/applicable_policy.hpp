// One policy that applies to a scope being rewritten, as scope planning hands it on.
#pragma once

#include <cstddef>

#include "policy.hpp"

namespace lumaret {

struct ApplicablePolicy {
  // Borrowed from the compiled policy in the store: the entry must not outlive that borrow.
  const PolicyIr* policy = nullptr;
  // The policy's position in the store's policy list.
  std::size_t policy_id = 0;
  // The policy applies but is enforced as the constant FALSE (a sink policy whose required sources are not
  // all in the scope). Such an entry never takes part in dominance pruning.
  bool forced_false = false;

  bool operator==(const ApplicablePolicy&) const = default;
};

}  // namespace lumaret
