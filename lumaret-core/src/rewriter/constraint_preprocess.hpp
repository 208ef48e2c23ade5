// The two additions of the policy language to SQL constraints, rewritten into plain SQL:
//   UNIQUE t.c      ->  (COUNT(DISTINCT t.c) = 1)
//   NOT UNIQUE t.c  ->  (COUNT(DISTINCT t.c) != 1)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumaret::rewriter {

// Expands UNIQUE / NOT UNIQUE followed by a qualified column, outside string literals and only at parenthesis
// depth 0. Everything else is copied unchanged, so expanding an expanded text changes nothing. Never fails.
std::string preprocess_policy_constraint(std::string_view text);

// Reads a column of two or more parts joined by "." (white space allowed before each part) starting at
// `start`. Returns the parts joined by "." (quoted parts kept quoted) and the position just after the last
// part, or nothing when no such column begins there.
std::optional<std::pair<std::string, std::size_t>> parse_qualified_column(std::string_view text,
                                                                          std::size_t start);

}  // namespace lumaret::rewriter
