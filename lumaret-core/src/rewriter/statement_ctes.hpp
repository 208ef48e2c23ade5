// CTEs written at the head of a statement rather than where they are read.
#pragma once

#include <optional>
#include <string>

#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

namespace lumaret::rewriter {

// The alias of the derived table whose WITH a tuple wrap (`wrap_select_with_tuple_resolution`) reads; none
// for any other SELECT.
std::optional<std::string> tuple_wrap_alias(const sqlkit::Select& wrap);

// Moves the CTEs of the derived tables aliased by one of `aliases` (each a wrap's, whose CTEs read nothing
// of the query around them and have names of their own) to the head of the WITH of the statement's
// outermost query, in the order the walk meets them; the derived tables keep their bodies. Nothing moves
// when the statement is no query.
void move_ctes_to_statement_head(sqlkit::Statement& statement, const absl::flat_hash_set<std::string>& aliases);

}  // namespace lumaret::rewriter
