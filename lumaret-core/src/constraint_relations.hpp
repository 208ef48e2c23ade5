// The relations a policy constraint may name: the policy's own declarations, never a name that only the
// statement being rewritten would give a meaning.
#pragma once

#include <expected>

#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_compile.hpp"

namespace lumaret {

// Refuses a constraint whose column references (outside subqueries) are qualified by a name that is none of
// the policy's sources and source aliases, required sources, sink and sink alias, dimension tables,
// dimension aliases and dimension subqueries, or `_OUTPUT_`: such a name would bind to whatever the query
// calls it. A table named only behind a dimension alias counts as undeclared (the policy reads it as the
// alias). The error (`UnknownTable`, phase "constraint_syntax") names the qualifier. Needs no catalog.
std::expected<void, RewriteError> check_constraint_relations(const PolicyIr& policy,
                                                             const ParsedPolicyConstraint& constraint);

}  // namespace lumaret
