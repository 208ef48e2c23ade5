// How a policy becomes a compiled policy: the derived fields of the record, shared by registration and by
// branch policies.
#pragma once

#include "policy_store/compiled_policy.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret {

// A record for `policy` under `id` with its interned key lists, sink key and push-down flag; the fields
// that need the constraint are left empty.
CompiledPolicy compile_policy_keys(PolicyStore& store, std::size_t id, PolicyIr policy);

}  // namespace lumaret
