/*
 * Keeps the policy list, the id indexes, the implication groups and the counters in step.
 * Registration compiles a record through the store's interners and hands it to append. Append
 * files the record in the indexes, counts it, pushes it with its two implied flags and enters it
 * into its groups. Deactivation undoes each of those steps and puts the shared retired record in
 * the record's place. Candidate lookups merge the indexes matching a scope into one view, filtered
 * by whether each id is enforced.
 */
#include "policy_store/policy_store.hpp"

#include <algorithm>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "policy_store/compile.hpp"
#include "sql/expr.hpp"

namespace lumaret {

namespace {

// The text after the last "." of a key: the table's own name, without its schema.
std::string_view table_name_part(std::string_view key) {
  // rfind takes the last dot, so "db.sales.orders" gives "orders"; a key without a dot comes back
  // whole.
  std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// The table names (the last part of each source and sink key), distinct and sorted, under which the
// policy is filed for the lookup by table name.
absl::InlinedVector<std::string_view, 4> indexed_table_names(const CompiledPolicy& policy) {
  absl::InlinedVector<std::string_view, 4> names;
  // Sorting and then std::unique drop repeats, so a policy reading "a.t" and writing "b.t" is
  // filed once under "t".
  for (const TableKey& key : policy.source_keys) names.push_back(table_name_part(key.as_str()));
  if (policy.sink_key) names.push_back(table_name_part(policy.sink_key->as_str()));
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Takes `id` out of the index under `key`, and drops an index left empty.
template <class Indexes, class Key>
void take_out(Indexes& indexes, const Key& key, std::size_t id) {
  // A missing key returns at once, so taking out an id that was never filed does nothing.
  auto found = indexes.find(key);
  if (found == indexes.end()) return;
  found->second.remove_id(id);
  // Erasing emptied indexes keeps the maps sized by the live policies, not by everything ever
  // registered.
  if (found->second.empty()) indexes.erase(found);
}

// What the place of every deleted policy holds: inactive, without policy, keys or id. Shared by every
// store; never changed.
const SharedCompiledPolicy& retired_record() {
  // Built once, on the first call; every deleted place points at this same object.
  static const SharedCompiledPolicy retired = [] {
    CompiledPolicy record;
    record.id = static_cast<std::size_t>(-1);
    record.active = false;
    return std::make_shared<const CompiledPolicy>(std::move(record));
  }();
  return retired;
}

}  // namespace

// Only the interners are copied; policies, indexes and counters start empty.
PolicyStore PolicyStore::sharing_interners_of(const PolicyStore& parent) {
  PolicyStore store;
  store.interners_ = parent.interners_;
  return store;
}

// ---------------------------------------------------------------------------------------------------------
// Changes

std::expected<std::size_t, RewriteError> PolicyStore::register_maybe_parsed(
    PolicyIr policy, std::optional<ParsedPolicyConstraint> parsed, const AggregateRegistry* scan_ready_registry) {
  if (!parsed) {
    // A constraint that does not parse is registered all the same, without compiled expression.
    auto compiled = parse_policy_constraint_with_registry(policy.constraint, AggregateRegistry::builtins(SqlDialect::DuckDb));
    // A parse failure is dropped here: `parsed` stays empty and the record is compiled without an
    // expression.
    if (compiled) parsed = std::move(*compiled);
  }
  // The id passed is the current list size, which append checks again.
  CompiledPolicy record = compile_registered_policy(interners_, policies_.size(), std::move(policy), std::move(parsed));
  // Set before append because the stored record is const behind a shared pointer; setting it later
  // needs a copy and a replace.
  if (scan_ready_registry) record.scan_ready_expr = scan_ready_form(record, *scan_ready_registry);
  return append(std::move(record));
}

std::expected<std::size_t, RewriteError> PolicyStore::register_branch_policy(PolicyIr policy,
                                                                          sqlkit::Expr constraint) {
  return append(compile_branch_policy(interners_, policies_.size(), std::move(policy), std::move(constraint)));
}

std::expected<std::size_t, RewriteError> PolicyStore::append(CompiledPolicy policy) {
  const std::size_t id = policy.id;
  // Ids must equal positions: with 5 places held, deleted ones included, only id 5 is accepted.
  if (id != policies_.size())
    return std::unexpected(RewriteError::invariant_violation(
        fmt::format("compiled policy id {} is not the next id {}", id, policies_.size())));
  // Checked before any index is touched, so that a refused policy leaves every index as it was.
  if (id > MAX_INDEXED_POLICY_ID) return std::unexpected(RewriteError::invariant_violation("policy id exceeds u32"));
  if (auto indexed = index_entry(policy); !indexed) return std::unexpected(std::move(indexed.error()));
  // The record is marked active here, while it can still be changed before it becomes const.
  policy.active = true;
  count_resolution(policy, true);
  for (const std::string& name : policy.names) ++active_names_[name];
  for (const std::string& name : policy.constraint_tables) ++active_constraint_tables_[name];
  ++active_count_;
  // One flag per place, pushed before the groups are entered so that implied_[id] and
  // number_implied_[id] exist for them.
  implied_.push_back(false);
  number_implied_.push_back(false);
  policies_.push_back(std::make_shared<const CompiledPolicy>(std::move(policy)));
  // The reference points into the shared object, not into the vector, so later growth of policies_
  // does not move it.
  const CompiledPolicy& filed = *policies_.back();
  groups_.enter(filed.implication_group, id, policies_, implied_);
  number_groups_.enter(filed.number_group, id, policies_, number_implied_);
  return id;
}

std::expected<void, RewriteError> PolicyStore::index_entry(const CompiledPolicy& policy) {
  const std::size_t id = policy.id;
  const auto& sources = policy.source_keys;
  std::expected<void, RewriteError> filed;
  // With no source, a policy goes into global_ only if it also has no sink; a sink-only policy is
  // filed under by_sink_ alone. One source files under that key; two or more go to the source-set
  // index.
  if (sources.empty()) {
    if (!policy.sink_key) filed = global_.push_id(id);
  } else if (sources.size() == 1) {
    filed = by_source_[sources.front()].push_id(id);
  } else {
    filed = source_sets_.register_policy(sources, id);
  }
  // Each later step runs only while `filed` holds, so the first failure stops further filing and
  // is returned.
  if (filed && policy.sink_key) filed = by_sink_[*policy.sink_key].push_id(id);
  if (filed && policy.join_pushdown && sources.size() == 1) filed = join_pushdown_[sources.front()].push_id(id);
  if (filed) {
    auto index = by_constraint_.find(policy.policy.constraint);
    if (index == by_constraint_.end()) index = by_constraint_.try_emplace(policy.policy.constraint).first;
    filed = index->second.push_id(id);
  }
  for (std::string_view name : indexed_table_names(policy)) {
    if (!filed) break;
    // The lookup takes a string view, so a std::string key is built only for a name not yet
    // indexed.
    auto index = by_table_name_.find(absl::string_view(name.data(), name.size()));
    if (index == by_table_name_.end()) index = by_table_name_.try_emplace(std::string(name)).first;
    filed = index->second.push_id(id);
  }
  // Filed last, so an id enters the all-ids index only after every other index accepted it.
  if (filed) filed = ids_.push_id(id);
  return filed;
}

void PolicyStore::unindex_entry(const CompiledPolicy& policy) {
  const std::size_t id = policy.id;
  const auto& sources = policy.source_keys;
  // Mirrors the branching of index_entry, so each index the policy was filed in is the one it is
  // taken out of.
  if (sources.empty()) {
    if (!policy.sink_key) global_.remove_id(id);
  } else if (sources.size() == 1) {
    take_out(by_source_, sources.front(), id);
  } else {
    source_sets_.unregister_policy(sources, id);
  }
  if (policy.sink_key) take_out(by_sink_, *policy.sink_key, id);
  if (policy.join_pushdown && sources.size() == 1) take_out(join_pushdown_, sources.front(), id);
  for (std::string_view name : indexed_table_names(policy))
    take_out(by_table_name_, absl::string_view(name.data(), name.size()), id);
  take_out(by_constraint_, absl::string_view(policy.policy.constraint), id);
  ids_.remove_id(id);
}

void PolicyStore::count_resolution(const CompiledPolicy& policy, bool add) {
  // Kill and Udf share udf_count_.
  std::size_t* counter = nullptr;
  switch (policy.policy.on_fail.kind()) {
    case Resolution::Kind::Remove: counter = &remove_count_; break;
    case Resolution::Kind::Ui: counter = &ui_count_; break;
    case Resolution::Kind::Kill:
    case Resolution::Kind::Udf: counter = &udf_count_; break;
    case Resolution::Kind::RelationUdf: counter = &relation_udf_count_; break;
  }
  // Decrements stop at zero rather than wrapping the unsigned counter.
  if (add) ++*counter;
  else if (*counter > 0) --*counter;
  // A policy with both dimension tables and dimension queries counts once.
  if (!policy.policy.dimension_tables.empty() || !policy.policy.dimension_queries.empty()) {
    if (add) ++dimension_count_;
    else if (dimension_count_ > 0) --dimension_count_;
  }
  if (policy.semiring.aggregate_count == 0) return;
  if (add) ++aggregating_count_;
  else if (aggregating_count_ > 0) --aggregating_count_;
}

std::size_t PolicyStore::append_deleted() {
  // A deleted place costs one shared pointer and two flags, which stay false; no index or counter
  // changes.
  const std::size_t id = policies_.size();
  policies_.push_back(retired_record());
  implied_.push_back(false);
  number_implied_.push_back(false);
  return id;
}

std::size_t PolicyStore::deleted_records_held() const {
  return static_cast<std::size_t>(std::ranges::count_if(policies_, [&](const SharedCompiledPolicy& record) {
    // Compared by pointer: an inactive record that is not the shared retired object is counted.
    return !record->active && record != retired_record();
  }));
}

void PolicyStore::replace(CompiledPolicy record) {
  const std::size_t id = record.id;
  policies_[id] = std::make_shared<const CompiledPolicy>(std::move(record));
}

void PolicyStore::set_scan_ready_expr(std::size_t id, sqlkit::Expr expr) {
  if (id >= policies_.size()) return;
  // Works on a copy because stored records are const; readers holding the old pointer keep seeing
  // the old record.
  CompiledPolicy copy = *policies_[id];
  copy.scan_ready_expr = std::move(expr);
  replace(std::move(copy));
}

bool PolicyStore::deactivate(std::size_t id) { return deactivate_counting_group_members(id).has_value(); }

std::optional<std::size_t> PolicyStore::deactivate_counting_group_members(std::size_t id) {
  // Nothing for an id past the end or already inactive.
  if (!is_live(id)) return std::nullopt;
  // Held until the groups have let it go; handles to the old record (a branch store's, a reader's of an
  // earlier state) keep it alive too. The store keeps nothing of it.
  const SharedCompiledPolicy record = policies_[id];
  const CompiledPolicy& policy = *record;
  count_resolution(policy, false);
  // Each name's count drops by one, and the entry is erased at zero so that names_identifier sees
  // active policies only.
  for (const std::string& name : policy.names)
    if (auto named = active_names_.find(name); named != active_names_.end() && --named->second == 0)
      active_names_.erase(named);
  for (const std::string& name : policy.constraint_tables)
    if (auto named = active_constraint_tables_.find(name); named != active_constraint_tables_.end() && --named->second == 0)
      active_constraint_tables_.erase(named);
  unindex_entry(policy);
  if (active_count_ > 0) --active_count_;
  policies_[id] = retired_record();
  // The sum of the members both groups examined.
  return groups_.leave(policy.implication_group, policy, policies_, implied_) +
         number_groups_.leave(policy.number_group, policy, policies_, number_implied_);
}

// ---------------------------------------------------------------------------------------------------------
// Candidate lookups

MergedPolicyIndexView PolicyStore::candidate_scope_lookup(const TableKeySet& tables,
                                                          const std::optional<TableKey>& sink,
                                                          bool overlap, bool on_numbers) const {
  // The number filter is the stricter one: it also drops bounds implied within their number group.
  MergedPolicyIndexView view{on_numbers ? LivePolicies::by<&PolicyStore::is_enforced_on_numbers>(*this)
                                        : LivePolicies::by<&PolicyStore::is_enforced>(*this)};
  // The emptiness checks skip hashing every table when no single-source policy exists.
  if (!by_source_.empty()) {
    for (const TableKey& table : tables)
      if (auto found = by_source_.find(table); found != by_source_.end()) view.add(found->second);
  }
  if (sink && !by_sink_.empty()) {
    if (auto found = by_sink_.find(*sink); found != by_sink_.end()) view.add(found->second);
  }
  if (!global_.empty()) view.add(global_);
  // `overlap` picks between matching source sets by subset or by any shared table.
  for (const PolicyIndex* index : source_sets_.index_lists_for(tables, overlap)) view.add(*index);
  return view;
}

MergedPolicyIndexView PolicyStore::enforcement_candidate_lookup(const TableKeySet& tables) const {
  return candidate_scope_lookup(tables, std::nullopt, true);
}

std::vector<std::size_t> PolicyStore::candidate_ids_for_tables(const TableKeySet& tables) const {
  // Without overlap, a multi-source policy matches only when all its sources are among `tables`.
  return candidate_scope_lookup(tables, std::nullopt, false).iter().collect();
}

std::vector<std::pair<std::size_t, PolicyIr>> PolicyStore::candidate_entries_for_scope(
    const TableKeySet& tables, const std::optional<TableKey>& sink) const {
  std::vector<std::pair<std::size_t, PolicyIr>> entries;
  for (std::size_t id : candidate_scope_lookup(tables, sink, false).iter())
    if (const CompiledPolicy* policy = live_policy(id)) entries.emplace_back(id, policy->policy);
  return entries;
}

bool PolicyStore::names_table(const TableKey& table) const {
  // The table is passed as both the scope and the sink, with overlap, so a policy naming it among
  // several sources is found. Each candidate's keys are checked because global policies come back
  // too.
  for (std::size_t id : candidate_scope_lookup(TableKeySet{table}, table, true).iter()) {
    const CompiledPolicy* policy = live_policy(id);
    if (policy && (policy->sink_key == table || std::ranges::find(policy->source_keys, table) != policy->source_keys.end()))
      return true;
  }
  return false;
}

std::vector<std::size_t> PolicyStore::policies_naming_table(std::string_view table) const {
  auto found = by_table_name_.find(absl::string_view(table.data(), table.size()));
  if (found == by_table_name_.end()) return {};
  // The filter is liveness, not enforcement, so implied policies are returned as well.
  return PolicyIndexActiveIter(found->second, LivePolicies(*this)).collect();
}

const PolicyIndex* PolicyStore::ids_with_sources(std::span<const TableKey> keys) const {
  // Zero keys or several go to the source-set index; exactly one goes to by_source_, where
  // single-source policies are filed.
  if (keys.size() != 1) return source_sets_.index_for(keys);
  auto found = by_source_.find(keys.front());
  return found == by_source_.end() ? nullptr : &found->second;
}

const PolicyIndex* PolicyStore::ids_with_constraint(std::string_view constraint) const {
  auto found = by_constraint_.find(absl::string_view(constraint.data(), constraint.size()));
  return found == by_constraint_.end() ? nullptr : &found->second;
}

std::vector<std::size_t> PolicyStore::join_pushdown_candidates(const TableKey& table) const {
  auto found = join_pushdown_.find(table);
  if (found == join_pushdown_.end()) return {};
  // Filtered by enforcement, so implied policies are skipped.
  return PolicyIndexActiveIter(found->second, LivePolicies::by<&PolicyStore::is_enforced>(*this)).collect();
}

std::expected<sqlkit::Expr, RewriteError> PolicyStore::constraint_expr(std::size_t id, std::string_view text,
                                                                       RewriteStatsCell* stats) const {
  const CompiledPolicy* policy = live_policy(id);
  // The dimension-read form, when present, is preferred over the plain compiled expression.
  if (policy != nullptr && policy->compiled)
    return policy->dimension_read_expr ? *policy->dimension_read_expr : policy->compiled->expr;
  // Its dimensions are read only through the compiled constraint.
  if (policy != nullptr && (!policy->policy.dimension_tables.empty() || !policy->policy.dimension_queries.empty()))
    return std::unexpected(RewriteError::unsupported_statement(
        fmt::format("the constraint of a policy with dimensions did not compile: {}", text)));
  // The parse is counted before it runs, so a failed parse is counted too.
  if (stats != nullptr) stats->record_constraint_parse();
  return sql::parse_projection_expr(text);
}

}  // namespace lumaret
