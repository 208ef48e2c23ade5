// The source and dimension lists of a policy, and the list normalisers that hosts call with entry lists.
//
// A list is comma-separated entries: "t", "t a", "t AS a"; a source entry may carry the word REQUIRED
// anywhere; a dimension entry may be a parenthesised subquery followed by its alias. Table names must be
// an identifier or a dotted chain of identifiers and aliases one identifier (plain or double-quoted),
// since both are written into SQL. Every error is `InvalidSyntax`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy.hpp"
#include "policy_error.hpp"

namespace lumaret {

struct ParsedSources {
  std::vector<std::string> sources;   // every entry's table name, in order, as written
  std::vector<std::string> required;  // the names of the entries marked REQUIRED, in order
  PolicyNameMap aliases;              // lower-cased alias -> table name

  bool operator==(const ParsedSources&) const = default;
};

struct ParsedDimensions {
  std::vector<std::string> tables;  // the table names of the plain entries, in order, as written
  PolicyNameMap aliases;            // lower-cased alias -> table name, or -> the alias for a subquery
  PolicyNameMap queries;            // lower-cased alias -> the subquery text with its parentheses

  bool operator==(const ParsedDimensions&) const = default;
};

// The pieces of `text` between commas outside parentheses, each trimmed. Empty pieces are kept, except a
// last one. Quotes mean nothing here.
std::vector<std::string> split_top_level_commas(std::string_view text);

// The trimmed text; "table name must be non-empty" when nothing is left.
std::expected<std::string, PolicyParseError> parse_table_reference(std::string_view text);

// A table name and optional alias from one entry's words (`kind` is "source" or "dimension").
std::expected<std::pair<std::string, std::optional<std::string>>, PolicyParseError> parse_table_alias_tokens(
    const std::vector<std::string_view>& words, std::string_view kind);

// Whether `sql` parses as an SQL expression; `kind` ("constraint", "dimension query") names it in the error.
std::expected<void, PolicyParseError> validate_sql_expression(std::string_view sql, std::string_view kind);

// The body of a SOURCES clause; empty or "none" is no list.
std::expected<ParsedSources, PolicyParseError> parse_sources(std::string_view text);

// The body of a DIMENSIONS clause; empty or "none" is no list.
std::expected<ParsedDimensions, PolicyParseError> parse_dimensions(std::string_view text);

// The normalisers read their entries joined with ", " as one clause body and return one part of it.
std::expected<std::vector<std::string>, PolicyParseError> normalize_policy_sources(
    const std::vector<std::string>& entries);
std::expected<PolicyNameMap, PolicyParseError> normalize_policy_source_aliases(
    const std::vector<std::string>& entries);
// Also refuses two plain entries whose table names have the same key.
std::expected<std::vector<std::string>, PolicyParseError> normalize_policy_dimensions(
    const std::vector<std::string>& entries);
std::expected<PolicyNameMap, PolicyParseError> normalize_policy_dimension_aliases(
    const std::vector<std::string>& entries);
std::expected<PolicyNameMap, PolicyParseError> normalize_policy_dimension_queries(
    const std::vector<std::string>& entries);

// A policy's alias maps (source aliases, dimension aliases, dimension queries) with their keys ASCII
// lower-cased, as the list readers above write them; a host's record may carry keys in any case. Two keys
// of one map that differ only in case are refused.
std::expected<void, PolicyParseError> lower_case_alias_keys(PolicyIr& policy);

// A host's record may write dimension entries (tables, alias keys and tables, subquery keys and texts) with
// white space around them; they are trimmed, as source names are, so that " x " names table x. Two keys
// of one map that are the same once trimmed, and entries left empty, are refused.
std::expected<void, PolicyParseError> trim_dimension_entries(PolicyIr& policy);

// Every alias names one of the policy's own relations: a source alias one of its sources, the alias of a
// subquery dimension that subquery (and a dimension alias names no other alias's subquery; any other table it
// names is a dimension table of the policy). An alias of anything else would bind the constraint to
// whatever the statement being rewritten calls by that name; it is refused.
std::expected<void, PolicyParseError> check_alias_targets(const PolicyIr& policy);

}  // namespace lumaret
