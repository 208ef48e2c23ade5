// Cutting a policy constraint into its conjuncts and telling which of the policy's sources each part
// concerns. Registration keeps the results in the compiled policy, so that the splits of multi-source
// policies over outer joins and set operations need no parsing in the common case.
//
// Which source a column reference concerns is decided by the one rule of policy_store/column_table.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


#include <sqlkit/ast.hpp>

#include "identifiers.hpp"
#include "policy_store/column_table.hpp"

namespace lumaret::source_sets {

// Per source key, the AND of the conjuncts that concern that source alone. A plain vector: an expression
// node is large, and every compiled policy holds the (mostly absent) list, so inline room would cost each
// policy far more than the one allocation of the policies that have one.
using SourceLocalConjunct = std::pair<TableKey, sqlkit::Expr>;
using SourceLocalConjuncts = std::vector<SourceLocalConjunct>;

// The expressions whose AND is `expr`, left to right, looking through parentheses: (a AND b) AND c gives
// a, b, c; (a OR b) gives the one conjunct a OR b. Never empty.
std::vector<sqlkit::Expr> split_conjuncts(sqlkit::Expr expr);

// The constraint text parsed as an expression, or the display text of the parse error.
std::expected<sqlkit::Expr, std::string> parse_constraint_expr(std::string_view text);

// Adds to `out` every source of the policy that a column reference in `expr` names. Every sub-expression
// is looked at but subqueries, which are not entered; a qualifier that names no table of the policy adds
// nothing.
void collect_referenced_policy_sources(const sqlkit::Expr& expr, const PolicyTableNames& names, TableKeySet& out);

// The sources of the policy that `expr` names, or none when `expr` holds something the policy's names
// cannot place: a column whose qualifier is no source, source alias or dimension of the policy, or a
// subquery. Such a part of a constraint is never given to one source alone.
std::optional<TableKeySet> referenced_policy_sources(const sqlkit::Expr& expr, const PolicyTableNames& names);

// The policy's sources that the constraint names, distinct, ascending by key text.
TableKeyList compile_constraint_referenced_source_keys(const sqlkit::Expr& constraint, const PolicyTableNames& names);

// For a policy of two or more sources whose every conjunct concerns exactly one source (and nothing the
// policy's names cannot place, see `referenced_policy_sources`): per source, in the policy's source order,
// the left-deep AND of its conjuncts in constraint order. None otherwise.
std::optional<SourceLocalConjuncts> compile_source_local_conjuncts(const sqlkit::Expr& constraint,
                                                                   const PolicyTableNames& names);

}  // namespace lumaret::source_sets
