// The error of the policy text notation: policy text, resolution text and list readers.
#pragma once

#include <cstdint>
#include <string>

namespace lumaret {

class PolicyParseError {
 public:
  enum class Kind : std::uint8_t { Empty, MissingClause, InvalidResolution, InvalidSyntax };

  static PolicyParseError empty() { return {Kind::Empty, {}}; }
  static PolicyParseError missing_clause(std::string keyword) { return {Kind::MissingClause, std::move(keyword)}; }
  static PolicyParseError invalid_resolution(std::string text) { return {Kind::InvalidResolution, std::move(text)}; }
  static PolicyParseError invalid_syntax(std::string detail) { return {Kind::InvalidSyntax, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // The clause keyword, the rejected resolution text or the syntax detail; empty for `Empty`.
  const std::string& value() const { return value_; }

  // "policy text is empty", "missing required clause: {}", "invalid resolution: {}", "invalid policy syntax: {}".
  std::string to_string() const;
  std::string debug() const;

  bool operator==(const PolicyParseError&) const = default;

 private:
  PolicyParseError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

}  // namespace lumaret
