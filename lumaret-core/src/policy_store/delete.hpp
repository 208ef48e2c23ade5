// Deleting a policy by describing it: the first live policy that agrees on every field the host gives is
// deactivated. Fields are compared exactly, as written, except the constraint, which is expanded the way
// registration expands it (so the text that registered a policy also deletes it).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identifiers.hpp"
#include "policy.hpp"
#include "policy_error.hpp"
#include "policy_store/policy_store.hpp"
#include "resolution.hpp"

namespace lumaret {

// What the host says of the policy to delete; an absent part is not compared.
struct PolicyDeleteFilter {
  // The policy's sources, same texts in the same order.
  std::optional<std::vector<std::string>> sources;
  std::optional<std::string> sink;
  // Compared with the stored constraint after the same expansion of UNIQUE and NOT UNIQUE.
  std::optional<std::string> constraint;
  // Same kind; for UDF and RELATION UDF also the same function name.
  std::optional<Resolution> on_fail;
  std::optional<std::string> description;

  // True when no part is given.
  bool empty() const { return !sources && !sink && !constraint && !on_fail && !description; }
};

// The ascending live ids among which a policy with these sources and this sink is searched: those filed
// under any of the sources (single- or multi-source) and under the sink; every live id when neither is
// given (an empty source list gives nothing to narrow by).
std::vector<std::size_t> candidate_ids_for_delete_lookup(const PolicyStore& store,
                                                         const std::optional<std::vector<std::string>>& sources,
                                                         const std::optional<TableKey>& sink);

// The first of `candidates` whose policy is live and matches every part of the filter. A filter that gives
// nothing matches nothing.
std::optional<std::size_t> find_policy_to_delete(std::span<const std::size_t> candidates, const PolicyStore& store,
                                                 const PolicyDeleteFilter& filter);

// The first live policy that matches every part of the filter, searched in the narrowest index the filter
// names (the policies of its constraint text, else of exactly its sources, else of its sink; every live
// policy when it names none), ascending; with the number of live policies it looked at. A filter that
// gives nothing matches nothing.
struct PolicySearch {
  std::optional<std::size_t> id;
  std::size_t examined = 0;
};
PolicySearch search_policy_to_delete(const PolicyStore& store, const PolicyDeleteFilter& filter);

// Looks the policy up and deactivates it: true when one was deleted, false when none matched. A filter that
// gives nothing is refused: deleting "any policy" is never what the host meant.
std::expected<bool, PolicyParseError> delete_policy(PolicyStore& store, const PolicyDeleteFilter& filter);

}  // namespace lumaret
