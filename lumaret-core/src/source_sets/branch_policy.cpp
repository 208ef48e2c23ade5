/*
 * Decides whether a policy may be cut per source and builds the reduced policy that a cut keeps.
 * Callers check `policy_is_splittable` first; `branch_policy_for` starts from a default
 * `PolicyIr`, so every field it does not assign, such as sink and required sources, keeps its
 * default value.
 */
#include "source_sets/branch_policy.hpp"

#include <algorithm>
#include <utility>

namespace lumaret::source_sets {

bool policy_is_splittable(const PolicyIr& policy) {
  const auto kind = policy.on_fail.kind();
  return !policy.sink && policy.dimension_queries.empty() && policy.required_sources.empty() &&
         (kind == Resolution::Kind::Remove || kind == Resolution::Kind::Kill);
}

PolicyIr branch_policy_for(const PolicyIr& policy, std::vector<std::string> sources, std::string constraint) {
  PolicyIr branch;
  // Aliases are matched against `sources` by exact text, so this loop must run before `sources` is
  // moved into the branch on the next line.
  for (const auto& [alias, target] : policy.source_aliases)
    if (std::find(sources.begin(), sources.end(), target) != sources.end()) branch.source_aliases.emplace(alias, target);
  branch.sources = std::move(sources);
  branch.dimension_tables = policy.dimension_tables;
  branch.dimension_aliases = policy.dimension_aliases;
  branch.dimension_queries = policy.dimension_queries;
  branch.sink_alias = policy.sink_alias;
  branch.constraint = std::move(constraint);
  branch.on_fail = policy.on_fail;
  branch.description = policy.description;
  return branch;
}

}  // namespace lumaret::source_sets
