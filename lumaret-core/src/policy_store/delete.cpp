#include "policy_store/delete.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "rewriter/constraint_preprocess.hpp"

namespace lumaret {

namespace {

using IdSet = absl::flat_hash_set<std::size_t>;

void add_live_ids(IdSet& into, const PolicyIndex& index, const PolicyStore& store) {
  for (std::size_t id : PolicyIndexActiveIter(index, LivePolicies(store))) into.insert(id);
}

IdSet source_candidates(const PolicyStore& store, const std::vector<std::string>& sources) {
  IdSet ids;
  // A table named many times is looked up once.
  absl::flat_hash_set<TableKey> seen;
  for (const std::string& source : sources) {
    const TableKey key(source);
    if (!seen.insert(key).second) continue;
    if (auto single = store.scope_by_source().find(key); single != store.scope_by_source().end())
      add_live_ids(ids, single->second, store);
    const TableKeySet tables{key};
    for (const PolicyIndex* index : store.scope_source_sets().index_lists_for(tables, /*overlap=*/true))
      add_live_ids(ids, *index, store);
  }
  return ids;
}

IdSet sink_candidates(const PolicyStore& store, const TableKey& sink) {
  IdSet ids;
  if (auto found = store.by_sink().find(sink); found != store.by_sink().end()) add_live_ids(ids, found->second, store);
  return ids;
}

bool resolution_matches(const Resolution& policy, const Resolution& wanted) {
  if (policy.kind() != wanted.kind()) return false;
  return !wanted.has_function() || policy.function_name() == wanted.function_name();
}

bool policy_matches(const PolicyIr& policy, const PolicyDeleteFilter& filter,
                    const std::optional<std::string>& constraint) {
  if (filter.sources && policy.sources != *filter.sources) return false;
  if (filter.sink && policy.sink != filter.sink) return false;
  if (constraint && policy.constraint != *constraint) return false;
  if (filter.on_fail && !resolution_matches(policy.on_fail, *filter.on_fail)) return false;
  if (filter.description && policy.description != filter.description) return false;
  return true;
}

}  // namespace

std::vector<std::size_t> candidate_ids_for_delete_lookup(const PolicyStore& store,
                                                         const std::optional<std::vector<std::string>>& sources,
                                                         const std::optional<TableKey>& sink) {
  const bool by_sources = sources && !sources->empty();
  IdSet ids;
  if (by_sources && sink) {
    IdSet from_sink = sink_candidates(store, *sink);
    for (std::size_t id : source_candidates(store, *sources))
      if (from_sink.contains(id)) ids.insert(id);
  } else if (by_sources) {
    ids = source_candidates(store, *sources);
  } else if (sink) {
    ids = sink_candidates(store, *sink);
  } else {
    return store.ids();
  }
  std::vector<std::size_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

namespace {

// The store keeps constraints expanded; the given text is compared in the same form.
std::optional<std::string> expanded_constraint(const PolicyDeleteFilter& filter) {
  if (!filter.constraint) return std::nullopt;
  return rewriter::preprocess_policy_constraint(*filter.constraint);
}

template <class Ids>
PolicySearch first_match(Ids&& candidates, const PolicyStore& store, const PolicyDeleteFilter& filter,
                         const std::optional<std::string>& constraint) {
  PolicySearch search;
  for (std::size_t id : candidates) {
    const CompiledPolicy* policy = store.live_policy(id);
    if (!policy) continue;
    ++search.examined;
    if (policy_matches(policy->policy, filter, constraint)) {
      search.id = id;
      break;
    }
  }
  return search;
}

// The index that holds every policy the filter can match, the narrowest the filter names: the policies of
// its constraint text, else of exactly its sources, else of its sink. Null (with true) when the filter names
// one and no policy is filed there; nothing (false) when it names none of them.
std::pair<const PolicyIndex*, bool> narrowest_index(const PolicyStore& store, const PolicyDeleteFilter& filter,
                                                    const std::optional<std::string>& constraint) {
  if (constraint) return {store.ids_with_constraint(*constraint), true};
  if (filter.sources && !filter.sources->empty()) {
    absl::InlinedVector<TableKey, 4> keys;
    keys.reserve(filter.sources->size());
    for (const std::string& source : *filter.sources) keys.emplace_back(source);
    return {store.ids_with_sources(keys), true};
  }
  if (filter.sink) {
    auto found = store.by_sink().find(TableKey(*filter.sink));
    return {found == store.by_sink().end() ? nullptr : &found->second, true};
  }
  return {nullptr, false};
}

}  // namespace

std::optional<std::size_t> find_policy_to_delete(std::span<const std::size_t> candidates, const PolicyStore& store,
                                                 const PolicyDeleteFilter& filter) {
  if (filter.empty()) return std::nullopt;
  return first_match(candidates, store, filter, expanded_constraint(filter)).id;
}

PolicySearch search_policy_to_delete(const PolicyStore& store, const PolicyDeleteFilter& filter) {
  if (filter.empty()) return {};
  // The search walks one index, ascending, and stops at the first match: a deletion costs what the
  // policies sharing its constraint (or its sources, or its sink) make it cost, not every policy.
  const std::optional<std::string> constraint = expanded_constraint(filter);
  auto [index, narrowed] = narrowest_index(store, filter, constraint);
  if (!narrowed) return first_match(store.ids(), store, filter, constraint);
  if (!index) return {};
  return first_match(PolicyIndexActiveIter(*index, LivePolicies(store)), store, filter, constraint);
}

std::expected<bool, PolicyParseError> delete_policy(PolicyStore& store, const PolicyDeleteFilter& filter) {
  if (filter.empty())
    return std::unexpected(PolicyParseError::invalid_syntax(
        "policy deletion needs at least one of sources, sink, constraint, on_fail or description"));
  const std::optional<std::size_t> id = search_policy_to_delete(store, filter).id;
  return id && store.deactivate(*id);
}

}  // namespace lumaret
