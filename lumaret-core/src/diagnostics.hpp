// The engine's error type, its seventeen error classes and their stable codes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "policy_error.hpp"
#include "resolution.hpp"

namespace lumaret {

enum class ErrorKind : std::uint8_t {
  Parse,
  PolicyParse,
  UnknownTable,
  UnknownColumn,
  UnqualifiedColumn,
  UnaggregatedSourceColumn,
  InvalidSinkColumn,
  UnsupportedStatement,
  UnsupportedResolution,
  UnsupportedAggregate,
  UnsupportedPolicyCombination,
  RewriteStrategyUnavailable,
  CatalogValidation,
  UnsupportedDialect,
  UnsupportedBackendCapability,
  DialectParseFailure,
  InvariantViolation,
};

inline constexpr std::size_t ERROR_KIND_COUNT = 17;

// "parse", "policy_parse", ... "invariant_violation".
std::string_view error_kind_code(ErrorKind kind);
// The variant name: "Parse", "PolicyParse", ...
std::string_view error_kind_name(ErrorKind kind);

// An SQL text that did not parse, did not hold exactly one statement, or could not be lowered.
class ParseError {
 public:
  enum class Kind : std::uint8_t { Sql, ExpectedSingleStatement, Unsupported };

  // `message` is the SQL parser's reason and its position.
  static ParseError sql(std::string message) { return {Kind::Sql, std::move(message)}; }
  static ParseError expected_single_statement() { return {Kind::ExpectedSingleStatement, {}}; }
  static ParseError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const ParseError&) const = default;

 private:
  ParseError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct CatalogErrorDetails {
  ErrorKind kind;
  std::string message;
  std::optional<std::string> table;
  std::optional<std::string> column;
  std::optional<std::string> constraint;
  std::optional<std::string> validation_phase;

  std::string debug() const;
  bool operator==(const CatalogErrorDetails&) const = default;
};

struct UnsupportedError {
  ErrorKind kind;
  std::string message;
  bool operator==(const UnsupportedError&) const = default;
};

class RewriteError {
 public:
  RewriteError(ParseError e) : value_(std::move(e)) {}
  RewriteError(PolicyParseError e) : value_(std::move(e)) {}
  RewriteError(CatalogErrorDetails details) : value_(CatalogBox(std::move(details))) {}
  RewriteError(UnsupportedError e) : value_(std::move(e)) {}
  RewriteError(Resolution unsupported_resolution) : value_(std::move(unsupported_resolution)) {}

  static RewriteError catalog_with_context(ErrorKind kind, std::string_view message,
                                           std::optional<std::string> table,
                                           std::optional<std::string> column,
                                           std::optional<std::string> constraint,
                                           std::optional<std::string_view> validation_phase);
  static RewriteError unsupported(ErrorKind kind, std::string message) {
    return UnsupportedError{kind, std::move(message)};
  }
  static RewriteError unsupported_statement(std::string message) {
    return unsupported(ErrorKind::UnsupportedStatement, std::move(message));
  }
  // A broken internal invariant, reported instead of aborting the host process.
  static RewriteError invariant_violation(std::string message) {
    return unsupported(ErrorKind::InvariantViolation, std::move(message));
  }

  const ParseError* as_parse() const { return std::get_if<ParseError>(&value_); }
  const PolicyParseError* as_policy_parse() const { return std::get_if<PolicyParseError>(&value_); }
  const CatalogErrorDetails* as_catalog() const;
  const UnsupportedError* as_unsupported() const { return std::get_if<UnsupportedError>(&value_); }
  const Resolution* as_unsupported_resolution() const { return std::get_if<Resolution>(&value_); }

  // The class the host receives with the error.
  ErrorKind kind() const;
  std::string_view code() const { return error_kind_code(kind()); }
  // The display text that reaches the host.
  std::string to_string() const;
  std::string debug() const;

  bool operator==(const RewriteError& other) const;

 private:
  // The catalog details live in one owned heap allocation; copying the error copies them.
  struct CatalogBox {
    explicit CatalogBox(CatalogErrorDetails d) : ptr(std::make_unique<CatalogErrorDetails>(std::move(d))) {}
    CatalogBox(const CatalogBox& o) : ptr(std::make_unique<CatalogErrorDetails>(*o.ptr)) {}
    CatalogBox(CatalogBox&&) noexcept = default;
    CatalogBox& operator=(const CatalogBox& o) {
      ptr = std::make_unique<CatalogErrorDetails>(*o.ptr);
      return *this;
    }
    CatalogBox& operator=(CatalogBox&&) noexcept = default;
    std::unique_ptr<CatalogErrorDetails> ptr;
  };
  std::variant<ParseError, PolicyParseError, CatalogBox, UnsupportedError, Resolution> value_;
};

// The refusal of a statement form the engine does not serve, as the error side of any
// `std::expected<T, RewriteError>`.
inline std::unexpected<RewriteError> refuse_statement(std::string message) {
  return std::unexpected(RewriteError::unsupported_statement(std::move(message)));
}

}  // namespace lumaret
