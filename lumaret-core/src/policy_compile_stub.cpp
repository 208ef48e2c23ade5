// Stand-in for constraint compilation while the SQL expression parser is not part of the library yet:
// constraint texts are kept as written and every SQL fragment is accepted. Delete this file when the
// real implementation of policy_compile.hpp lands.
#include "policy_compile.hpp"

namespace lumaret {

std::string preprocess_policy_constraint(std::string_view text) { return std::string(text); }

std::optional<std::string> sql_expression_parse_error(std::string_view) { return std::nullopt; }

}  // namespace lumaret
