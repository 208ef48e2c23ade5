#include "rewriter/rewriter.hpp"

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
  branch->registry = AggregateRegistry::for_dialect(dialect);
  branch->catalog = std::move(catalog);
  branch->dialect = dialect;
  for (std::size_t id = 0; id < branch->store.size(); ++id)
    if (branch->store.is_live(id)) finalize_policy_scan_ready(branch->store, id, branch->registry);
  return branch;
}

std::expected<void, RewriteError> LumaretRewriter::register_policy(PolicyIr policy) {
  if (auto trimmed = trim_dimension_entries(policy); !trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto keys = lower_case_alias_keys(policy); !keys) return std::unexpected(std::move(keys.error()));
  if (auto targets = check_alias_targets(policy); !targets) return std::unexpected(std::move(targets.error()));
  // A constraint that does not parse is registered all the same (and enforced nowhere); one that parses
  // names only the relations the policy declares.
  std::optional<ParsedPolicyConstraint> parsed;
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

std::expected<void, RewriteError> LumaretRewriter::register_validated_policy(PolicyIr policy) {
  if (auto trimmed = trim_dimension_entries(policy); !trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto keys = lower_case_alias_keys(policy); !keys) return std::unexpected(std::move(keys.error()));
  if (auto targets = check_alias_targets(policy); !targets) return std::unexpected(std::move(targets.error()));
  auto parsed = parse_policy_constraint_with_registry(policy.constraint, registry);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto known = check_constraint_relations(policy, *parsed); !known) return std::unexpected(std::move(known.error()));
  if (catalog.loaded())
    if (auto valid = validate_tvr_policy_parsed(catalog, registry, policy, *parsed); !valid)
      return std::unexpected(std::move(valid.error()));
  auto id = store.register_maybe_parsed(std::move(policy), std::move(*parsed), &registry);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

std::expected<bool, PolicyParseError> LumaretRewriter::delete_policy(const PolicyDeleteFilter& filter) {
  return lumaret::delete_policy(store, filter);
}

std::expected<void, RewriteError> LumaretRewriter::apply_catalog_snapshot(CatalogSnapshot snapshot) {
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
  std::vector<AggregateFunctionSnapshot> declared = std::move(snapshot.aggregate_functions);
  TableCatalog synced = TableCatalog::from_snapshot(std::move(snapshot));
  AggregateRegistry synced_registry = AggregateRegistry::for_dialect(named);
  synced_registry.merge_introspected(declared);
  // The policies registered so far meet the catalog as a policy registered after it would: one that it
  // refuses refuses the catalog, and nothing changes.
  for (std::size_t id : store.ids()) {
    const SharedCompiledPolicy& registered = store.policies()[id];
    auto parsed = parse_policy_constraint_with_registry(registered->policy.constraint, synced_registry);
    if (!parsed) continue;  // kept unparsed at registration, as it was
    if (auto valid = validate_tvr_policy_parsed(synced, synced_registry, registered->policy, *parsed); !valid)
      return std::unexpected(std::move(valid.error()));
  }
  dialect = named;
  catalog = std::move(synced);
  registry = std::move(synced_registry);
  return {};
}

std::expected<std::string, RewriteError> LumaretRewriter::rewrite_with_options(std::string_view sql,
                                                                               const RewriteOptions& options) const {
  ui_followup.set(std::nullopt);
  auto rewritten = DEFAULT_PIPELINE->rewrite(*this, sql, options);
  // A follow-up belongs to a statement that was rewritten: none is left behind by one that was refused.
  if (!rewritten) ui_followup.set(std::nullopt);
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
  return rewriter::plan_statement_rewrite_summary(store, statement);
}

std::vector<PolicyIr> LumaretRewriter::policies() const {
  std::vector<PolicyIr> active;
  active.reserve(store.ids().size());
  for (std::size_t id : store.ids()) active.push_back(store.policies()[id]->policy);
  return active;
}

}  // namespace lumaret
