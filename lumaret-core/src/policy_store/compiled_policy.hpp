// The form in which the policy store keeps a registered policy: the policy with everything a rewrite needs
// worked out once, at registration.
//
// A record is immutable once the store holds it and is shared by reference counting. A change never edits
// a shared record: the store copies it (keys and the interned constraint text are copied as handles, the
// expressions, lists and the policy as values), changes the copy and puts the copy in place of the old
// handle, so holders of the old handle keep reading the old version.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include <sqlkit/ast.hpp>

#include "identifiers.hpp"
#include "intern.hpp"
#include "policy.hpp"
#include "policy_store/column_table.hpp"
#include "rewriter/dimension_plan.hpp"
#include "semiring.hpp"
#include "source_sets/split.hpp"
#include "threshold.hpp"

namespace lumaret {

// A qualified column that a constraint reads: (table key, column key).
using ReferencedColumn = std::pair<TableKey, ColumnKey>;
using ReferencedColumns = absl::InlinedVector<ReferencedColumn, 4>;

// A compiled constraint: its interned text and its parsed expression.
struct CompiledExpr {
  SharedStr text;
  sqlkit::Expr expr;
};

struct CompiledPolicy {
  // The policy's position in the store's policy list.
  std::size_t id = 0;
  // The registered policy; its constraint is the preprocessed text.
  PolicyIr policy;
  // True until the policy is deleted.
  bool active = true;
  // The parsed constraint; absent when the constraint did not parse at registration.
  std::optional<CompiledExpr> compiled;
  // Aggregate summary of the constraint.
  SemiringAnalysis semiring;
  // One interned key per source, per required source, in order; the sink's key.
  TableKeyList source_keys;
  TableKeyList required_source_keys;
  std::optional<TableKey> sink_key;
  // The constraint as a comparison with a number, when it is one, its source aliases read as their tables
  // (`policy_threshold`).
  std::optional<ThresholdPredicate> threshold;
  // The tables that dominance compares (`dominance_tables`), for a REMOVE policy with a threshold.
  std::string dominance_tables;
  // The registered policies of one group are compared whenever the store changes, and a policy that another
  // live member implies is not enforced while that member is live (`PolicyStore::is_enforced`). A REMOVE
  // policy with a bound threshold (< <= > >=) that every database compares as numbers shares its group with
  // the bounds of the same expression and direction over the same relations (`dominance_tables`); every other
  // policy with the policies identical to it. Empty for a branch policy, which takes no part.
  std::string implication_group;
  // A REMOVE bound that SQLite may compare as text (a column that may have text affinity), and so out of every
  // group above but its identical copies, shares this group with the bounds of the same expression and
  // direction over the same relations: among them the store decides which imply the others where the target
  // compares them as numbers (every database but SQLite: `PolicyStore::is_enforced_on_numbers`). Empty
  // otherwise, and for a branch policy.
  std::string number_group;
  // The constraint reads the statement's output through `_OUTPUT_` (`expr_contains_output_marker` of its tree).
  bool names_output = false;
  // A single-source REMOVE policy without sink or required sources that does not read the output: it may
  // be pushed onto a joined table.
  bool join_pushdown = false;
  // The row-level form of an aggregate constraint, stored after registration when it has one.
  std::optional<sqlkit::Expr> scan_ready_expr;
  // Per source, the conjuncts that concern it alone, for the splits of multi-source policies.
  std::optional<source_sets::SourceLocalConjuncts> source_local_conjuncts;
  // The policy's sources that the constraint names, distinct, ascending.
  TableKeyList constraint_source_keys;
  // The distinct qualified columns of the constraint, ascending.
  ReferencedColumns referenced_columns;
  // How the constraint joins the policy's dimensions. Kept apart, as few policies have dimensions.
  std::shared_ptr<const rewriter::DimensionJoinPlan> dimension_plan;
  // The compiled constraint with every column of a dimension read through its lookup
  // (rewriter/dimensions.hpp): the form that a rewrite puts into the statement. Absent for a policy without
  // dimensions (kept apart, as the plan); `compiled` keeps the constraint as written, which the splits over
  // set operations and outer joins take apart.
  std::shared_ptr<const sqlkit::Expr> dimension_read_expr;
  // Every name the policy may put into a statement (its tables, aliases, the identifiers of its constraint
  // and its dimensions' queries), ASCII lower-cased, sorted: the rewrite's own names keep clear of them.
  std::vector<std::string> names;
  // The names of the tables that the constraint's subqueries read (the last part of each, ASCII
  // lower-cased, sorted): a CTE of the statement with one of these names would be read in the table's place.
  std::vector<std::string> constraint_tables;
};

using SharedCompiledPolicy = std::shared_ptr<const CompiledPolicy>;

}  // namespace lumaret
