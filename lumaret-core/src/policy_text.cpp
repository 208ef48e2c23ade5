#include "policy_text.hpp"

#include <fmt/format.h>

#include "policy_compile.hpp"
#include "policy_lists.hpp"
#include "policy_parser.hpp"
#include "policy_words.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

bool is_none(const std::optional<std::string>& body) { return body && ascii_iequals(*body, "none"); }

// The SINK body: "t", "t a" or "t AS a", read like a list entry; the alias keeps its case.
std::expected<void, PolicyParseError> read_sink(std::string_view body, PolicyIr& policy) {
  auto entry = parse_table_alias_tokens(split_quoted_words(body), "sink");
  if (!entry) return std::unexpected(PolicyParseError::invalid_syntax(fmt::format("invalid aliased name: {}", body)));
  policy.sink = std::move(entry->first);
  policy.sink_alias = std::move(entry->second);
  return {};
}

// The constraint as a policy stores it, checked to parse as SQL.
std::expected<std::string, PolicyParseError> compile_constraint_text(std::string_view body) {
  std::string constraint = preprocess_policy_constraint(body);
  if (auto valid = validate_sql_expression(constraint, "constraint"); !valid)
    return std::unexpected(std::move(valid.error()));
  return constraint;
}

}  // namespace

std::expected<PolicyIr, PolicyParseError> parse_policy_text(std::string_view text) {
  const std::string collapsed = collapse_white_space(text);
  auto raw = parse_raw_tvr(collapsed);
  if (!raw) return std::unexpected(std::move(raw.error()));

  PolicyIr policy;
  if (raw->sink && !is_none(raw->sink))
    if (auto sink = read_sink(*raw->sink, policy); !sink) return std::unexpected(std::move(sink.error()));

  if (raw->dimension) {
    auto dimensions = parse_dimensions(*raw->dimension);
    if (!dimensions) return std::unexpected(std::move(dimensions.error()));
    policy.dimension_tables = std::move(dimensions->tables);
    policy.dimension_aliases = std::move(dimensions->aliases);
    policy.dimension_queries = std::move(dimensions->queries);
  }

  if (!is_none(raw->description)) policy.description = std::move(raw->description);

  auto sources = parse_sources(raw->source.value_or(""));
  if (!sources) return std::unexpected(std::move(sources.error()));
  // Every REQUIRED mark belongs to an entry of the same list, so the required sources are among the sources.
  policy.sources = std::move(sources->sources);
  policy.required_sources = std::move(sources->required);
  policy.source_aliases = std::move(sources->aliases);

  auto constraint = compile_constraint_text(raw->constraint);
  if (!constraint) return std::unexpected(std::move(constraint.error()));
  policy.constraint = std::move(*constraint);

  auto on_fail = Resolution::parse(raw->on_fail);
  if (!on_fail) return std::unexpected(std::move(on_fail.error()));
  policy.on_fail = std::move(*on_fail);
  return policy;
}

}  // namespace lumaret
