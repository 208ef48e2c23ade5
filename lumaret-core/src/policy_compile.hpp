// Constraint preprocessing and compilation: what the policy text compiler needs of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// Expands the policy language's additions UNIQUE t.c and NOT UNIQUE t.c into plain SQL; any other text
// comes back unchanged. Never fails.
std::string preprocess_policy_constraint(std::string_view text);

// Parses `sql` as one SQL expression (the projection of a SELECT, DuckDB dialect). Nothing when it parses,
// otherwise the display text of the parse error.
std::optional<std::string> sql_expression_parse_error(std::string_view sql);

}  // namespace lumaret
