/*
 * Implements the engine's entry points over its policy store, aggregate registry, catalog and
 * dialect. Policies enter in one of two ways. register_policy accepts a constraint that does not
 * parse. compile_policies followed by publish or publish_some compiles on up to eight threads
 * without changing the engine, then appends the records and their interners. Catalog syncs and
 * aggregate declarations are split into a prepare step and an adopt step: prepare rebuilds the
 * whole store against the new registry and catalog, refusing on the first policy that fails, and
 * adopt swaps the results in. Rewriting delegates to the default pipeline, clearing this thread's
 * follow-up cell around the call.
 */
#include "rewriter/rewriter.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "catalog_validation.hpp"
#include "constraint_relations.hpp"
#include "policy_compile.hpp"
#include "policy_lists.hpp"
#include "policy_store/compile.hpp"
#include "rewrite_strategy.hpp"
#include "rewriter/dispatch.hpp"
#include "rewriter/plan/applicability.hpp"

namespace lumaret {

LumaretRewriter::LumaretRewriter() : registry(AggregateRegistry::for_dialect(SqlDialect::DuckDb)) {}

std::expected<std::unique_ptr<LumaretRewriter>, RewriteError> LumaretRewriter::from_policies(
    std::vector<PolicyIr> policies) {
  auto engine = std::make_unique<LumaretRewriter>();
  // Policies register one by one in list order; on the first failure the error is returned and the
  // partly filled engine is dropped along with its earlier registrations.
  for (PolicyIr& policy : policies)
    if (auto registered = engine->register_policy(std::move(policy)); !registered)
      return std::unexpected(std::move(registered.error()));
  return engine;
}

std::expected<std::unique_ptr<LumaretRewriter>, RewriteError> LumaretRewriter::with_branch_view(
    std::vector<BranchPolicyEntry> entries, TableCatalog catalog, SqlDialect dialect) const {
  auto branch_store = PolicyStoreView::build(store, std::move(entries));
  if (!branch_store) return std::unexpected(std::move(branch_store.error()));
  auto branch = std::make_unique<LumaretRewriter>();
  branch->store = std::move(*branch_store);
  // The branch registry holds the dialect's built-ins only: this engine's introspected and
  // host-declared aggregates are not carried over, and the branch's declared_ list stays empty.
  branch->registry = AggregateRegistry::for_dialect(dialect);
  branch->catalog = std::move(catalog);
  branch->dialect = dialect;
  // Each live entry gets its scan-ready form derived again against the branch registry; ids that
  // are not live are skipped.
  for (std::size_t id = 0; id < branch->store.size(); ++id)
    if (branch->store.is_live(id)) finalize_policy_scan_ready(branch->store, id, branch->registry);
  return branch;
}

std::expected<void, RewriteError> LumaretRewriter::register_policy(PolicyIr policy) {
  // The three preparation steps run in this order and stop at the first failure, before anything
  // touches the store.
  if (auto trimmed = trim_dimension_entries(policy); !trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto keys = lower_case_alias_keys(policy); !keys) return std::unexpected(std::move(keys.error()));
  if (auto targets = check_alias_targets(policy); !targets) return std::unexpected(std::move(targets.error()));
  // A constraint that does not parse is registered all the same (and enforced nowhere); one that parses
  // names only the relations the policy declares.
  std::optional<ParsedPolicyConstraint> parsed;
  // Parsing here uses DuckDB's built-in aggregates rather than the engine's registry, although the
  // store is handed the engine's registry when it registers.
  if (auto compiled =
          parse_policy_constraint_with_registry(policy.constraint, AggregateRegistry::builtins(SqlDialect::DuckDb))) {
    if (auto known = check_constraint_relations(policy, *compiled); !known)
      return std::unexpected(std::move(known.error()));
    parsed = std::move(*compiled);
  }
  auto id = store.register_maybe_parsed(std::move(policy), std::move(parsed), &registry);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

namespace {

// The record of one policy as the host registers it: validated, compiled with the engine's registry and
// given its row-level form; the first failure is returned.
std::expected<CompiledPolicy, RewriteError> compile_validated(const LumaretRewriter& engine,
                                                              PolicyInterners& interners, std::size_t id,
                                                              PolicyIr policy) {
  if (auto trimmed = trim_dimension_entries(policy); !trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto keys = lower_case_alias_keys(policy); !keys) return std::unexpected(std::move(keys.error()));
  if (auto targets = check_alias_targets(policy); !targets) return std::unexpected(std::move(targets.error()));
  // Unlike register_policy, this parse uses the engine's registry, and a constraint that does not
  // parse refuses the policy.
  auto parsed = parse_policy_constraint_with_registry(policy.constraint, engine.registry);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto known = check_constraint_relations(policy, *parsed); !known) return std::unexpected(std::move(known.error()));
  // Until a snapshot has been applied, policies are not checked against any catalog.
  if (engine.catalog.loaded())
    if (auto valid = validate_tvr_policy_parsed(engine.catalog, engine.registry, policy, *parsed); !valid)
      return std::unexpected(std::move(valid.error()));
  // The id is fixed here as first_id plus the position in the list, so the batch only fits a store
  // that has not grown since compilation.
  CompiledPolicy record = compile_registered_policy(interners, id, std::move(policy), std::move(*parsed));
  record.scan_ready_expr = scan_ready_form(record, engine.registry);
  return record;
}

// Policies per thread below which a list is compiled on the calling thread alone, and the most threads.
constexpr std::size_t POLICIES_PER_COMPILE_THREAD = 2048;
constexpr std::size_t MAX_COMPILE_THREADS = 8;

// One thread's share of a list: the policies from `begin` to `end`.
struct CompileShare {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<CompiledPolicy> records;
  PolicyInterners interners;
  std::optional<RewriteError> refused;
};

}  // namespace

std::expected<void, RewriteError> LumaretRewriter::register_validated_policy(PolicyIr policy) {
  // A one-policy list goes through the batch path, so it compiles on the calling thread and is
  // validated exactly as in a bulk registration.
  std::vector<PolicyIr> one;
  one.push_back(std::move(policy));
  CompiledPolicyBatch batch = compile_policies(std::move(one));
  if (batch.refused) return std::unexpected(std::move(batch.refused->second));
  return publish(std::move(batch));
}

CompiledPolicyBatch LumaretRewriter::compile_policies(std::vector<PolicyIr> policies) const {
  const std::size_t first_id = store.size();
  // One thread per 2048 policies, capped by the hardware count, then clamped to between 1 and 8.
  // For example, 10000 policies on 16 cores give min(4, 16) = 4 threads; 1000 policies give 0,
  // which is raised to 1; 100000 give min(48, 16) = 16, which is lowered to 8. A hardware count of
  // 0 also ends at 1.
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(policies.size() / POLICIES_PER_COMPILE_THREAD, std::thread::hardware_concurrency()), 1,
      MAX_COMPILE_THREADS);
  std::vector<CompileShare> shares(threads);
  // The position of the first policy refused so far: a share past it stops.
  std::atomic<std::size_t> refused_at = policies.size();
  auto compile_share = [&](CompileShare& share) {
    // The relaxed load is only a hint to stop early: a policy past the refusal that still gets
    // compiled is dropped when the shares are gathered.
    for (std::size_t i = share.begin; i < share.end && i < refused_at.load(std::memory_order_relaxed); ++i) {
      // Each index belongs to exactly one share, so moving policies[i] out never races with
      // another thread.
      auto record = compile_validated(*this, share.interners, first_id + i, std::move(policies[i]));
      if (!record) {
        share.refused = std::move(record.error());
        // This lowers refused_at to i unless a smaller index is already there. On failure,
        // compare_exchange_weak reloads `seen`, and the loop ends once the exchange succeeds or
        // `seen` is at or below i.
        for (std::size_t seen = refused_at.load(); i < seen && !refused_at.compare_exchange_weak(seen, i);) {
        }
        return;
      }
      share.records.push_back(std::move(*record));
    }
  };
  for (std::size_t t = 0; t < threads; ++t) {
    // Integer division splits the list with no gap or overlap: 10 policies over 3 threads give
    // [0,3), [3,6) and [6,10).
    shares[t].begin = policies.size() * t / threads;
    shares[t].end = policies.size() * (t + 1) / threads;
    // Each share collects new keys in its own interners layered over the store's, so threads write
    // no common state.
    shares[t].interners = PolicyInterners::over(store.interners());
    shares[t].records.reserve(shares[t].end - shares[t].begin);
  }
  {
    // The jthreads join when this block ends, so every share has finished before the gathering
    // reads it; share 0 runs on the calling thread in the meantime.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back([&, t] { compile_share(shares[t]); });
    compile_share(shares[0]);
  }
  // The records before the first refusal, in order: a share stops at its own refusal, or where an earlier
  // share's refusal was known, and every share after a refused one is dropped.
  CompiledPolicyBatch batch;
  batch.records.reserve(policies.size());
  for (CompileShare& share : shares) {
    for (CompiledPolicy& record : share.records) batch.records.push_back(std::move(record));
    batch.interners.push_back(std::move(share.interners));
    if (share.refused) {
      // The refused position is the share's start plus the records it kept: a share over [2500,
      // 5000) that kept 9 records refused policy 2509. The records and interners of later shares
      // are never gathered.
      batch.refused.emplace(share.begin + share.records.size(), std::move(*share.refused));
      break;
    }
    // A share that stopped short without a refusal of its own also ends the batch, so the records
    // stay contiguous from the first id.
    if (share.records.size() != share.end - share.begin) break;
  }
  return batch;
}

std::expected<void, RewriteError> LumaretRewriter::publish(CompiledPolicyBatch batch) {
  // The whole remainder is published in one call; the "records remain" flag is dropped, since a
  // success leaves none.
  auto published = publish_some(batch, batch.records.size());
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

std::expected<bool, RewriteError> LumaretRewriter::publish_some(CompiledPolicyBatch& batch, std::size_t count) {
  // All interners are adopted with the first slice, before any record that uses their keys;
  // clearing the list makes later slices skip this step.
  for (PolicyInterners& interners : batch.interners) store.adopt_interners(std::move(interners));
  batch.interners.clear();
  // end is capped at the records left. With 10 records, 4 published and count 5, end is 9 and true
  // is returned; a count of 0 publishes nothing but still adopts the interners.
  const std::size_t end = batch.published + std::min(count, batch.records.size() - batch.published);
  // published advances record by record, so after a failed append it points at the refused record,
  // and the records before it stay in the store.
  for (; batch.published < end; ++batch.published)
    if (auto id = store.append(std::move(batch.records[batch.published])); !id)
      return std::unexpected(std::move(id.error()));
  return batch.published < batch.records.size();
}

std::expected<bool, PolicyParseError> LumaretRewriter::delete_policy(const PolicyDeleteFilter& filter) {
  return lumaret::delete_policy(store, filter);
}

std::expected<void, RewriteError> LumaretRewriter::apply_catalog_snapshot(CatalogSnapshot snapshot) {
  // Everything is built before the engine changes, so a refusal leaves the engine as it was; the
  // former state swapped into `prepared` is freed as this function returns.
  auto prepared = prepare_catalog_snapshot(std::move(snapshot));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  adopt_catalog(*prepared);
  return {};
}

void LumaretRewriter::adopt_catalog(PreparedCatalog& prepared) {
  // Swapping leaves the previous state in `prepared`; declared_ is untouched because the prepared
  // registry already carries the host's declarations.
  std::swap(dialect, prepared.dialect);
  std::swap(catalog, prepared.catalog);
  std::swap(registry, prepared.registry);
  std::swap(store, prepared.store);
}

std::expected<LumaretRewriter::PreparedCatalog, RewriteError> LumaretRewriter::prepare_catalog_snapshot(
    CatalogSnapshot snapshot) const {
  SqlDialect named = SqlDialect::DuckDb;
  if (snapshot.dialect) {
    auto found = SqlDialect::named(*snapshot.dialect);
    if (!found) return std::unexpected(std::move(found.error()));
    named = *found;
  }
  // The engine compares names of the catalog by their keys, which ignore case: two names that the
  // database tells apart by case would put a policy on the wrong table or column.
  if (auto pair = names_told_apart_by_case(snapshot))
    return std::unexpected(RewriteError::catalog_with_context(
        ErrorKind::CatalogValidation,
        fmt::format("the catalog names {} and {}, which {} tells apart by case; the engine cannot", pair->first,
                    pair->second, named.name()),
        std::nullopt, std::nullopt, std::nullopt, "catalog"));
  // The aggregate list is moved out before from_snapshot consumes the rest of the snapshot.
  std::vector<AggregateFunctionSnapshot> declared = std::move(snapshot.aggregate_functions);
  TableCatalog synced = TableCatalog::from_snapshot(std::move(snapshot));
  // The registry is rebuilt from scratch: the dialect's built-ins, then the introspected
  // aggregates, then each host declaration in the order it was made.
  AggregateRegistry synced_registry = AggregateRegistry::for_dialect(named);
  synced_registry.merge_introspected(declared);
  for (const DeclaredAggregate& host : declared_)
    synced_registry.register_user_aggregate(host.name, host.schema, host.classification);
  // Every registered policy is read again against the new registry and catalog; the first one that
  // fails refuses the whole sync.
  auto recompiled = recompiled_store(synced_registry, synced);
  if (!recompiled) return std::unexpected(std::move(recompiled.error()));
  return PreparedCatalog{named, std::move(synced), std::move(synced_registry), std::move(*recompiled)};
}

std::expected<void, RewriteError> LumaretRewriter::declare_aggregate(std::string_view name,
                                                                      std::optional<std::string> schema,
                                                                      AggregateClassification classification) {
  auto prepared = prepare_declaration(name, std::move(schema), classification);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  adopt_declaration(*prepared);
  return {};
}

std::expected<LumaretRewriter::PreparedDeclaration, RewriteError> LumaretRewriter::prepare_declaration(
    std::string_view name, std::optional<std::string> schema, AggregateClassification classification) const {
  // The declaration goes into a copy, so the live registry is unchanged until adopt_declaration;
  // the current catalog is reused for the recheck.
  AggregateRegistry next = registry;
  next.register_user_aggregate(name, schema, classification);
  auto recompiled = recompiled_store(next, catalog);
  if (!recompiled) return std::unexpected(std::move(recompiled.error()));
  return PreparedDeclaration{std::move(next), std::move(*recompiled),
                             DeclaredAggregate{std::string(name), std::move(schema), classification}};
}

void LumaretRewriter::adopt_declaration(PreparedDeclaration& prepared) {
  std::swap(store, prepared.store);
  std::swap(registry, prepared.registry);
  // The declaration is recorded only on adoption, so a refused one is never replayed by later
  // catalog syncs.
  declared_.push_back(prepared.declared);
}

std::expected<PolicyStore, RewriteError> LumaretRewriter::recompiled_store(const AggregateRegistry& next,
                                                                           const TableCatalog& next_catalog) const {
  // The policies registered so far meet the catalog as a policy registered after it would: one that it
  // refuses refuses the change, and nothing changes.
  PolicyStore recompiled;
  // Deleted ids are walked too, so the rebuilt store assigns the same ids in the same order.
  for (const SharedCompiledPolicy& registered : store.policies()) {
    // A deleted policy keeps its id and is not read again.
    if (!registered->active) {
      recompiled.append_deleted();
      continue;
    }
    std::optional<ParsedPolicyConstraint> parsed;
    // Unlike compile_validated, no relation check runs here and a parse failure is not an error;
    // catalog validation applies only to constraints that parse, and only when a catalog is
    // loaded.
    if (auto read = parse_policy_constraint_with_registry(registered->policy.constraint, next)) {
      if (next_catalog.loaded())
        if (auto valid = validate_tvr_policy_parsed(next_catalog, next, registered->policy, *read); !valid)
          return std::unexpected(std::move(valid.error()));
      parsed = std::move(*read);
    }
    // A constraint that no longer parses is kept unparsed, as at registration.
    auto id = recompiled.register_maybe_parsed(registered->policy, std::move(parsed), &next);
    if (!id) return std::unexpected(std::move(id.error()));
  }
  return recompiled;
}

std::expected<std::string, RewriteError> LumaretRewriter::rewrite_with_options(std::string_view sql,
                                                                               const RewriteOptions& options) const {
  // The cell is cleared first so that a follow-up left by this thread's previous statement cannot
  // be read as this one's.
  ui_followup().set(std::nullopt);
  auto rewritten = DEFAULT_PIPELINE->rewrite(*this, sql, options);
  // A follow-up belongs to a statement that was rewritten: none is left behind by one that was refused.
  if (!rewritten) ui_followup().set(std::nullopt);
  return rewritten;
}

std::expected<std::string, RewriteError> LumaretRewriter::rewrite(std::string_view sql) const {
  return rewrite_with_options(sql, RewriteOptions{});
}

std::expected<void, RewriteError> LumaretRewriter::rewrite_statement_full_push(sqlkit::Statement& statement,
                                                                               const RewriteOptions& options,
                                                                               const StatementAnalysis* analysis) const {
  return lumaret::rewrite_statement_full_push(*this, statement, options, analysis);
}

StatementRewriteSummary LumaretRewriter::plan_statement_summary(const sqlkit::Statement& statement) const {
  // Planning reads only the store; no options, dialect or catalog are passed to it.
  return rewriter::plan_statement_rewrite_summary(store, statement);
}

std::vector<PolicyIr> LumaretRewriter::policies() const {
  std::vector<PolicyIr> active;
  active.reserve(store.active_count());
  // Each id the store lists contributes a copy of its policy, with room reserved for the active
  // count.
  for (std::size_t id : store.ids()) active.push_back(store.policies()[id]->policy);
  return active;
}

}  // namespace lumaret
