// A policy's dimensions: tables and subqueries that its constraint reads beside its sources (a region
// table, a price list, a small lookup query), which the query being rewritten need not read at all.
//
// Every column of a dimension in the constraint is read through a lookup of that dimension keyed by the
// values that the constraint equates with the dimension's columns (rewriter/dimension_reads.hpp): the
// equalities of its top-level conjuncts between a dimension column and a source column (or min / max of
// one), and, once the other dimension can be read, between columns of two dimensions. Those links are
// found in passes, so that a dimension linked only to another dimension is read after it. A link joins each
// row: in the constraint, d.k = max(s.k) becomes d.k = s.k, checked on every row. A dimension
// linked to nothing is read as a table of one row: when it holds another number of rows, its columns read
// NULL and the constraint fails. The reads are part of the compiled constraint, so that every place where
// the rewrite puts the constraint reads the dimensions the same way.
//
// For each SELECT scope where such a policy applies, `inject_policy_dimensions` tells the host how the
// dimensions are joined, in the scope's warnings:
//   "Dimension '{}' join uses constraint equality but the dimension key column is not marked unique in the
//    catalog; rows may duplicate if the relationship is not one-to-one"   (the join key is not unique)
//   "Dimension '{}' is joined for policy evaluation; query output multiplicity may increase if dimension
//    cardinality or key relationships change"                            (every dimension joined)
//   "Dimension '{}' was not joined: no equality link to the query or another dimension in the policy
//    constraint and catalog row count is not 1"                          (a dimension left unjoined)
// and names the dimensions left unjoined, with which the policy's filter is FALSE there.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_store/column_table.hpp"
#include "policy_store/compiled_policy.hpp"
#include "rewriter/dimension_plan.hpp"

namespace lumaret::rewriter {

// `constraint` (the policy's compiled constraint, whose tables `names` names) with every column of a
// dimension read through its lookup, and a check that each dimension linked to nothing holds one row.
// A policy without dimensions keeps its constraint. Where the dimensions cannot be read (a dimension
// subquery that does not parse, is no query or locks rows; a dimension column inside a subquery of the
// constraint), the constraint becomes a read that refuses the statement with the reason.
sqlkit::Expr read_policy_dimensions(sqlkit::Expr constraint, const PolicyIr& policy, const PolicyTableNames& names);

// The join of the policy's dimensions for one SELECT scope: appends the warnings of each dimension to
// `warnings`, in the order the dimensions are joined, and returns the names of the dimension tables left
// unjoined. `plan` is the policy's compiled join plan; without one the constraint is analysed here, and
// a constraint that does not parse fails with "dimension join analysis: {}".
std::expected<std::vector<std::string>, RewriteError> inject_policy_dimensions(const PolicyIr& policy,
                                                                               const TableCatalog& catalog,
                                                                               std::vector<std::string>& warnings,
                                                                               const DimensionJoinPlan* plan);

// `inject_policy_dimensions` for a compiled policy in one scope, with its compiled plan: whether its
// constraint reads a dimension left unjoined there, so that its filter is FALSE. False for a policy without
// dimensions.
std::expected<bool, RewriteError> policy_dimensions_left_unjoined(const CompiledPolicy& policy,
                                                                 const TableCatalog& catalog,
                                                                 std::vector<std::string>& warnings);

// Whether the constraint reads a column of one of the `skipped` dimension tables, by its name or by one of
// the policy's aliases for it. A constraint that does not parse is taken to read them.
bool constraint_references_skipped_dimensions(std::string_view constraint, const std::vector<std::string>& skipped,
                                              const PolicyNameMap& dimension_aliases);

}  // namespace lumaret::rewriter
