/*
 * Compiles a policy's constraint against the aggregate registry and, when the catalog is loaded,
 * validates the policy against it; a parse error returns before any validation.
 */
#include "rewriter/pending_constraint.hpp"

#include "catalog_validation.hpp"
#include "policy_compile.hpp"

namespace lumaret {

std::expected<void, RewriteError> compile_and_check_policy(const PolicyIr& policy, const AggregateRegistry& registry,
                                                           const TableCatalog& catalog) {
  auto parsed = parse_policy_constraint_with_registry(policy.constraint, registry);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Without a loaded catalog, only the parse is checked.
  if (catalog.loaded()) return validate_tvr_policy_parsed(catalog, registry, policy, *parsed);
  return {};
}

}  // namespace lumaret
