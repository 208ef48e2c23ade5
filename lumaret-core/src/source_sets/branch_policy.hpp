// The policy a split makes for one part of a statement, and which policies a split may take apart.
#pragma once

#include <string>
#include <vector>

#include "policy.hpp"

namespace lumaret::source_sets {

// A policy may be split per source only when it has no sink, no dimension subquery and no required source,
// and removes or kills failing rows.
bool policy_is_splittable(const PolicyIr& policy);

// The part of `policy` that a split keeps for `sources` (texts as the policy writes them) with `constraint`:
// no required sources and no sink; only the source aliases that stand for one of `sources`; dimensions,
// sink alias, resolution and description as the policy has them.
PolicyIr branch_policy_for(const PolicyIr& policy, std::vector<std::string> sources, std::string constraint);

}  // namespace lumaret::source_sets
