// Which of a policy's sources one part of its constraint concerns.
#pragma once

#include <optional>

#include <sqlkit/ast.hpp>

#include "policy_store/column_table.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret::source_sets {

// The sources that the column references anywhere in `expr` name (a source alias counts for its source; a
// dimension or its alias names no source). None when `expr` is unknown ground: a column qualified by a name
// that is no source, alias or dimension of the policy, or a subquery, whose names this analysis cannot
// resolve. A part of a constraint that is unknown is never given to one source alone.
std::optional<TableKeySet> conjunct_source_keys(const sqlkit::Expr& expr, const PolicyTableNames& names);

}  // namespace lumaret::source_sets
