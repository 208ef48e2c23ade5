/*
 * Reads the SOURCES and DIMENSIONS list bodies of a policy into table names, alias maps and
 * subquery texts, and checks and reshapes the alias maps of a built PolicyIr. A body is cut at
 * commas outside parentheses, and each entry is split into words by split_quoted_words. The words
 * then go through parse_table_alias_tokens; a dimension entry that opens with '(' goes through
 * add_dimension_query instead. The host-facing normalisers join an entry list with ", " and rerun
 * the same readers, keeping one field of the result. The three PolicyIr passes either rebuild
 * alias maps in place or only inspect them, and any of them may return an error partway.
 */
#include "policy_lists.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "identifiers.hpp"
#include "policy_compile.hpp"
#include "policy_words.hpp"
#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

std::unexpected<PolicyParseError> syntax_error(std::string detail) {
  return std::unexpected(PolicyParseError::invalid_syntax(std::move(detail)));
}

// Trimmed before comparing, so "  NONE " also means an empty list; the comparison ignores ASCII
// case only.
bool is_none(std::string_view text) { return ascii_iequals(trim_unicode(text), "none"); }

bool is_alias(std::string_view text) { return sql::is_plain_identifier(text) || sql::is_quoted_identifier(text); }

// Records `alias` for an entry; an alias given twice in one list is refused rather than replaced.
std::expected<void, PolicyParseError> add_alias(PolicyNameMap& aliases, const std::string& alias, std::string value,
                                                std::string_view kind, std::string_view entry) {
  // The key is ASCII lower-cased before insertion, so "A" and "a" in one list collide; the value
  // keeps its written case.
  auto [it, inserted] = aliases.try_emplace(ascii_lower(alias), std::move(value));
  if (!inserted) return syntax_error(fmt::format("duplicate {0} alias '{1}' in {0} entry: {2}", kind, alias, entry));
  return {};
}

// Reads host entries as one clause body (joined with ", ") and returns one part of the reading; no entries
// give an empty part without reading anything.
template <typename Parsed, typename Part>
std::expected<Part, PolicyParseError> read_entries(const std::vector<std::string>& entries,
                                                   std::expected<Parsed, PolicyParseError> (*reader)(std::string_view),
                                                   Part Parsed::*part) {
  if (entries.empty()) return Part{};
  std::string body;
  for (const std::string& entry : entries) {
    // Comparing addresses puts the separator before every entry but the first: {"a", "b x"}
    // becomes "a, b x".
    if (&entry != &entries.front()) body += ", ";
    body += entry;
  }
  auto parsed = reader(body);
  // The reader's error is passed on unchanged, so it describes the joined body rather than a
  // single entry.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Only the member named by `part` is moved out; the rest of the reading is dropped.
  return std::move((*parsed).*part);
}

// The end of the parenthesis that closes the one at the start of `entry`, quotes not considered.
std::optional<std::size_t> closing_paren(std::string_view entry) {
  // Counts only '(' and ')' from the first character: for "(a(b)) x" the depth goes 1, 2, 1, 0 and
  // index 5, the ')' itself, is returned.
  int depth = 0;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '(') ++depth;
    if (entry[i] == ')' && --depth == 0) return i;
  }
  // Reached when the depth never comes back to zero, as in "(a(b) x".
  return std::nullopt;
}

// A subquery entry "(...) alias" or "(...) AS alias" of a dimension list.
std::expected<void, PolicyParseError> add_dimension_query(ParsedDimensions& out, std::string_view entry) {
  auto close = closing_paren(entry);
  if (!close) return syntax_error(fmt::format("unbalanced parentheses in dimension entry: {}", entry));
  // The kept query includes both of its parentheses, hence the + 1.
  std::string_view query = entry.substr(0, *close + 1);
  if (auto valid = validate_sql_expression(query, "dimension query"); !valid) return valid;

  std::string_view rest = trim_unicode(entry.substr(*close + 1));
  std::vector<std::string_view> words = split_quoted_words(rest);
  std::string_view alias;
  if (words.empty()) return syntax_error("dimension subquery requires an alias");
  // "(...) q" gives the words ["q"] and "(...) AS q" gives ["AS", "q"]; "(...) q r" is refused in
  // the else branch.
  if (ascii_iequals(words[0], "as")) {
    if (words.size() < 2) return syntax_error("dimension subquery requires an alias");
    alias = words[1];
  } else {
    if (words.size() > 1) return syntax_error(fmt::format("invalid dimension alias: {}", rest));
    alias = words[0];
  }
  // A plain or double-quoted identifier only, since the alias is written into SQL.
  if (!is_alias(alias)) return syntax_error(fmt::format("invalid dimension alias: {}", rest));

  std::string name(alias);
  // The alias maps to itself, which check_alias_targets reads as an alias naming its own subquery.
  // It is registered before the query is stored, so a duplicate alias fails before any query text
  // is overwritten.
  if (auto added = add_alias(out.aliases, name, name, "dimension", entry); !added) return added;
  // Keyed like the alias map, lower-cased, so both maps share the same key for one subquery.
  out.queries[ascii_lower(name)] = std::string(query);
  return {};
}

}  // namespace

std::vector<std::string> split_top_level_commas(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The depth never drops below zero: a ')' outside any group is ignored and later commas still
  // split.
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      // Each piece is trimmed, and empty middle pieces are kept: "a,,b" gives "a", "", "b"; "a,
      // (b, c), d" gives three pieces.
      pieces.emplace_back(trim_unicode(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim_unicode(text.substr(start));
  // A trailing empty piece is dropped, so "a, b," gives two pieces and "" gives none.
  if (!last.empty()) pieces.emplace_back(last);
  return pieces;
}

std::expected<std::string, PolicyParseError> parse_table_reference(std::string_view text) {
  std::string_view name = trim_unicode(text);
  if (name.empty()) return syntax_error("table name must be non-empty");
  return std::string(name);
}

std::expected<std::pair<std::string, std::optional<std::string>>, PolicyParseError> parse_table_alias_tokens(
    const std::vector<std::string_view>& words, std::string_view kind) {
  if (words.empty()) return syntax_error(fmt::format("{} entry must be non-empty", kind));
  auto invalid = [&] { return syntax_error(fmt::format("invalid {} entry: {}", kind, join_words(words))); };
  // The accepted forms are ["t"], ["t", "a"] and ["t", "AS", "a"]; any other three-word entry, or
  // more than three words, is refused.
  bool with_as = words.size() == 3 && ascii_iequals(words[1], "as");
  if (words.size() > 3 || (words.size() == 3 && !with_as)) return invalid();

  auto table = parse_table_reference(words[0]);
  if (!table) return std::unexpected(std::move(table.error()));
  // The table must be an identifier or a dotted chain of them, such as "a.b", since it is written
  // into SQL.
  if (!sql::is_identifier_chain(*table)) return invalid();
  std::optional<std::string> alias;
  if (words.size() > 1) {
    // In both the two-word and the three-word form, the alias is the last word.
    alias = std::string(words.back());
    if (!is_alias(*alias)) return invalid();
  }
  return std::pair{std::move(*table), std::move(alias)};
}

std::expected<void, PolicyParseError> validate_sql_expression(std::string_view sql, std::string_view kind) {
  // sql_expression_parse_error yields the parser's message when `sql` does not parse, and nothing
  // otherwise.
  if (auto error = sql_expression_parse_error(sql))
    return syntax_error(fmt::format("invalid {} SQL expression '{}': {}", kind, sql, *error));
  return {};
}

std::expected<ParsedSources, PolicyParseError> parse_sources(std::string_view text) {
  ParsedSources out;
  // Empty or "none" yields a default ParsedSources: no sources, no required tables and no aliases.
  if (trim_unicode(text).empty() || is_none(text)) return out;
  std::set<std::string> seen;
  for (const std::string& piece : split_top_level_commas(text)) {
    std::vector<std::string_view> words;
    bool required = false;
    // REQUIRED is removed wherever it stands, so "REQUIRED t a" and "t a REQUIRED" both leave
    // ["t", "a"]; writing it twice acts as once.
    for (std::string_view word : split_quoted_words(piece)) {
      if (ascii_iequals(word, "required"))
        required = true;
      else
        words.push_back(word);
    }
    auto entry = parse_table_alias_tokens(words, "source");
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto& [table, alias] = *entry;
    if (required) out.required.push_back(table);
    if (alias)
      if (auto added = add_alias(out.aliases, *alias, table, "source", piece); !added)
        return std::unexpected(std::move(added.error()));
    // Duplicates are found by normalize_key of the table as written, while `sources` keeps the
    // written text.
    if (!seen.insert(normalize_key(table)).second)
      return syntax_error(fmt::format("duplicate source table '{}' in sources list", table));
    out.sources.push_back(std::move(table));
  }
  return out;
}

std::expected<ParsedDimensions, PolicyParseError> parse_dimensions(std::string_view text) {
  ParsedDimensions out;
  if (trim_unicode(text).empty() || is_none(text)) return out;
  for (const std::string& entry : split_top_level_commas(text)) {
    // A middle empty piece, as in "a,,b", is refused; a trailing one was already dropped by
    // split_top_level_commas.
    if (entry.empty()) return syntax_error(fmt::format("invalid dimension list: {}", text));
    // No trim is needed before the '(' test, because every piece is already trimmed.
    if (entry.front() == '(') {
      if (auto added = add_dimension_query(out, entry); !added) return std::unexpected(std::move(added.error()));
      continue;
    }
    // Plain entries are read like sources. Duplicate tables are not refused here;
    // normalize_policy_dimensions refuses them.
    auto parsed = parse_table_alias_tokens(split_quoted_words(entry), "dimension");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto& [table, alias] = *parsed;
    if (alias)
      if (auto added = add_alias(out.aliases, *alias, table, "dimension", entry); !added)
        return std::unexpected(std::move(added.error()));
    out.tables.push_back(std::move(table));
  }
  return out;
}

std::expected<std::vector<std::string>, PolicyParseError> normalize_policy_sources(
    const std::vector<std::string>& entries) {
  // Each normaliser rereads the whole list, so an error in any entry fails all five normalisers,
  // not only the one whose part holds it.
  return read_entries(entries, parse_sources, &ParsedSources::sources);
}

std::expected<PolicyNameMap, PolicyParseError> normalize_policy_source_aliases(
    const std::vector<std::string>& entries) {
  return read_entries(entries, parse_sources, &ParsedSources::aliases);
}

std::expected<std::vector<std::string>, PolicyParseError> normalize_policy_dimensions(
    const std::vector<std::string>& entries) {
  auto tables = read_entries(entries, parse_dimensions, &ParsedDimensions::tables);
  if (!tables) return tables;
  std::set<std::string> seen;
  // Only plain table entries are checked here; duplicate subquery aliases were already refused by
  // add_alias while reading.
  for (const std::string& table : *tables)
    if (!seen.insert(normalize_key(table)).second)
      return syntax_error(fmt::format("Duplicate dimension table '{}' in dimensions list", table));
  return tables;
}

std::expected<PolicyNameMap, PolicyParseError> normalize_policy_dimension_aliases(
    const std::vector<std::string>& entries) {
  return read_entries(entries, parse_dimensions, &ParsedDimensions::aliases);
}

std::expected<PolicyNameMap, PolicyParseError> normalize_policy_dimension_queries(
    const std::vector<std::string>& entries) {
  return read_entries(entries, parse_dimensions, &ParsedDimensions::queries);
}

std::expected<void, PolicyParseError> trim_dimension_entries(PolicyIr& policy) {
  // Trimmed in place: if an entry ends up empty the pass stops, and earlier entries stay trimmed.
  for (std::string& table : policy.dimension_tables) {
    table = std::string(trim_unicode(table));
    if (table.empty()) return syntax_error("dimension table name must be non-empty");
  }
  // Both maps get the same treatment; `kind` changes only the error text.
  for (auto [map, kind] : {std::pair{&policy.dimension_aliases, "dimension"},
                           std::pair{&policy.dimension_queries, "dimension query"}}) {
    PolicyNameMap trimmed;
    for (auto& [key, value] : *map) {
      // Blank keys and values are refused outright, so " " -> "t" fails instead of becoming an
      // empty key.
      if (trim_unicode(key).empty() || trim_unicode(value).empty())
        return syntax_error(fmt::format("{} alias and its target must be non-empty", kind));
      // A new map is built because keys cannot change in place; " a " and "a" collide here and are
      // refused.
      if (!trimmed.try_emplace(std::string(trim_unicode(key)), trim_unicode(value)).second)
        return syntax_error(fmt::format("duplicate {} alias '{}'", kind, trim_unicode(key)));
    }
    *map = std::move(trimmed);
  }
  return {};
}

std::expected<void, PolicyParseError> check_alias_targets(const PolicyIr& policy) {
  // The rewrite writes the target as the constraint's qualifier: with white space around it, it is a quoted
  // name of its own, whatever its key.
  for (const auto& [alias, table] : policy.source_aliases) {
    const std::string key = normalize_key(table);
    // Otherwise the target must match some source by key; the sources are trimmed before
    // comparing, the target is not.
    if (trim_unicode(table) != table ||
        std::ranges::none_of(policy.sources,
                             [&](const std::string& source) { return normalize_key(trim_unicode(source)) == key; }))
      return syntax_error(fmt::format("source alias '{}' names '{}', which is not one of the policy's sources", alias,
                                      table));
  }
  for (const auto& [alias, table] : policy.dimension_aliases) {
    const std::string key = normalize_key(table);
    // contains() is an exact key lookup, so an alias "Q" finds no query keyed "q".
    const bool own_subquery = policy.dimension_queries.contains(alias);
    // True when the target's key equals the key of any subquery alias.
    const bool names_subquery = std::ranges::any_of(
        policy.dimension_queries, [&](const auto& query) { return normalize_key(query.first) == key; });
    // q -> q with a query under q passes. a -> q where only q has a query gives own false and
    // names true, so it is refused. q -> r with queries under q and r refuses too, since the keys
    // differ. a -> t with no queries involved passes.
    if (own_subquery != names_subquery || (own_subquery && key != normalize_key(alias)))
      return syntax_error(fmt::format("dimension alias '{}' names '{}': the alias of a subquery dimension names "
                                      "that subquery, and no other alias does",
                                      alias, table));
  }
  return {};
}

std::expected<void, PolicyParseError> lower_case_alias_keys(PolicyIr& policy) {
  // The three maps are handled in turn; `kind` names the map in the error.
  for (auto [map, kind] : {std::pair{&policy.source_aliases, "source"}, std::pair{&policy.dimension_aliases, "dimension"},
                           std::pair{&policy.dimension_queries, "dimension query"}}) {
    PolicyNameMap lowered;
    // Values are moved into a new map keyed by the lower-cased alias; two keys that lower to the
    // same text, such as "A" and "a", are refused.
    for (auto& [alias, value] : *map)
      if (!lowered.try_emplace(ascii_lower(alias), std::move(value)).second)
        return syntax_error(fmt::format("duplicate {} alias '{}' (aliases ignore case)", kind, alias));
    *map = std::move(lowered);
  }
  return {};
}

}  // namespace lumaret
