// How a policy becomes a compiled policy, the aggregate summaries of constraints and policy sets, and the
// row-level form stored after registration.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "policy_index.hpp"
#include "policy.hpp"
#include "policy_compile.hpp"
#include "policy_store/compiled_policy.hpp"
#include "policy_store/policy_store.hpp"
#include "semiring.hpp"

namespace lumaret {

// The record of a registered policy under `id`. With a parsed constraint its text, expression, semiring
// summary and threshold are taken from it; without one the constraint is only preprocessed, and the
// policy has no compiled expression.
CompiledPolicy compile_registered_policy(PolicyInterners& interners, std::size_t id, PolicyIr policy,
                                         std::optional<ParsedPolicyConstraint> parsed);

// The record of a branch policy whose constraint is already parsed: the expression is used as given.
CompiledPolicy compile_branch_policy(PolicyInterners& interners, std::size_t id, PolicyIr policy, sqlkit::Expr constraint);

// The aggregate summary of a constraint text under the DuckDB built-in aggregates; a text that does not
// parse is summarised as "unparseable::" and the text.
SemiringAnalysis semiring_for_constraint(std::string_view constraint);
SemiringAnalysis semiring_for_constraint(std::string_view constraint, const AggregateRegistry& duckdb_builtins);
// The summary of the aggregate calls of one constraint.
SemiringAnalysis merge_semiring_from_aggregates(std::vector<AggregateAnalysis> aggregates);
// The summary of the policies whose ids `ids` yields, each resolved in `store`; every id yielded is
// counted into `counted`.
SemiringAnalysis merge_semiring(PolicyIndexMergeIter ids, std::size_t& counted, const PolicyStore& store);

// The (table, column) keys of every qualified column of `constraint`, in visiting order, repeats kept. The
// table follows the one rule of column_table.hpp (a source alias gives its source); a qualifier that names
// no table of the policy is kept as its own key.
ReferencedColumns compile_constraint_referenced_column_keys(PolicyInterners& interners, const sqlkit::Expr& constraint,
                                                            const PolicyTableNames& names);
// The same for the qualified columns that a walk of the constraint found.
ReferencedColumns referenced_column_keys(PolicyInterners& interners, std::span<const QualifiedColumn> columns,
                                         const PolicyTableNames& names);
// Without repeats, sorted by table key text, then column key text.
ReferencedColumns dedup_referenced_column_keys(ReferencedColumns columns);

// The row-level form of the record's constraint when its aggregates are all distributive (at least one,
// and not a distinct-count-equals-one check) and that form is free of aggregates; else nothing.
std::optional<sqlkit::Expr> scan_ready_form(const CompiledPolicy& record, const AggregateRegistry& registry);

// Stores the row-level form of the constraint of a live policy whose aggregates are all distributive (at
// least one, and not a distinct-count-equals-one check), when that form is free of aggregates. Otherwise,
// and on any error of the transformation, nothing changes.
void finalize_policy_scan_ready(PolicyStore& store, std::size_t id, const AggregateRegistry& registry);

}  // namespace lumaret
