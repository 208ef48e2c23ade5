/*
 * Parses a policy text of the form [SOURCES ...] [SINK ...] [DIMENSIONS ...] CONSTRAINT ... ON
 * FAIL ... [DESCRIPTION ...] with a PEGTL grammar into a tree of Match nodes, then cuts out each
 * clause's raw body. A body runs until white space plus the keyword of a later clause, followed by
 * white space or the end of the text. Quoted strings and parenthesised groups are taken whole, so
 * keywords inside them do not end a body. The control template wraps every named rule: it records
 * failures in a FailureTracker for messages and builds tree nodes on a stack of frames outside
 * look-aheads. It also remembers failed quote and group scans per position, and bounds group
 * nesting. parse_raw_tvr pre-checks for CONSTRAINT and ON FAIL, runs the grammar and trims the
 * bodies.
 */
#include "policy_parser.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include <fmt/format.h>
#include <tao/pegtl.hpp>

#include "policy_words.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

namespace pegtl = tao::pegtl;

// ---------------------------------------------------------------------------------------------------------
// Parse state: the tree under construction, look-ahead mode, the furthest-failure tracking that error
// messages are made from, and the bounds on work (remembered failed scans, group depth).

// Furthest-failure tracking. Rules are recorded when they end: a failure outside a negative look-ahead
// as expected, a success inside one as unexpected, and only at the furthest position reached so far.
// When the rules inside a rule recorded exactly one entry at its position, that entry stands for it.
struct FailureTracker {
  // The largest start position at which a rule has been recorded; it only grows.
  std::size_t furthest = 0;
  // Rules that failed at `furthest` outside a negative look-ahead.
  std::vector<Rule> expected;
  // Rules that matched at `furthest` inside a negative look-ahead.
  std::vector<Rule> unexpected;

  // Entries count only at the furthest position; at any other position this is 0.
  std::size_t count_at(std::size_t pos) const {
    return pos == furthest ? expected.size() + unexpected.size() : 0;
  }

  // Taken when a rule starts, so that track can tell what the rules inside it added at the same
  // start.
  struct Mark {
    std::size_t pos;
    std::size_t count;
    std::size_t expected_len;
    std::size_t unexpected_len;
  };

  // The lengths are taken only when `pos` is the furthest position; otherwise they are 0, and any
  // entry later found at `pos` came from inner rules.
  Mark mark(std::size_t pos) const {
    bool here = pos == furthest;
    return {pos, count_at(pos), here ? expected.size() : 0, here ? unexpected.size() : 0};
  }

  void track(Rule rule, const Mark& m, bool negated) {
    std::size_t now = count_at(m.pos);
    // Exactly one entry was added by inner rules at this start; that more specific entry stands
    // for this rule, which is not recorded.
    if (now == m.count + 1) return;
    if (m.pos == furthest) {
      // Several inner entries, or none: those added since the mark are dropped for this one rule.
      // For example, a rule at 5 whose inner rules recorded single_quoted and paren_group at 5 is
      // recorded alone.
      if (expected.size() > m.expected_len) expected.resize(m.expected_len);
      if (unexpected.size() > m.unexpected_len) unexpected.resize(m.unexpected_len);
    }
    // A start beyond every earlier record wipes both lists and becomes the new furthest position.
    if (m.pos > furthest) {
      expected.clear();
      unexpected.clear();
      furthest = m.pos;
    }
    // A start before `furthest` records nothing.
    if (m.pos == furthest) (negated ? unexpected : expected).push_back(rule);
  }
};

// The scans that can run to the end of the text without matching; each failure is remembered per
// position, so an unclosed quote or "(" is scanned once, however often the grammar asks again.
enum class Scan : std::uint8_t { SingleQuoted, DoubleQuoted, ParenGroup };

struct ParseState {
  std::string_view text;
  FailureTracker tracker;
  bool negated = false;          // inside a negative look-ahead (an odd number of "!" around)
  int lookahead_depth = 0;       // matches inside any look-ahead build no tree
  std::vector<std::vector<Match>> frames = std::vector<std::vector<Match>>(1);  // [0] holds the top match
  // The number of paren_group scans open at once; it is bounded by MAX_POLICY_GROUP_DEPTH.
  int group_depth = 0;
  // Set once the bound is hit; from then on every named rule fails at once, so the whole parse
  // unwinds.
  bool too_deep = false;
  // One flag per text position for each Scan kind, indexed by the Scan value.
  std::array<std::vector<bool>, 3> failed_scans;

  explicit ParseState(std::string_view t) : text(t) {
    // There are size + 1 slots, so a scan starting at the very end of the text still has one.
    for (auto& f : failed_scans) f.assign(t.size() + 1, false);
  }
};

// ---------------------------------------------------------------------------------------------------------
// Look-ahead rules that keep the look-ahead mode in the parse state.

template <bool Positive, typename R>
struct lookahead {
  using rule_t = lookahead;
  using subs_t = pegtl::type_list<R>;

  // R runs with no actions and with rewinding active, so nothing it matches builds or applies
  // anything.
  template <pegtl::apply_mode, pegtl::rewind_mode, template <typename...> class Action,
            template <typename...> class Control, typename Input>
  static bool match(Input& in, ParseState& st) {
    // The marker is never committed, so the input is rewound on return whether R matched or not.
    auto m = in.template mark<pegtl::rewind_mode::required>();
    bool saved = st.negated;
    // Only a negative look-ahead flips `negated`; two nested ones flip it back.
    if (!Positive) st.negated = !st.negated;
    // A nonzero depth stops control from building tree nodes for anything matched inside.
    ++st.lookahead_depth;
    bool matched =
        Control<R>::template match<pegtl::apply_mode::nothing, pegtl::rewind_mode::active, Action, Control>(in,
                                                                                                           st);
    --st.lookahead_depth;
    st.negated = saved;
    return Positive ? matched : !matched;
  }
};

template <typename R>
using ahead = lookahead<true, R>;
template <typename R>
using not_ahead = lookahead<false, R>;

// ---------------------------------------------------------------------------------------------------------
// The grammar. Every rule but `gap` is named: it becomes a node of the tree and takes part in messages.

template <Rule R, typename Body>
struct named : Body {
  // Read by control to name the tree node and the tracker entry.
  static constexpr Rule rule = R;
};

// ASCII blanks and line breaks only, at least one. It has no Rule, so it is neither tracked nor
// placed in the tree.
struct gap : pegtl::plus<pegtl::one<' ', '\t', '\r', '\n'>> {};

// Named so that an unmet end of text shows up as EOI in messages.
struct eoi : named<Rule::EOI, pegtl::eof> {};

// Two quotes in a row stand for one quote inside the string; an unclosed quote scans to the end of
// the text and fails.
struct single_quoted
    : named<Rule::single_quoted,
            pegtl::seq<pegtl::one<'\''>, pegtl::star<pegtl::sor<pegtl::two<'\''>, pegtl::not_one<'\''>>>,
                       pegtl::one<'\''>>> {};
// No escape: the first '"' after the opening one closes the string.
struct double_quoted
    : named<Rule::double_quoted, pegtl::seq<pegtl::one<'"'>, pegtl::star<pegtl::not_one<'"'>>, pegtl::one<'"'>>> {
};
// Recursive: quotes and inner groups are taken whole, so the ')' in '(x ')' y)' does not close the
// group. Nesting is bounded in control.
struct paren_group
    : named<Rule::paren_group,
            pegtl::seq<pegtl::one<'('>,
                       pegtl::star<pegtl::sor<single_quoted, double_quoted, paren_group, pegtl::not_one<')'>>>,
                       pegtl::one<')'>>> {};

// The longer keyword comes first because PEG choice keeps the first alternative that matches.
// SOURCE would stop before the final S of "SOURCES", and the gap that must follow would then fail.
struct source_kw : named<Rule::source_kw, pegtl::sor<TAO_PEGTL_ISTRING("SOURCES"), TAO_PEGTL_ISTRING("SOURCE")>> {};
struct sink_kw : named<Rule::sink_kw, TAO_PEGTL_ISTRING("SINK")> {};
// DIMENSIONS precedes DIMENSION for the same reason as SOURCES.
struct dimension_kw
    : named<Rule::dimension_kw, pegtl::sor<TAO_PEGTL_ISTRING("DIMENSIONS"), TAO_PEGTL_ISTRING("DIMENSION")>> {};
struct constraint_kw : named<Rule::constraint_kw, TAO_PEGTL_ISTRING("CONSTRAINT")> {};
// ON and FAIL may be separated by any white space, line breaks included.
struct on_fail_kw : named<Rule::on_fail_kw, pegtl::seq<TAO_PEGTL_ISTRING("ON"), gap, TAO_PEGTL_ISTRING("FAIL")>> {};
struct description_kw : named<Rule::description_kw, TAO_PEGTL_ISTRING("DESCRIPTION")> {};

// A keyword counts as a boundary only when white space or the end of the text follows it.
using keyword_end = ahead<pegtl::sor<gap, eoi>>;

// One unit of a body: a quoted string, a group, or any character that does not start the boundary.
template <typename Boundary>
using raw_unit = pegtl::sor<single_quoted, double_quoted, paren_group, pegtl::seq<not_ahead<Boundary>, pegtl::any>>;

// The white space before the keyword belongs to the boundary but is not consumed; the next clause
// reads it itself.
struct source_end
    : named<Rule::source_end, pegtl::seq<gap, pegtl::sor<sink_kw, dimension_kw, constraint_kw>, keyword_end>> {};
struct raw_until_source_end : named<Rule::raw_until_source_end, raw_unit<source_end>> {};
struct source_body : named<Rule::source_body, pegtl::star<raw_until_source_end>> {};

struct sink_end : named<Rule::sink_end, pegtl::seq<gap, pegtl::sor<dimension_kw, constraint_kw>, keyword_end>> {};
struct raw_until_sink_end : named<Rule::raw_until_sink_end, raw_unit<sink_end>> {};
struct sink_body : named<Rule::sink_body, pegtl::star<raw_until_sink_end>> {};

// Only CONSTRAINT ends a dimension body, so the words SINK or SOURCES inside it stay part of the
// body.
struct dimension_end : named<Rule::dimension_end, pegtl::seq<gap, constraint_kw, keyword_end>> {};
struct raw_until_dimension_end : named<Rule::raw_until_dimension_end, raw_unit<dimension_end>> {};
struct dimension_body : named<Rule::dimension_body, pegtl::star<raw_until_dimension_end>> {};

// The constraint runs to ON FAIL, so the words CONSTRAINT or DIMENSIONS inside it stay part of it.
struct on_fail_boundary : named<Rule::on_fail_boundary, pegtl::seq<gap, on_fail_kw, keyword_end>> {};
struct raw_until_on_fail : named<Rule::raw_until_on_fail, raw_unit<on_fail_boundary>> {};
struct constraint_sql : named<Rule::constraint_sql, pegtl::star<raw_until_on_fail>> {};

struct description_boundary : named<Rule::description_boundary, pegtl::seq<gap, description_kw, keyword_end>> {};
struct raw_until_description : named<Rule::raw_until_description, raw_unit<description_boundary>> {};
struct on_fail_body : named<Rule::on_fail_body, pegtl::star<raw_until_description>> {};

// There is no boundary: the description runs to the end of the text.
struct description_body
    : named<Rule::description_body,
            pegtl::star<pegtl::sor<single_quoted, double_quoted, paren_group, pegtl::any>>> {};

// SOURCES can only open the text, right after bof, so no white space precedes it.
struct source_clause : named<Rule::source_clause, pegtl::seq<source_kw, gap, source_body>> {};
// White space before SINK, or nothing when SINK opens the text; the ahead alternative consumes
// nothing.
struct sink_clause
    : named<Rule::sink_clause, pegtl::seq<pegtl::sor<gap, ahead<sink_kw>>, sink_kw, gap, sink_body>> {};
struct dimension_clause
    : named<Rule::dimension_clause,
            pegtl::seq<pegtl::sor<gap, ahead<dimension_kw>>, dimension_kw, gap, dimension_body>> {};
struct constraint_clause
    : named<Rule::constraint_clause,
            pegtl::seq<pegtl::sor<gap, ahead<constraint_kw>>, constraint_kw, gap, constraint_sql>> {};
// The boundary already begins with white space, so the clause needs no leading alternative.
struct on_fail_clause : named<Rule::on_fail_clause, pegtl::seq<on_fail_boundary, gap, on_fail_body>> {};
struct description_clause
    : named<Rule::description_clause, pegtl::seq<description_boundary, gap, description_body>> {};

// Clauses appear in this fixed order only; CONSTRAINT and ON FAIL are required, and eoi requires
// the whole text to be read.
struct policy
    : named<Rule::policy,
            pegtl::seq<pegtl::bof, pegtl::opt<source_clause>, pegtl::opt<sink_clause>,
                       pegtl::opt<dimension_clause>, constraint_clause, on_fail_clause,
                       pegtl::opt<description_clause>, eoi>> {};

// Rules without `rule`, such as gap, the look-aheads and PEGTL's own rules, pass through control
// unchanged.
template <typename R>
concept NamedRule = requires { R::rule; };

// Which failure table, if any, a rule uses; decided at compile time.
template <typename R>
constexpr std::optional<Scan> scan_of() {
  if constexpr (std::is_same_v<R, single_quoted>) return Scan::SingleQuoted;
  if constexpr (std::is_same_v<R, double_quoted>) return Scan::DoubleQuoted;
  if constexpr (std::is_same_v<R, paren_group>) return Scan::ParenGroup;
  return std::nullopt;
}

// Runs every named rule: remembered failures, the group depth bound, tracking and tree building.
template <typename R>
struct control : pegtl::normal<R> {
  template <pegtl::apply_mode A, pegtl::rewind_mode M, template <typename...> class Action,
            template <typename...> class Control, typename Input>
  static bool match(Input& in, ParseState& st) {
    if constexpr (!NamedRule<R>) {
      return pegtl::normal<R>::template match<A, M, Action, Control>(in, st);
    } else {
      // After the depth bound is hit, every named rule fails without reading.
      if (st.too_deep) return false;
      // Byte offset of the rule's start within the text.
      const std::size_t start = static_cast<std::size_t>(in.current() - st.text.data());
      const FailureTracker::Mark mark = st.tracker.mark(start);
      // No tree is built inside a look-ahead. Otherwise a new frame collects the nodes of this
      // rule's children.
      const bool build = st.lookahead_depth == 0;
      if (build) st.frames.emplace_back();

      bool matched = false;
      constexpr auto scan = scan_of<R>();
      if constexpr (scan.has_value()) {
        // A remembered failure skips only the scan. The rule's own tracking below still runs, and what the
        // scan recorded sits at the end of the text, where the first scan already recorded it.
        std::vector<bool>& failed = st.failed_scans[static_cast<std::size_t>(*scan)];
        if (!failed[start]) {
          // Only a ParenGroup scan at an actual '(' counts toward nesting; elsewhere paren_group
          // fails on its first character.
          bool opens_group = *scan == Scan::ParenGroup && start < st.text.size() && st.text[start] == '(';
          // Reaching the bound fails this rule and flags the whole parse, and no failure is
          // remembered for the position.
          if (opens_group && st.group_depth >= MAX_POLICY_GROUP_DEPTH) {
            st.too_deep = true;
          } else {
            if (opens_group) ++st.group_depth;
            matched = pegtl::normal<R>::template match<A, M, Action, Control>(in, st);
            if (opens_group) --st.group_depth;
            // Remembered for this start, so the next attempt here skips the scan.
            if (!matched) failed[start] = true;
          }
        }
      } else {
        matched = pegtl::normal<R>::template match<A, M, Action, Control>(in, st);
      }

      // Only the results that make a message are recorded: a failure outside a negative
      // look-ahead, or a success inside one.
      if (matched == st.negated) st.tracker.track(R::rule, mark, st.negated);
      if (build) {
        // This rule's frame is popped whatever the result; on failure its children go with it, so
        // the tree holds only matched rules.
        std::vector<Match> children = std::move(st.frames.back());
        st.frames.pop_back();
        if (matched) {
          std::size_t end = static_cast<std::size_t>(in.current() - st.text.data());
          // The node spans the bytes [start, end) and joins its parent's frame.
          st.frames.back().push_back(Match{R::rule, start, end, std::move(children)});
        }
      }
      return matched;
    }
  }
};

// Indexed by the Rule value, so the entries must keep Rule's order; the assert below checks only
// that the count agrees.
constexpr std::array<std::string_view, RULE_COUNT> RULE_NAMES = {
    "EOI",
    "gap",
    "policy",
    "source_clause",
    "sink_clause",
    "dimension_clause",
    "constraint_clause",
    "on_fail_clause",
    "description_clause",
    "source_kw",
    "sink_kw",
    "dimension_kw",
    "constraint_kw",
    "on_fail_kw",
    "description_kw",
    "source_body",
    "source_end",
    "raw_until_source_end",
    "sink_body",
    "sink_end",
    "raw_until_sink_end",
    "dimension_body",
    "dimension_end",
    "raw_until_dimension_end",
    "constraint_sql",
    "on_fail_boundary",
    "raw_until_on_fail",
    "on_fail_body",
    "description_boundary",
    "raw_until_description",
    "description_body",
    "single_quoted",
    "double_quoted",
    "paren_group",
};

static_assert(static_cast<std::size_t>(Rule::paren_group) + 1 == RULE_COUNT);

// "a", "a or b", "a, b, or c".
std::string enumerate_rules(const std::vector<Rule>& rules) {
  std::string out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // One rule gives its name, two give "a or b", and three give "a, b, or c".
    if (i > 0) out += rules.size() == 2 ? " or " : (i + 1 == rules.size() ? ", or " : ", ");
    out += rule_name(rules[i]);
  }
  return out;
}

void sort_unique(std::vector<Rule>& rules) {
  // Sorted by Rule value, so messages list rules in enum order rather than text order, with
  // repeats removed.
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
}

// Absent bodies and blank bodies both come back as nullopt.
std::optional<std::string> clause_body_text(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  std::string_view trimmed = trim_unicode(*body);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view rule_name(Rule rule) { return RULE_NAMES[static_cast<std::size_t>(rule)]; }

std::string GrammarFailure::message() const {
  // A too-deep failure has a fixed message and no rule lists.
  if (kind == Kind::TooDeep)
    return fmt::format("parentheses nested deeper than {} levels", MAX_POLICY_GROUP_DEPTH);
  if (!unexpected.empty() && !expected.empty())
    return "unexpected " + enumerate_rules(unexpected) + "; expected " + enumerate_rules(expected);
  if (!unexpected.empty()) return "unexpected " + enumerate_rules(unexpected);
  if (!expected.empty()) return "expected " + enumerate_rules(expected);
  // With no rules recorded the message is empty, and parse_raw_tvr then uses report instead.
  return {};
}

// Shows the line holding `position` with a caret under the failing character, then the message, in
// the layout of the format string below.
std::string GrammarFailure::report(std::string_view text) const {
  std::size_t pos = std::min(position, text.size());
  std::size_t line_start = 0;
  // For position 0 there is nothing before it, so the search is skipped; otherwise the newline
  // before the position ends the previous line.
  if (std::size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1); nl != std::string_view::npos)
    line_start = nl + 1;
  std::size_t line_end = text.find('\n', pos);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  // A CRLF line's '\r' is left out of the shown line.
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::string_view before = text.substr(line_start, pos - line_start);
  // Line numbers count from 1: the newlines before this line, plus one.
  std::string number = std::to_string(1 + std::count(text.begin(), text.begin() + line_start, '\n'));
  std::string pad(number.size(), ' ');
  std::string marker;
  // One blank per UTF-8 code point, skipping 10xxxxxx continuation bytes, with tabs copied so the
  // caret lines up. In "a\nbé x" with the position at x (byte 6), the prefix "bé " is 4 bytes but
  // 3 code points: marker 3 blanks, column 4.
  for (char c : before)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) marker += c == '\t' ? '\t' : ' ';
  return fmt::format("{0}--> {1}:{2}\n{0} |\n{1} | {3}\n{0} | {4}^---\n{0} |\n{0} = {5}", pad, number,
                     marker.size() + 1, line, marker, message());
}

std::expected<Match, GrammarFailure> PolicyTvrGrammar::parse(std::string_view text) {
  // A fresh state for each call, so the tracker, the scan tables and the frames belong to this
  // text only.
  ParseState state(text);
  pegtl::memory_input<pegtl::tracking_mode::lazy> in(text.data(), text.size(), "policy");
  bool matched = pegtl::parse<policy, pegtl::nothing, control>(in, state);
  // The depth bound wins over any other result and carries position 0.
  if (state.too_deep) return std::unexpected(GrammarFailure{GrammarFailure::Kind::TooDeep, 0, {}, {}});
  // Fails when the grammar fails or no top node was recorded; the message comes from the records
  // at the furthest position.
  if (!matched || state.frames.back().empty()) {
    GrammarFailure failure{GrammarFailure::Kind::Syntax, state.tracker.furthest, std::move(state.tracker.expected),
                           std::move(state.tracker.unexpected)};
    sort_unique(failure.expected);
    sort_unique(failure.unexpected);
    return std::unexpected(std::move(failure));
  }
  // frames[0] holds the single policy node.
  return std::move(state.frames.back().front());
}

bool has_clause(std::string_view text, std::string_view keyword) {
  // Case is ignored by upper-casing the text, so the keyword must be passed in upper case.
  std::string upper = ascii_upper(text);
  // A keyword with a space, such as "ON FAIL", is searched as a substring, so it must appear with
  // exactly one space. Other keywords must be a whole word, so "CONSTRAINTS" does not count.
  if (keyword.find(' ') != std::string_view::npos) return upper.find(keyword) != std::string::npos;
  for (std::string_view word : split_words(upper))
    if (word == keyword) return true;
  return false;
}

std::expected<std::string, PolicyParseError> extract_clause_body(std::string_view text, const Match& clause,
                                                                 Rule body) {
  // The first child with the body rule; its text is cut from the input by its byte offsets.
  for (const Match& child : clause.children)
    if (child.rule == body) return std::string(text.substr(child.begin, child.end - child.begin));
  return std::unexpected(PolicyParseError::invalid_syntax("missing clause body"));
}

std::expected<RawPolicyClauses, PolicyParseError> parse_raw_tvr(std::string_view text) {
  // Only a truly empty text stops here; a blank text goes on and fails the CONSTRAINT check.
  if (text.empty()) return std::unexpected(PolicyParseError::empty());
  // These pre-checks give a named missing-clause error before the grammar's general one. They look
  // only at words, so a keyword inside a quote still passes here.
  if (!has_clause(text, "CONSTRAINT")) return std::unexpected(PolicyParseError::missing_clause("CONSTRAINT"));
  if (!has_clause(text, "ON FAIL")) return std::unexpected(PolicyParseError::missing_clause("ON FAIL"));

  auto tree = PolicyTvrGrammar::parse(text);
  if (!tree) {
    std::string message(trim_unicode(tree.error().message()));
    // A lone "expected policy" says nothing about where the text went wrong, so the located report
    // replaces it, as it does an empty message.
    if (message.empty() || message == "expected policy") message = tree.error().report(text);
    return std::unexpected(PolicyParseError::invalid_syntax(std::move(message)));
  }

  // Indexed like CLAUSES below; indices 3 and 4 hold CONSTRAINT and ON FAIL.
  std::optional<std::string> bodies[6];
  static constexpr std::pair<Rule, Rule> CLAUSES[] = {
      {Rule::source_clause, Rule::source_body},         {Rule::sink_clause, Rule::sink_body},
      {Rule::dimension_clause, Rule::dimension_body},   {Rule::constraint_clause, Rule::constraint_sql},
      {Rule::on_fail_clause, Rule::on_fail_body},       {Rule::description_clause, Rule::description_body},
  };
  // Only the policy node's direct children are clauses; each is matched against the pairs to find
  // its body rule.
  for (const Match& clause : tree->children) {
    for (std::size_t i = 0; i < std::size(CLAUSES); ++i) {
      if (clause.rule != CLAUSES[i].first) continue;
      auto body = extract_clause_body(text, clause, CLAUSES[i].second);
      if (!body) return std::unexpected(std::move(body.error()));
      bodies[i] = std::move(*body);
    }
  }

  RawPolicyClauses raw;
  auto constraint = clause_body_text(bodies[3]);
  // A CONSTRAINT clause with a blank body counts as missing; the same holds for ON FAIL.
  if (!constraint) return std::unexpected(PolicyParseError::missing_clause("CONSTRAINT"));
  auto on_fail = clause_body_text(bodies[4]);
  if (!on_fail) return std::unexpected(PolicyParseError::missing_clause("ON FAIL"));
  raw.constraint = std::move(*constraint);
  raw.on_fail = std::move(*on_fail);
  // Optional clauses that are absent or blank are left unset.
  raw.source = clause_body_text(bodies[0]);
  raw.sink = clause_body_text(bodies[1]);
  raw.dimension = clause_body_text(bodies[2]);
  raw.description = clause_body_text(bodies[5]);
  return raw;
}

}  // namespace lumaret
