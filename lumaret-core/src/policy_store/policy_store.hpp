// The registry of compiled policies and the id indexes from which candidate lookups are answered.
//
// A policy's id is its position in the policy list; ids are never reused. Deleting a policy takes it out of
// every index and list and puts the one shared retired record (inactive, empty) in its place, so that
// lookups, registrations and deletions cost what the live policies make them cost, and a deleted policy
// keeps no memory but its place in the list, however many policies came and went. The store also owns the interners through which the keys and constraint
// texts of its policies are shared.
//
// A live policy that another live policy implies (the same policy registered again, or a REMOVE bound that
// a stricter bound of the same group enforces: `CompiledPolicy::implication_group`) is not enforced: the
// candidate lookups skip it. This is decided when a policy is registered or deleted, so that deleting the
// stricter policy brings back the ones it implied (`ImplicationGroups`): a registration compares the new member
// with the enforced ones, and the deletion of an enforced member finds the next in the order of the bounds.
//
// Not synchronised: its owner changes it with exclusive access. Views and id lists borrowed from it must
// not outlive a change to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "intern.hpp"
#include "policy.hpp"
#include "policy_compile.hpp"
#include "policy_index.hpp"
#include "policy_store/compiled_policy.hpp"
#include "policy_store/implication_groups.hpp"
#include "policy_store/interners.hpp"
#include "rewrite_stats.hpp"
#include "source_set_index.hpp"

namespace lumaret {

using SourceSetPolicyIndex = BasicSourceSetPolicyIndex<TableKey>;

class PolicyStore {
 public:
  using KeyedIndexes = absl::flat_hash_map<TableKey, PolicyIndex>;
  template <class Key>
  using KeyInterner = PolicyInterners::KeyInterner<Key>;

  // The empty store.
  PolicyStore() = default;
  // An empty store whose interners start as copies of `parent`'s, so that keys and constraint texts the
  // parent knows are shared with it. Used for branch stores.
  static PolicyStore sharing_interners_of(const PolicyStore& parent);

  // ---------------------------------------------------------------------------------------------------------
  // Interning

  // The one shared key of `normalize_key(name)`, whatever the spelling of `name`.
  TableKey intern_table_key(std::string_view name) { return interners_.intern_table_key(name); }
  ColumnKey intern_column_key(std::string_view name) { return interners_.intern_column_key(name); }
  // The one shared string of exactly `text`.
  SharedStr intern_constraint_text(std::string_view text) { return interners_.intern_constraint_text(text); }
  // The interners, read by a staged set that compiles policies beside the store (`PolicyInterners::over`).
  const PolicyInterners& interners() const { return interners_; }
  // Takes in the new entries of a staged set compiled over this store's interners.
  void adopt_interners(PolicyInterners staged) { std::move(staged).merge_into(interners_); }

  // ---------------------------------------------------------------------------------------------------------
  // Changes

  // Compiles the policy (parsing its constraint with the DuckDB built-in aggregates when no parsed
  // constraint is given; a constraint that does not parse leaves the policy without compiled expression),
  // files it in the indexes and appends it. Returns its id. Fails only on a broken invariant (an id that
  // does not fit an index), and then changes nothing. Given `scan_ready_registry`, the record gets its
  // row-level form before it is stored (as `finalize_policy_scan_ready` would give it afterwards).
  std::expected<std::size_t, RewriteError> register_maybe_parsed(PolicyIr policy,
                                                                 std::optional<ParsedPolicyConstraint> parsed,
                                                                 const AggregateRegistry* scan_ready_registry = nullptr);
  // Compiles a policy whose constraint is already parsed (a branch policy; the expression is not parsed
  // again), files and appends it. Returns its id; fails only on a broken invariant.
  std::expected<std::size_t, RewriteError> register_branch_policy(PolicyIr policy, sqlkit::Expr constraint);
  // Files a compiled policy in the indexes, counts it and appends it; its `id` must be the current number
  // of policies. Returns that id. Fails only on a broken invariant (an id that does not fit an index, or a
  // record whose id is not the next one), and then changes nothing.
  std::expected<std::size_t, RewriteError> append(CompiledPolicy policy);
  // Appends the place of a policy already deleted (a store compiled again keeps the ids): its id, which is
  // returned, and nothing else.
  std::size_t append_deleted();
  // Stores the row-level form of the policy's constraint (the record is replaced); an unknown id changes
  // nothing.
  void set_scan_ready_expr(std::size_t id, sqlkit::Expr expr);
  // Marks the policy inactive, lowers the counters, takes it out of every index and puts the retired record
  // in its place. False for an unknown or already inactive id.
  bool deactivate(std::size_t id);
  // As `deactivate`, and says how many members of the policy's implication and number groups it looked at to
  // decide which of them are enforced now; nothing for an unknown or already inactive id.
  std::optional<std::size_t> deactivate_counting_group_members(std::size_t id);

  // ---------------------------------------------------------------------------------------------------------
  // Reading

  const std::vector<SharedCompiledPolicy>& policies() const { return policies_; }
  std::size_t size() const { return policies_.size(); }
  // Below the policy count and active.
  bool is_live(std::size_t id) const { return id < policies_.size() && policies_[id]->active; }
  // Live and implied by no other live policy: what the candidate lookups return.
  bool is_enforced(std::size_t id) const { return is_live(id) && !implied_[id]; }
  // Enforced, and implied by no other live bound of its number group (`CompiledPolicy::number_group`):
  // what the lookups return for a target that compares every bound as numbers.
  bool is_enforced_on_numbers(std::size_t id) const { return is_enforced(id) && !number_implied_[id]; }
  // Whether a live bound of the policy's number group that implies it on those targets is among `ids`.
  template <class IdSet>
  bool number_implier_among(std::size_t id, const IdSet& ids) const {
    if (!is_live(id) || !number_implied_[id]) return false;
    return std::ranges::any_of(number_groups_.enforced(policies_[id]->number_group),
                               [&](std::size_t k) { return ids.contains(k); });
  }
  // The policy under a live id, else null.
  const CompiledPolicy* live_policy(std::size_t id) const { return is_live(id) ? policies_[id].get() : nullptr; }
  // Every live id, ascending (the order of registration).
  std::vector<std::size_t> ids() const { return ids_.stored_ids(); }

  // Deleted policies whose place holds anything but the retired record: none, whatever came and went.
  std::size_t deleted_records_held() const;

  // Active policies: in all, and by resolution (KILL and UDF counted together).
  std::size_t active_count() const { return active_count_; }
  std::size_t remove_count() const { return remove_count_; }
  std::size_t ui_count() const { return ui_count_; }
  std::size_t udf_count() const { return udf_count_; }
  std::size_t relation_udf_count() const { return relation_udf_count_; }
  // Active policies whose constraint aggregates.
  std::size_t aggregating_count() const { return aggregating_count_; }
  // Active policies with dimension tables or subqueries.
  std::size_t dimension_count() const { return dimension_count_; }
  // Whether an active policy's SQL names `lower` (ASCII lower-cased; `CompiledPolicy::names`).
  bool names_identifier(const std::string& lower) const { return active_names_.contains(lower); }
  // Whether an active policy's constraint reads, in a subquery, a table whose name (its last part, ASCII
  // lower-cased) is `lower` (`CompiledPolicy::constraint_tables`).
  bool constraint_reads_table(std::string_view lower) const {
    return active_constraint_tables_.contains(absl::string_view(lower.data(), lower.size()));
  }

  // The indexes. Scope and enforcement lookups file policies identically and differ only in how they read
  // the indexes, so both families are one set of indexes here.
  const KeyedIndexes& scope_by_source() const { return by_source_; }
  const KeyedIndexes& enforcement_by_source() const { return by_source_; }
  const PolicyIndex& scope_global() const { return global_; }
  const PolicyIndex& enforcement_global() const { return global_; }
  const SourceSetPolicyIndex& scope_source_sets() const { return source_sets_; }
  const SourceSetPolicyIndex& enforcement_source_sets() const { return source_sets_; }
  const KeyedIndexes& by_sink() const { return by_sink_; }
  const KeyedIndexes& join_pushdown() const { return join_pushdown_; }

  const KeyInterner<TableKey>& table_keys() const { return interners_.table_keys(); }
  const KeyInterner<ColumnKey>& column_keys() const { return interners_.column_keys(); }
  const StringInterner& constraint_texts() const { return interners_.constraint_texts(); }

  // ---------------------------------------------------------------------------------------------------------
  // Candidate lookups. None fails; views and lists come out ascending, each enforced id once (the lookup by
  // table name: each live id).

  // The policies that may apply to a scope reading `tables`: those whose one source is among them, those
  // whose sink is `sink`, those with neither source nor sink, and those whose two or more sources all lie
  // among the tables (with `overlap`, at least one of them).
  // With `on_numbers`, for a target that compares every bound as numbers, the bounds another bound of their
  // number group implies are left out too.
  MergedPolicyIndexView candidate_scope_lookup(const TableKeySet& tables, const std::optional<TableKey>& sink,
                                               bool overlap, bool on_numbers = false) const;
  // As the scope lookup without a sink, multi-source policies matched by overlap.
  MergedPolicyIndexView enforcement_candidate_lookup(const TableKeySet& tables) const;
  // The live ids of the scope lookup without sink, by subset.
  std::vector<std::size_t> candidate_ids_for_tables(const TableKeySet& tables) const;
  // The live candidates of the scope lookup by subset, each with a copy of its policy.
  std::vector<std::pair<std::size_t, PolicyIr>> candidate_entries_for_scope(const TableKeySet& tables,
                                                                            const std::optional<TableKey>& sink) const;
  // Whether a live policy names `table` as one of its sources or as its sink.
  bool names_table(const TableKey& table) const;
  // The live policies with a source or sink whose name, in whatever schema, is `table` (compared with the
  // last dot-separated part of their keys): the policies that a table named `table` may concern.
  std::vector<std::size_t> policies_naming_table(std::string_view table) const;
  // The ids filed under exactly the source keys `keys` (one key: the single-source policies of that table),
  // or under the constraint text `constraint` (as stored, expanded); null when none is. Deletion narrows
  // its search by them.
  const PolicyIndex* ids_with_sources(std::span<const TableKey> keys) const;
  const PolicyIndex* ids_with_constraint(std::string_view constraint) const;
  // The live single-source REMOVE policies without sink or required sources filed under `table`.
  std::vector<std::size_t> join_pushdown_candidates(const TableKey& table) const;
  // A copy of the compiled constraint of a live policy, its dimensions read through their lookups;
  // otherwise `text` parsed (the parse counted in `stats` when given), or the error of parsing it. A policy
  // with dimensions whose constraint did not compile is refused.
  std::expected<sqlkit::Expr, RewriteError> constraint_expr(std::size_t id, std::string_view text,
                                                            RewriteStatsCell* stats) const;

 private:
  // Swaps in `record` for the policy at its id.
  void replace(CompiledPolicy record);
  std::expected<void, RewriteError> index_entry(const CompiledPolicy& policy);
  // Takes the policy out of every index `index_entry` filed it in.
  void unindex_entry(const CompiledPolicy& policy);
  void count_resolution(const CompiledPolicy& policy, bool add);

  std::vector<SharedCompiledPolicy> policies_;
  KeyedIndexes by_source_;
  KeyedIndexes by_sink_;
  KeyedIndexes join_pushdown_;
  // By the last part of each source and sink key.
  absl::flat_hash_map<std::string, PolicyIndex> by_table_name_;
  // By the stored constraint text.
  absl::flat_hash_map<std::string, PolicyIndex> by_constraint_;
  PolicyIndex global_;
  SourceSetPolicyIndex source_sets_;
  // Every live id; a bitmap once large, so that a deletion takes its id out in time that does not grow
  // with the number of policies.
  PolicyIndex ids_;
  // Per id: implied by another live policy of its group.
  std::vector<bool> implied_;
  // Per implication group, its live members and the enforced ones; a group without any is dropped.
  ImplicationGroups groups_;
  // The same for the number groups, and per id whether a live bound of its number group implies it.
  ImplicationGroups number_groups_;
  std::vector<bool> number_implied_;

  PolicyInterners interners_;

  std::size_t remove_count_ = 0;
  std::size_t ui_count_ = 0;
  std::size_t udf_count_ = 0;
  std::size_t relation_udf_count_ = 0;
  std::size_t aggregating_count_ = 0;
  std::size_t dimension_count_ = 0;
  std::size_t active_count_ = 0;
  // Per name of the active policies' SQL, how many of them name it.
  absl::flat_hash_map<std::string, std::size_t> active_names_;
  absl::flat_hash_map<std::string, std::size_t> active_constraint_tables_;
};

}  // namespace lumaret
