// Stand-in: constraint compilation and catalog validation before registration, kept apart from the policy
// store's header until the store takes the compiled constraint itself.
#pragma once

#include <expected>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "diagnostics.hpp"
#include "policy.hpp"

namespace lumaret {

// Compiles the policy's constraint with the registry and, once a catalog is loaded, checks the policy
// against it: the first failure.
std::expected<void, RewriteError> compile_and_check_policy(const PolicyIr& policy, const AggregateRegistry& registry,
                                                           const TableCatalog& catalog);

}  // namespace lumaret
