// The implication groups of a store's policies (`CompiledPolicy::implication_group`, `number_group`): per
// group, its live members and those that no other live member implies (the enforced ones).
//
// A member implies another when enforcing it enforces the other: the policies of a group without a bound are
// identical copies, of which the earliest implies the rest; of two bounds of known order (`compare_thresholds`)
// the stricter implies the other, the strict one at an equal number, the earlier one of two equal bounds.
// Implication is transitive among bounds, so the enforced members are those that no live member implies: one
// where every two bounds are of known order, more where numbers that one float or double stands for (or that
// neither holds) leave bounds of no known order.
//
// The members are kept in the order of their ranks (`BoundRank`, then the id): a registration compares the new
// member with the enforced ones; the deletion of an enforced member walks from the first member of its class
// of literals, one node of equal bounds at a time, and stops at the first bound of known order with that first
// member and another number (the first implies it and every bound after it). Deleting the bound that stands
// for the others looks at the next one or the few that a float or double leaves of no known order with it,
// whatever the size of the group.
//
// A value type: copies are independent. Not synchronised.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "policy_store/compiled_policy.hpp"
#include "threshold.hpp"

namespace lumaret {

class ImplicationGroups {
 public:
  using Policies = std::span<const SharedCompiledPolicy>;

  // Files the live policy `policies[id]`, whose id is the largest of its group `name`, and compares it with the
  // group's enforced members: `implied` (by id) says whether another live member implies it, and of each
  // member it implies. An empty name files nothing.
  void enter(const std::string& name, std::size_t id, Policies policies, std::vector<bool>& implied);
  // Takes the deleted `policy` out of its group `name`, clears its flag, and brings back the members that only
  // it implied; `policies` holds every other member. Returns how many members it looked at to decide that.
  std::size_t leave(const std::string& name, const CompiledPolicy& policy, Policies policies,
                    std::vector<bool>& implied);
  // The enforced members of the group `name`, ascending; empty for a group without live members.
  std::span<const std::size_t> enforced(const std::string& name) const;

 private:
  // A member: its rank (a value never changed, which copies of the groups share), null for a policy without
  // bound and for a bound without literal, which rank alike; its id.
  struct Member {
    std::shared_ptr<const BoundRank> rank;
    std::size_t id = 0;
  };
  // A member's place, looked up without a member: its rank (null as above) and id.
  struct Place {
    const BoundRank* rank = nullptr;
    std::size_t id = 0;
  };
  struct MemberOrder {
    using is_transparent = void;
    static Place place(const Member& member) { return {member.rank.get(), member.id}; }
    static Place place(const Place& place) { return place; }
    static bool before(const Place& a, const Place& b);
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return before(place(a), place(b));
    }
  };
  struct Group {
    absl::btree_set<Member, MemberOrder> members;
    // The members that no other live member implies, ascending.
    std::vector<std::size_t> enforced;
    // Bounds without a literal (not read from SQL), which have no rank: while the group has one, a deletion
    // compares every pair in the order of registration.
    std::size_t unranked = 0;
  };

  // The rank under which `policy` is filed: null for a policy without a bound; none for a bound without literal
  // (filed as null).
  static std::optional<std::shared_ptr<const BoundRank>> member_rank(const CompiledPolicy& policy);
  // Compares the new member `id` with the enforced members.
  static void join(Group& group, std::size_t id, Policies policies, std::vector<bool>& implied);
  // Decides anew, in the order of registration, which members another implies. Returns the members looked at.
  static std::size_t settle_all(Group& group, Policies policies, std::vector<bool>& implied);
  // Finds the members of the class of `rank` (null: the group's one class) that no other member implies and
  // enforces them. Returns the members looked at.
  static std::size_t settle_class(Group& group, const BoundRank* rank, Policies policies, std::vector<bool>& implied);

  absl::flat_hash_map<std::string, Group> groups_;
};

}  // namespace lumaret
