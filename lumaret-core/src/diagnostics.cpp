/*
 * Maps each error kind to its stable code and display name, and renders, classifies and compares
 * the engine's error variants. `KIND_NAMES` is indexed by the numeric value of `ErrorKind`, so its
 * rows must follow the enumerator order. `RewriteError` holds one of five alternatives. `kind`,
 * `to_string` and `debug` test them in a fixed order and fall through to the
 * unsupported-resolution alternative when none of the first four matches. Catalog details sit
 * behind a heap box, so reads and equality reach them through `as_catalog` rather than the variant
 * itself.
 */
#include "diagnostics.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace lumaret {

namespace {

struct KindNames {
  std::string_view code;
  std::string_view name;
};

// Row i belongs to the enumerator whose value is i. For example, row 2 is "unknown_table" because
// `UnknownTable` is the third enumerator. Reordering either list silently mislabels errors.
constexpr std::array<KindNames, ERROR_KIND_COUNT> KIND_NAMES{{
    {"parse", "Parse"},
    {"policy_parse", "PolicyParse"},
    {"unknown_table", "UnknownTable"},
    {"unknown_column", "UnknownColumn"},
    {"unqualified_column", "UnqualifiedColumn"},
    {"unaggregated_source_column", "UnaggregatedSourceColumn"},
    {"invalid_sink_column", "InvalidSinkColumn"},
    {"unsupported_statement", "UnsupportedStatement"},
    {"unsupported_resolution", "UnsupportedResolution"},
    {"unsupported_aggregate", "UnsupportedAggregate"},
    {"unsupported_policy_combination", "UnsupportedPolicyCombination"},
    {"rewrite_strategy_unavailable", "RewriteStrategyUnavailable"},
    {"catalog_validation", "CatalogValidation"},
    {"unsupported_dialect", "UnsupportedDialect"},
    {"unsupported_backend_capability", "UnsupportedBackendCapability"},
    {"dialect_parse_failure", "DialectParseFailure"},
    {"invariant_violation", "InvariantViolation"},
}};

// Renders an absent field as None and a present one as Some(...) around its debug-quoted text, the
// form `CatalogErrorDetails::debug` prints.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_string(*value) + ")" : "None";
}

}  // namespace

// Looks the kind up by its enumerator value. For example, `ErrorKind::UnqualifiedColumn` (value 4)
// gives "unqualified_column", and `error_kind_name` on the next line gives "UnqualifiedColumn".
std::string_view error_kind_code(ErrorKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)].code; }
std::string_view error_kind_name(ErrorKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)].name; }

std::string ParseError::to_string() const {
  switch (kind_) {
    case Kind::Sql: return "SQL parse error: " + message_;
    case Kind::ExpectedSingleStatement: return "expected exactly one SQL statement";
    case Kind::Unsupported: return "unsupported query form: " + message_;
  }
  // Reached only for a value outside the three enumerators, and yields empty text.
  return {};
}

std::string ParseError::debug() const {
  switch (kind_) {
    case Kind::Sql: return "Sql(" + debug_string(message_) + ")";
    case Kind::ExpectedSingleStatement: return "ExpectedSingleStatement";
    case Kind::Unsupported: return "Unsupported(" + debug_string(message_) + ")";
  }
  return {};
}

std::string CatalogErrorDetails::debug() const {
  return fmt::format(
      "CatalogErrorDetails {{ kind: {}, message: {}, table: {}, column: {}, constraint: {}, "
      "validation_phase: {} }}",
      error_kind_name(kind), debug_string(message), debug_optional(table), debug_optional(column),
      debug_optional(constraint), debug_optional(validation_phase));
}

// Turns the borrowed phase into an owned string and returns the details, which become a boxed
// catalog error through the `RewriteError` constructor.
RewriteError RewriteError::catalog_with_context(ErrorKind kind, std::string_view message,
                                                std::optional<std::string> table,
                                                std::optional<std::string> column,
                                                std::optional<std::string> constraint,
                                                std::optional<std::string_view> validation_phase) {
  return CatalogErrorDetails{kind,
                             std::string(message),
                             std::move(table),
                             std::move(column),
                             std::move(constraint),
                             validation_phase ? std::optional<std::string>(*validation_phase) : std::nullopt};
}

const CatalogErrorDetails* RewriteError::as_catalog() const {
  const auto* box = std::get_if<CatalogBox>(&value_);
  // Null whenever the held alternative is not the catalog box.
  return box ? box->ptr.get() : nullptr;
}

ErrorKind RewriteError::kind() const {
  // A parser failure is classed as `DialectParseFailure`. The other two parse kinds, more than one
  // statement and an unsupported form, are classed as `Parse`.
  if (const auto* e = as_parse())
    return e->kind() == ParseError::Kind::Sql ? ErrorKind::DialectParseFailure : ErrorKind::Parse;
  if (as_policy_parse()) return ErrorKind::PolicyParse;
  if (const auto* e = as_catalog()) return e->kind;
  if (const auto* e = as_unsupported()) return e->kind;
  // Only the `Resolution` alternative is left at this point.
  return ErrorKind::UnsupportedResolution;
}

std::string RewriteError::to_string() const {
  if (const auto* e = as_parse()) return e->to_string();
  if (const auto* e = as_policy_parse()) return e->to_string();
  // A catalog error shows its message with no prefix, unlike the other alternatives.
  if (const auto* e = as_catalog()) return e->message;
  if (const auto* e = as_unsupported()) return "unsupported query form: " + e->message;
  // Every other alternative returned above, so the held value is a `Resolution` and the pointer is
  // non-null.
  return "unsupported resolution for SQL-only rewrite: " + as_unsupported_resolution()->debug();
}

std::string RewriteError::debug() const {
  if (const auto* e = as_parse()) return "Parse(" + e->debug() + ")";
  if (const auto* e = as_policy_parse()) return "PolicyParse(" + e->debug() + ")";
  if (const auto* e = as_catalog()) return "Catalog(" + e->debug() + ")";
  if (const auto* e = as_unsupported())
    return fmt::format("Unsupported {{ kind: {}, message: {} }}", error_kind_name(e->kind), debug_string(e->message));
  return "UnsupportedResolution(" + as_unsupported_resolution()->debug() + ")";
}

bool RewriteError::operator==(const RewriteError& other) const {
  // Errors holding different alternatives are unequal. Past this check, `other.as_catalog()` below
  // is non-null whenever this one is.
  if (value_.index() != other.value_.index()) return false;
  // Compares the boxed details by value, not by pointer.
  if (const auto* e = as_catalog()) return *e == *other.as_catalog();
  return std::visit(
      [&](const auto& mine) {
        using T = std::decay_t<decltype(mine)>;
        // Never taken, because catalog errors returned above. It exists so that the generic lambda
        // compiles, since `CatalogBox` has no `operator==`.
        if constexpr (std::is_same_v<T, CatalogBox>) return true;
        else return mine == std::get<T>(other.value_);
      },
      value_);
}

}  // namespace lumaret
