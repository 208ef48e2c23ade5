#pragma once

// Canonical spacing of raw token sequences (data types and statements kept as tokens).

#include <string>
#include <vector>

#include "sqlkit/ast.hpp"

namespace sqlkit::detail {

// Appends the tokens to `out`, separated by single blanks except around brackets, dots and commas.
// With `attach_to_keywords`, an opening parenthesis also follows a keyword without a blank (as in
// STRUCT(a INTEGER)); otherwise only a word or quoted name takes it directly (f(x), t(a, b)).
void append_raw_tokens(std::string& out, const std::vector<RawToken>& tokens, bool attach_to_keywords);

}  // namespace sqlkit::detail
