#include "policy_store/implication_groups.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace lumaret {

namespace {

bool is_bound(const std::optional<ThresholdPredicate>& threshold) {
  return threshold &&
         (threshold->direction == ThresholdDirection::LowerBound || threshold->direction == ThresholdDirection::UpperBound);
}

// Whether enforcing `kept` enforces `other` too: a bound and a stricter (or equal) one, or two identical
// policies.
Dominance implication(const CompiledPolicy& kept, const CompiledPolicy& other) {
  if (is_bound(kept.threshold) && other.threshold) return compare_thresholds(*kept.threshold, *other.threshold);
  return Dominance::NewDominated;
}

// Whether the bound `later`, ranked after `first` in its class, is of known order with it at another number:
// then every bound ranked after `later` is too (a float or double that stands for two numbers stands for every
// number between them), and `first` implies them all.
bool past_unknown_orders(const CompiledPolicy& first, const CompiledPolicy& later) {
  if (!is_bound(first.threshold) || !is_bound(later.threshold)) return false;
  const std::string& a = first.threshold->literal;
  const std::string& b = later.threshold->literal;
  if (a.empty() || b.empty()) return false;
  const int order = compare_literals_as_read(a, b);
  return order != 0 && order != COMPARISON_UNKNOWN && implication(first, later) == Dominance::NewDominated;
}

}  // namespace

bool ImplicationGroups::MemberOrder::before(const Place& a, const Place& b) {
  if (a.rank != b.rank) {
    static const BoundRank none;
    if (int c = compare_bound_ranks(a.rank ? *a.rank : none, b.rank ? *b.rank : none); c != 0) return c < 0;
  }
  return a.id < b.id;
}

std::optional<std::shared_ptr<const BoundRank>> ImplicationGroups::member_rank(const CompiledPolicy& policy) {
  if (!is_bound(policy.threshold)) return nullptr;
  auto rank = bound_rank(*policy.threshold);
  if (!rank) return std::nullopt;
  return std::make_shared<const BoundRank>(std::move(*rank));
}

void ImplicationGroups::enter(const std::string& name, std::size_t id, Policies policies, std::vector<bool>& implied) {
  if (name.empty()) return;
  Group& group = groups_[name];
  auto rank = member_rank(*policies[id]);
  if (!rank) ++group.unranked;
  // Copies of one policy, and bounds registered weakest first, go last: at the end, without a search.
  group.members.insert(group.members.end(), Member{std::move(rank).value_or(nullptr), id});
  join(group, id, policies, implied);
}

std::size_t ImplicationGroups::leave(const std::string& name, const CompiledPolicy& policy, Policies policies,
                                     std::vector<bool>& implied) {
  const std::size_t id = policy.id;
  implied[id] = false;
  if (name.empty()) return 0;
  auto found = groups_.find(name);
  if (found == groups_.end()) return 0;
  Group& group = found->second;
  const auto rank = member_rank(policy);
  if (!rank) --group.unranked;
  const BoundRank* filed = rank ? rank->get() : nullptr;
  group.members.erase(Place{filed, id});
  if (group.members.empty()) {
    groups_.erase(found);
    return 0;
  }
  // The members it implied are enforced again unless another live one implies them; a member that was itself
  // implied implied nothing that its enforcer does not.
  auto at = std::ranges::lower_bound(group.enforced, id);
  if (at == group.enforced.end() || *at != id) return 0;
  group.enforced.erase(at);
  if (group.unranked > 0) return settle_all(group, policies, implied);
  return settle_class(group, filed, policies, implied);
}

std::span<const std::size_t> ImplicationGroups::enforced(const std::string& name) const {
  auto found = groups_.find(name);
  if (found == groups_.end()) return {};
  return found->second.enforced;
}

void ImplicationGroups::join(Group& group, std::size_t id, Policies policies, std::vector<bool>& implied_flags) {
  bool implied = false;
  for (auto k = group.enforced.begin(); k != group.enforced.end() && !implied;) {
    switch (implication(*policies[*k], *policies[id])) {
      case Dominance::NewDominated: implied = true; break;
      case Dominance::RecordedDominated:
        implied_flags[*k] = true;
        k = group.enforced.erase(k);
        continue;
      case Dominance::Neither: break;
    }
    ++k;
  }
  implied_flags[id] = implied;
  if (!implied) group.enforced.insert(std::ranges::upper_bound(group.enforced, id), id);
}

std::size_t ImplicationGroups::settle_all(Group& group, Policies policies, std::vector<bool>& implied) {
  std::vector<std::size_t> ids;
  ids.reserve(group.members.size());
  for (const Member& member : group.members) ids.push_back(member.id);
  std::ranges::sort(ids);
  group.enforced.clear();
  for (std::size_t id : ids) join(group, id, policies, implied);
  return ids.size();
}

std::size_t ImplicationGroups::settle_class(Group& group, const BoundRank* rank, Policies policies,
                                            std::vector<bool>& implied) {
  const auto& members = group.members;
  // Whether a member is of the class.
  auto in_class = [rank](const Member& member) {
    if (!rank || !member.rank) return !rank && !member.rank;
    return same_bound_class(*member.rank, *rank);
  };
  // The first member of the class: the first of all for literals of known orders, else the first copy of the
  // literal.
  auto from = members.begin();
  if (rank && rank->unordered) {
    BoundRank first = *rank;
    first.strict = true;
    from = members.lower_bound(Place{&first, 0});
  }
  if (from == members.end() || !in_class(*from)) return 0;
  // Past the last member of the node of `at`, whose first member implies the others.
  auto node_end = [&members](decltype(from) at) {
    if (!at->rank) return members.end();
    BoundRank last = *at->rank;
    last.strict = false;
    return members.upper_bound(Place{&last, std::numeric_limits<std::size_t>::max()});
  };
  const CompiledPolicy& first = *policies[from->id];
  std::vector<std::size_t> standing{from->id};
  std::size_t looked = 1;
  for (auto at = node_end(from); at != members.end() && in_class(*at); at = node_end(at)) {
    ++looked;
    const CompiledPolicy& member = *policies[at->id];
    if (past_unknown_orders(first, member)) break;
    if (std::ranges::none_of(standing, [&](std::size_t k) {
          return implication(*policies[k], member) == Dominance::NewDominated;
        }))
      standing.push_back(at->id);
  }
  for (std::size_t id : standing) {
    implied[id] = false;
    if (auto at = std::ranges::lower_bound(group.enforced, id); at == group.enforced.end() || *at != id)
      group.enforced.insert(at, id);
  }
  return looked;
}

}  // namespace lumaret
