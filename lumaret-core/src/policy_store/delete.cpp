#include "policy_store/delete.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "rewriter/constraint_preprocess.hpp"

namespace lumaret {

namespace {

using IdSet = absl::flat_hash_set<std::size_t>;

void add_live_ids(IdSet& into, const PolicyIndex& index, const PolicyStore& store) {
  for (std::size_t id : PolicyIndexActiveIter(index, LivePolicies(store))) into.insert(id);
}

IdSet source_candidates(const PolicyStore& store, const std::vector<std::string>& sources) {
  IdSet ids;
  for (const std::string& source : sources) {
    const TableKey key(source);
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

std::optional<std::size_t> find_policy_to_delete(std::span<const std::size_t> candidates, const PolicyStore& store,
                                                 const PolicyDeleteFilter& filter) {
  if (filter.empty()) return std::nullopt;
  // The store keeps constraints expanded; compare the given text in the same form.
  std::optional<std::string> constraint;
  if (filter.constraint) constraint = rewriter::preprocess_policy_constraint(*filter.constraint);
  for (std::size_t id : candidates) {
    const CompiledPolicy* policy = store.live_policy(id);
    if (policy && policy_matches(policy->policy, filter, constraint)) return id;
  }
  return std::nullopt;
}

std::expected<bool, PolicyParseError> delete_policy(PolicyStore& store, const PolicyDeleteFilter& filter) {
  if (filter.empty())
    return std::unexpected(PolicyParseError::invalid_syntax(
        "policy deletion needs at least one of sources, sink, constraint, on_fail or description"));
  std::optional<TableKey> sink;
  if (filter.sink) sink.emplace(*filter.sink);
  const std::vector<std::size_t> candidates = candidate_ids_for_delete_lookup(store, filter.sources, sink);
  const std::optional<std::size_t> id = find_policy_to_delete(candidates, store, filter);
  return id && store.deactivate(*id);
}

}  // namespace lumaret
