// Which base tables a piece of a statement reads, which of them an outer join can extend with NULLs, and
// whether a set operation spreads the sources of a registered policy over its two operands.
//
// Source tables are the named tables that FROM clauses read, looked up through derived tables, nested
// joins, PIVOT and UNPIVOT; tables that only subqueries in WHERE, the select list or HAVING read are not
// among them. A name is taken as written, so a reference to a CTE yields the CTE's name. Nothing here
// changes the tree or fails.
#pragma once

#include <span>
#include <string>

#include "policy.hpp"
#include "policy_store/policy_store.hpp"
#include "sqlkit/ast.hpp"

namespace lumaret::source_sets {

// The keys of a policy's source texts.
TableKeySet policy_source_keys(std::span<const std::string> sources);

// The tables one FROM relation reads: a named table; the tables of a derived table's body; both sides of
// a nested join; the relation under a PIVOT or UNPIVOT. Table functions and UNNEST read none.
TableKeySet table_factor_source_tables(const sqlkit::TableFactor& factor);
// The tables of every FROM item of a SELECT and of their joins.
TableKeySet select_source_tables(const sqlkit::Select& select);
// The tables of a query body: a SELECT, a parenthesised query, both operands of a set operation, the
// table of `TABLE t`; VALUES reads none.
TableKeySet set_expr_source_tables(const sqlkit::SetExpr& body);
// The tables on the NULL-extended side of the SELECT's outer joins, each FROM item taken on its own.
TableKeySet select_nullable_source_tables(const sqlkit::Select& select);

// True when the policy's two or more sources are all read by the set operation but not all by each
// operand: its sources are spread over the operands, or they all lie in one operand only.
bool policy_requires_set_split(const PolicyIr& policy, const TableKeySet& left, const TableKeySet& right);
// True when some active multi-source policy of the store requires a split between the two operands.
bool set_operation_requires_cross_source_policies_for_store(const PolicyStore& store, const sqlkit::SetExpr& left,
                                                           const sqlkit::SetExpr& right);

}  // namespace lumaret::source_sets
