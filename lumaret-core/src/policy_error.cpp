/*
 * Renders a policy text error two ways: to_string as the user-facing message built from the kind
 * and its value, debug as a constructor-like form with the value quoted through debug_string.
 */
#include "policy_error.hpp"

#include "text.hpp"

namespace lumaret {

std::string PolicyParseError::to_string() const {
  switch (kind_) {
    case Kind::Empty: return "policy text is empty";
    case Kind::MissingClause: return "missing required clause: " + value_;
    case Kind::InvalidResolution:
      // The message lists the accepted resolution spellings after the rejected text.
      return "invalid resolution: " + value_ + " (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)";
    case Kind::InvalidSyntax: return "invalid policy syntax: " + value_;
  }
  // Reached only for a kind value outside the four enumerators, giving an empty text.
  return {};
}

std::string PolicyParseError::debug() const {
  switch (kind_) {
    case Kind::Empty: return "Empty";
    case Kind::MissingClause: return "MissingClause(" + debug_string(value_) + ")";
    case Kind::InvalidResolution: return "InvalidResolution(" + debug_string(value_) + ")";
    case Kind::InvalidSyntax: return "InvalidSyntax(" + debug_string(value_) + ")";
  }
  return {};
}

}  // namespace lumaret
