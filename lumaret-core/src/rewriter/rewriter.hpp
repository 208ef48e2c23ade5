// The engine object: owner of the registered policies, the aggregate registry, the catalog, the dialect
// and the result cells of each calling thread, and the entry of registration, deletion, catalog sync and rewriting. The
// rewriting itself lives in the pipeline (rewrite_strategy.hpp) and below.
//
// Registration, deletion, catalog sync and aggregate declarations need exclusive access; rewriting and
// reading results need only shared access, since the state they change lies in the mutex-guarded cells.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_store/branch.hpp"
#include "policy_store/delete.hpp"
#include "policy_store/policy_store.hpp"
#include "resolution.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/call_results.hpp"
#include "rewriter/plan/statement_summary.hpp"
#include "rewriter/types.hpp"
#include "sql/dialect.hpp"

namespace lumaret {

struct StatementAnalysis;

// Policies compiled against an engine without changing it (`LumaretRewriter::compile_policies`), to be
// published on it (`LumaretRewriter::publish`).
struct CompiledPolicyBatch {
  // The records of the policies before the first one refused, in order, their ids following the store's.
  std::vector<CompiledPolicy> records;
  // The keys and constraint texts that the records brought and the store's interners lack.
  std::vector<PolicyInterners> interners;
  // The position of the first policy refused in the list compiled, and its error.
  std::optional<std::pair<std::size_t, RewriteError>> refused;
  // How many of the records are published (`LumaretRewriter::publish_some`).
  std::size_t published = 0;
};

class LumaretRewriter {
 public:
  // No policies, the DuckDB built-in aggregates, a catalog that is not loaded, empty cells, DuckDB.
  LumaretRewriter();
  LumaretRewriter(const LumaretRewriter&) = delete;
  LumaretRewriter& operator=(const LumaretRewriter&) = delete;

  // A new engine with each policy registered by `register_policy`, in order.
  static std::expected<std::unique_ptr<LumaretRewriter>, RewriteError> from_policies(std::vector<PolicyIr> policies);
  // A branch engine for one operand of a set operation or one outer-join split: a store of exactly the
  // entries (ids 0 to n-1) sharing this engine's interners, the dialect's built-in aggregates only, the
  // given catalog and dialect, and fresh result cells (dropped with it).
  std::expected<std::unique_ptr<LumaretRewriter>, RewriteError> with_branch_view(std::vector<BranchPolicyEntry> entries,
                                                                                 TableCatalog catalog,
                                                                                 SqlDialect dialect) const;

  // ---------------------------------------------------------------------------------------------------------
  // Registration and deletion (exclusive access)

  // Both registrations first trim the policy's dimension entries (`trim_dimension_entries`) and lower-case
  // the keys of its alias maps (`lower_case_alias_keys`).
  // Registers without validation: the store compiles the constraint itself. Fails only on a broken
  // invariant of the store or alias keys that differ only in case.
  std::expected<void, RewriteError> register_policy(PolicyIr policy);
  // The host's registration: the constraint is compiled with the engine's registry, then, once a catalog
  // has been synced, the policy is checked against it; the first failure is returned and nothing is
  // registered. Then the policy is compiled into the store and its scan-ready form derived.
  std::expected<void, RewriteError> register_validated_policy(PolicyIr policy);
  // The host's registration in two steps, so that rewrites go on while policies compile. `compile_policies`
  // reads the engine and changes nothing: it compiles each policy as `register_validated_policy` would,
  // in order, up to the first one refused; a long list is shared among threads. `publish` files the
  // records and takes in their keys: the engine must not have changed since they were compiled (a record
  // whose id is not the next one is refused, and the records from it on are not published).
  // `publish_some` publishes the next `count` records at most (the keys with the first), so that a long
  // batch can take effect in slices, each under a brief exclusive access; true while records remain.
  CompiledPolicyBatch compile_policies(std::vector<PolicyIr> policies) const;
  std::expected<void, RewriteError> publish(CompiledPolicyBatch batch);
  std::expected<bool, RewriteError> publish_some(CompiledPolicyBatch& batch, std::size_t count);

  // Deactivates the first active policy (ascending id) that agrees with every given field of the filter;
  // true when one was found. A filter without any field is refused and deletes nothing.
  std::expected<bool, PolicyParseError> delete_policy(const PolicyDeleteFilter& filter);

  // Takes the snapshot's dialect (DuckDB when absent or null), replaces the catalog (now loaded) and
  // rebuilds the registry from the dialect's built-ins plus the snapshot's declared aggregates, then the
  // host's (`declare_aggregate`), which a sync keeps. A dialect name that names no dialect is refused (code
  // "unsupported_dialect") and changes nothing; so does a catalog that a registered policy fails.
  std::expected<void, RewriteError> apply_catalog_snapshot(CatalogSnapshot snapshot);
  // The host's declaration of an aggregate (`AggregateRegistry::register_user_aggregate`), kept across
  // catalog syncs. The registered policies are read again with it (a constraint calling it aggregates from
  // now on); when one of them then fails the catalog, the declaration is refused and changes nothing.
  std::expected<void, RewriteError> declare_aggregate(std::string_view name, std::optional<std::string> schema,
                                                      AggregateClassification classification);
  // The declaration in two steps, as the catalog sync below: `prepare_declaration` reads the engine and
  // changes nothing; `adopt_declaration` takes what it prepared on an engine whose policies, registry and
  // catalog have not changed since.
  struct DeclaredAggregate {
    std::string name;
    std::optional<std::string> schema;
    AggregateClassification classification;
  };
  struct PreparedDeclaration {
    AggregateRegistry registry;
    PolicyStore store;
    DeclaredAggregate declared;
  };
  std::expected<PreparedDeclaration, RewriteError> prepare_declaration(std::string_view name,
                                                                       std::optional<std::string> schema,
                                                                       AggregateClassification classification) const;
  void adopt_declaration(PreparedDeclaration& prepared);
  // The sync in two steps, so that rewrites go on while the registered policies are read again and checked
  // against the snapshot: `prepare_catalog_snapshot` reads the engine and changes nothing; `adopt_catalog`
  // takes what it prepared (the catalog, the registry and the store read again with them) on an engine whose
  // policies have not changed since.
  struct PreparedCatalog {
    SqlDialect dialect;
    TableCatalog catalog;
    AggregateRegistry registry;
    PolicyStore store;
  };
  std::expected<PreparedCatalog, RewriteError> prepare_catalog_snapshot(CatalogSnapshot snapshot) const;
  // Both adoptions swap: `prepared` is left holding the engine's former state, so that the caller drops it
  // once the engine is shared again (a large store takes a while to free).
  void adopt_catalog(PreparedCatalog& prepared);

  // ---------------------------------------------------------------------------------------------------------
  // Rewriting and results (shared access)

  // Empties the follow-up cell, then runs the default pipeline; a refused statement leaves the cell empty.
  std::expected<std::string, RewriteError> rewrite_with_options(std::string_view sql, const RewriteOptions& options) const;
  std::expected<std::string, RewriteError> rewrite(std::string_view sql) const;
  // The in-place rewrite of one parsed statement, called by the strategy engines; `analysis`, when given,
  // is that of the statement as handed in.
  std::expected<void, RewriteError> rewrite_statement_full_push(sqlkit::Statement& statement,
                                                                const RewriteOptions& options,
                                                                const StatementAnalysis* analysis = nullptr) const;

  // The dialect and the aggregates of one call: the options' dialect when they name one, and its
  // registry as the pipeline set it for the call; otherwise the engine's own.
  SqlDialect dialect_for(const RewriteOptions& options) const { return options.dialect.value_or(dialect); }
  const AggregateRegistry& registry_for(const RewriteOptions& options) const {
    return options.registry ? *options.registry : registry;
  }

  // The results of the calling thread's last rewrite: each thread sharing the engine reads its own.
  RewriteStats last_rewrite_stats() const { return stats().snapshot(); }
  std::optional<std::string> last_ui_followup_sql() const { return ui_followup().take(); }
  StatementRewriteSummary last_statement_rewrite_summary() const { return statement_summary().snapshot(); }
  // The calling thread's result cells, which its rewrites fill.
  RewriteStatsCell& stats() const { return results_.mine().stats; }
  StatementRewriteSummaryCell& statement_summary() const { return results_.mine().statement_summary; }
  UiFollowupCell& ui_followup() const { return results_.mine().ui_followup; }
  // The per-scope planning of a parsed statement over the registered policies, without rewriting it.
  StatementRewriteSummary plan_statement_summary(const sqlkit::Statement& statement) const;
  // Copies of the active policies, in registration order.
  std::vector<PolicyIr> policies() const;

  // ---------------------------------------------------------------------------------------------------------
  // State.

  PolicyStore store;
  AggregateRegistry registry;
  TableCatalog catalog;
  SqlDialect dialect = SqlDialect::DuckDb;

 private:

  // The store compiled again with `next` (ids and deletions kept), once every active policy, read again with
  // it, passes `next_catalog`.
  std::expected<PolicyStore, RewriteError> recompiled_store(const AggregateRegistry& next,
                                                            const TableCatalog& next_catalog) const;

  // The host's declarations, in order.
  std::vector<DeclaredAggregate> declared_;
  PerThreadResults results_;
};

}  // namespace lumaret
