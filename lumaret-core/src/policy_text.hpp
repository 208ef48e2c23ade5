// The policy text compiler: one policy written in the clause notation into the policy model.
#pragma once

#include <expected>
#include <string_view>

#include "policy.hpp"
#include "policy_error.hpp"

namespace lumaret {

// Compiles a policy text such as
//   SOURCES orders o SINK audit DIMENSIONS regions r CONSTRAINT sum(o.amount) > 100 ON FAIL REMOVE
// White space outside quoted strings is collapsed first. Checks the clauses and lists but neither the
// catalog nor the constraint's meaning; the first error found is returned.
std::expected<PolicyIr, PolicyParseError> parse_policy_text(std::string_view text);

}  // namespace lumaret
