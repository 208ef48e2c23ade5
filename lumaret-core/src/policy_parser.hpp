// The grammar of the policy text notation and the cutting of a policy text into its clause bodies.
//
// A policy text is a row of clauses, always in this order: SOURCES (or SOURCE), SINK, DIMENSIONS (or
// DIMENSION), CONSTRAINT, ON FAIL, DESCRIPTION; only CONSTRAINT and ON FAIL are required. Each clause is
// a keyword, white space and a free-text body. The grammar finds where bodies end; quoted strings and
// parenthesised groups are taken whole, so a keyword inside them does not end a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy_error.hpp"

namespace lumaret {

// The rules of the grammar. Their names appear in syntax error messages, and their order sorts them there.
enum class Rule : std::uint8_t {
  EOI,
  gap,
  policy,
  source_clause,
  sink_clause,
  dimension_clause,
  constraint_clause,
  on_fail_clause,
  description_clause,
  source_kw,
  sink_kw,
  dimension_kw,
  constraint_kw,
  on_fail_kw,
  description_kw,
  source_body,
  source_end,
  raw_until_source_end,
  sink_body,
  sink_end,
  raw_until_sink_end,
  dimension_body,
  dimension_end,
  raw_until_dimension_end,
  constraint_sql,
  on_fail_boundary,
  raw_until_on_fail,
  on_fail_body,
  description_boundary,
  raw_until_description,
  description_body,
  single_quoted,
  double_quoted,
  paren_group,
};

inline constexpr std::size_t RULE_COUNT = 34;

std::string_view rule_name(Rule rule);

// Parenthesised groups nest at most this deep in a policy text; deeper nesting is refused.
inline constexpr int MAX_POLICY_GROUP_DEPTH = 64;

// One successful match of a rule: its rule, the byte span it matched, and the matches made directly
// inside it, in text order. `gap` never appears, nor does anything matched inside a look-ahead.
struct Match {
  Rule rule;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<Match> children;

  bool operator==(const Match&) const = default;
};

// Why the grammar rejected a text.
struct GrammarFailure {
  enum class Kind : std::uint8_t { Syntax, TooDeep };
  Kind kind = Kind::Syntax;
  // The furthest position at which a rule failed, and the rules expected and unexpected there, sorted
  // by rule, each once.
  std::size_t position = 0;
  std::vector<Rule> expected;
  std::vector<Rule> unexpected;

  // "unexpected {}; expected {}", "unexpected {}" or "expected {}"; for `TooDeep` the nesting message.
  std::string message() const;
  // Six lines pointing at `position` in `text`, ending with the one-line message.
  std::string report(std::string_view text) const;
};

struct PolicyTvrGrammar {
  // Parses the whole text with the top rule `policy`; the single top match on success.
  static std::expected<Match, GrammarFailure> parse(std::string_view text);
};

// The six clause bodies of one policy text, each trimmed; optional bodies are absent when missing or
// empty.
struct RawPolicyClauses {
  std::string constraint;
  std::string on_fail;
  std::optional<std::string> source;
  std::optional<std::string> sink;
  std::optional<std::string> dimension;
  std::optional<std::string> description;

  bool operator==(const RawPolicyClauses&) const = default;
};

// Whether `text` holds the (upper-case) keyword: as a white-space-separated word, or, for a keyword with
// a space in it, as a substring. Letters of the text compare ASCII case-insensitively; quotes mean nothing.
bool has_clause(std::string_view text, std::string_view keyword);

// The text spanned by the first child of `clause` whose rule is `body`, unchanged.
std::expected<std::string, PolicyParseError> extract_clause_body(std::string_view text, const Match& clause,
                                                                 Rule body);

// Checks the two required keywords, runs the grammar and cuts the text into its clause bodies.
std::expected<RawPolicyClauses, PolicyParseError> parse_raw_tvr(std::string_view text);

}  // namespace lumaret
