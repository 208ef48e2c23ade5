// Dropping the applicable REMOVE policies of a scope that a stricter REMOVE policy of the same scope implies:
// a scope that keeps only rows with sum(x) > 10 has no use for a filter keeping rows with sum(x) > 5.
//
// Two policies are compared only when they read the same relations (`dominance_tables`) and bound the same
// compared expression (the same aggregate over the same argument text, source aliases read as their tables)
// in the same direction; of two equal bounds the first stays; thresholds compared by = or <> never prune.
// The store settles the same rule among its registered policies once, when they change (a policy another
// implies is no candidate at all), and, for the bounds SQLite may compare as text, once more for the targets
// that compare them as numbers (every other database: `PolicyStore::is_enforced_on_numbers`); this pass
// meets what is left (on SQLite, those bounds, with the catalog's types), and the policies of branch stores. KILL, UDF,
// RELATION UDF and UI policies, and entries enforced as FALSE, are never dropped and never drop another.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "policy_store/policy_store.hpp"
#include "rewriter/applicable_policy.hpp"
#include "threshold.hpp"

namespace lumaret {

// The database a scope is printed for, as dominance asks it how bounds compare: its dialect and its catalog
// (borrowed; null without one).
struct ComparisonTarget {
  SqlDialect dialect = SqlDialect::DuckDb;
  const TableCatalog* catalog = nullptr;
};

struct DominancePruning {
  // The entries kept, in input order.
  std::vector<ApplicablePolicy> kept;
  // How many entries were dropped.
  std::size_t removed = 0;
};

// Prunes `entries` by the thresholds and table texts that the store compiled at registration for its live
// policies; an entry whose policy the store does not hold live is read from its constraint text
// (`policy_threshold`). Only REMOVE entries not forced FALSE take part, and only where the target compares
// their bounds as numbers (`bounds_compare_as_numbers`).
DominancePruning prune_dominated_applicable_with_store(const PolicyStore& store, std::vector<ApplicablePolicy> entries,
                                                       const ComparisonTarget& target);

}  // namespace lumaret
