// Policies with two or more source tables, filed under their set of source keys: policies whose sources
// are the same tables, in any order, share one set and one id list. A lookup returns the id lists of the
// sets that share a table with a group of tables (overlap) or lie entirely inside it (subset).
//
// The index is generic over the key type (the store files table keys); keys arrive already normalised and
// are compared by value, sorted by `<`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "policy_index.hpp"

namespace lumaret {

template <class Key>
class BasicSourceSetPolicyIndex {
 public:
  // The sorted source keys of one set; a key given twice by a policy is kept twice.
  using KeyList = absl::InlinedVector<Key, 4>;
  // Borrowed id lists; they must not outlive a change to the index.
  using IndexLists = absl::InlinedVector<const PolicyIndex*, 8>;

  // Files `id` under the set of `source_keys` (in the policy's order). An id that an index cannot hold is
  // reported and nothing changes.
  [[nodiscard]] std::expected<void, RewriteError> register_policy(std::span<const Key> source_keys, std::size_t id) {
    if (id > MAX_INDEXED_POLICY_ID) return std::unexpected(RewriteError::invariant_violation("policy id exceeds u32"));
    KeyList sorted = sorted_keys(source_keys);
    // A set number freed by the deletion of a set's last policy is given again.
    const std::size_t next = free_sets_.empty() ? sets_.size() : free_sets_.back();
    auto [found, fresh] = set_ids_.try_emplace(sorted, next);
    const std::size_t set = found->second;
    if (fresh) {
      for (const Key& key : sorted) {
        // After the listings of the same set already made, so that a key held many times costs no shifting.
        std::vector<std::size_t>& numbers = by_table_[key];
        numbers.insert(std::upper_bound(numbers.begin(), numbers.end(), set), set);
      }
      if (set == sets_.size()) {
        sets_.push_back(std::move(sorted));
        indexes_.emplace_back();
      } else {
        free_sets_.pop_back();
        sets_[set] = std::move(sorted);
      }
    }
    if (auto pushed = indexes_[set].push_id(id); !pushed) return pushed;
    return ids_.push_id(id);
  }

  // Takes `id` out of the set of `source_keys` and out of `ids`; a set left without ids is dropped (its
  // number is free for a later set), so that lookups never meet it. An id not filed there changes nothing.
  void unregister_policy(std::span<const Key> source_keys, std::size_t id) {
    KeyList sorted = sorted_keys(source_keys);
    auto found = set_ids_.find(sorted);
    if (found == set_ids_.end()) return;
    const std::size_t set = found->second;
    indexes_[set].remove_id(id);
    ids_.remove_id(id);
    if (!indexes_[set].empty()) return;
    set_ids_.erase(found);
    for (const Key& key : sorted) {
      auto entry = by_table_.find(key);
      if (entry == by_table_.end()) continue;
      std::vector<std::size_t>& numbers = entry->second;
      // A key held twice lists the set twice: every listing goes.
      numbers.erase(std::remove(numbers.begin(), numbers.end(), set), numbers.end());
      if (numbers.empty()) by_table_.erase(entry);
    }
    sets_[set].clear();
    indexes_[set] = PolicyIndex();
    free_sets_.push_back(set);
  }

  // The id lists of the sets that share at least one key with `tables` (overlap), or whose keys are all
  // among `tables` (subset). `tables` holds distinct keys (a set); the lists come in ascending set order.
  template <class TableSet>
  IndexLists index_lists_for(const TableSet& tables, bool overlap) const {
    IndexLists lists;
    if (by_table_.empty()) return lists;
    std::vector<std::size_t> matched;
    if (overlap) {
      absl::flat_hash_set<std::size_t> taken;
      for (const auto& table : tables)
        if (auto entry = by_table_.find(table); entry != by_table_.end())
          for (std::size_t set : entry->second)
            if (taken.insert(set).second) matched.push_back(set);
    } else {
      // A set lies inside the tables when each of its keys is hit: a key held twice is listed twice in
      // `by_table_`, so it is hit twice.
      absl::flat_hash_map<std::size_t, std::size_t> hits;
      for (const auto& table : tables)
        if (auto entry = by_table_.find(table); entry != by_table_.end())
          for (std::size_t set : entry->second) ++hits[set];
      for (const auto& [set, count] : hits)
        if (count == sets_[set].size()) matched.push_back(set);
    }
    std::sort(matched.begin(), matched.end());
    for (std::size_t set : matched) lists.push_back(&indexes_[set]);
    return lists;
  }

  // The ids filed under exactly the keys `source_keys` (in any order), or null when no policy is.
  const PolicyIndex* index_for(std::span<const Key> source_keys) const {
    auto found = set_ids_.find(sorted_keys(source_keys));
    return found == set_ids_.end() ? nullptr : &indexes_[found->second];
  }

  // The distinct key lists; a list's position is its set number (a dropped set's list is empty).
  const std::vector<KeyList>& sets() const { return sets_; }
  // The ids filed under each set number.
  const std::vector<PolicyIndex>& indexes() const { return indexes_; }
  // Every id registered here and not taken out, ascending.
  std::vector<std::size_t> ids() const { return ids_.stored_ids(); }
  // The same, as an index to walk.
  const PolicyIndex& id_index() const { return ids_; }

 private:
  std::vector<KeyList> sets_;
  absl::flat_hash_map<KeyList, std::size_t> set_ids_;
  std::vector<PolicyIndex> indexes_;
  // For each key, the numbers of the sets holding it, ascending, once per occurrence in the set.
  absl::flat_hash_map<Key, std::vector<std::size_t>> by_table_;
  PolicyIndex ids_;
  // The numbers of dropped sets, given again before a new number.
  std::vector<std::size_t> free_sets_;

  static KeyList sorted_keys(std::span<const Key> source_keys) {
    KeyList sorted(source_keys.begin(), source_keys.end());
    std::stable_sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

}  // namespace lumaret
