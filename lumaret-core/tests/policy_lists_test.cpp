/*
 * Tests the readers of policy source and dimension lists. split_top_level_commas cuts a list at
 * commas outside parentheses and trims each entry. parse_sources reads table names with optional
 * aliases and REQUIRED markers, while parse_dimensions reads plain tables or parenthesised
 * subqueries with aliases. Failures are InvalidSyntax errors whose full text is compared, and the
 * normalize_ functions apply the same reading to lists of already separated entries.
 */
#include "policy_lists.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Returns "<ok>" on success, so a case that expected an error fails with a readable mismatch
// instead of touching a missing error.
std::string error_of(const auto& result) {
  if (result) return "<ok>";
  EXPECT_EQ(result.error().kind(), PolicyParseError::Kind::InvalidSyntax);
  return result.error().to_string();
}

TEST(PolicyLists, SplitsAtTopLevelCommas) {
  using V = std::vector<std::string>;
  // Empty entries between commas are kept, but a trailing empty entry is dropped and blank input
  // gives none. An unmatched closing parenthesis does not shield the comma after it.
  EXPECT_EQ(split_top_level_commas("a,,b"), (V{"a", "", "b"}));
  EXPECT_EQ(split_top_level_commas(" a, b, "), (V{"a", "b"}));
  EXPECT_EQ(split_top_level_commas("(SELECT a, b FROM u) d, t"), (V{"(SELECT a, b FROM u) d", "t"}));
  EXPECT_EQ(split_top_level_commas("a), b"), (V{"a)", "b"}));
  EXPECT_EQ(split_top_level_commas("  "), V{});
}

TEST(PolicyLists, ReadsSources) {
  // Alias keys are lowercased ("I" becomes "i"), quoted names keep their quotes and inner spaces,
  // and a schema-qualified name stays whole. REQUIRED may come before or after an entry.
  auto s = parse_sources("orders o, customers AS c REQUIRED, REQUIRED \"My  Table\", sales.items  as  I");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->sources, (std::vector<std::string>{"orders", "customers", "\"My  Table\"", "sales.items"}));
  EXPECT_EQ(s->required, (std::vector<std::string>{"customers", "\"My  Table\""}));
  EXPECT_EQ(s->aliases, (PolicyNameMap{{"o", "orders"}, {"c", "customers"}, {"i", "sales.items"}}));

  // "none" in any case means an empty list only when it stands alone; inside a list it is a table
  // name. In "t AS", the AS is read as an alias.
  for (const char* empty : {"", "none", " NONE ", "None"}) EXPECT_EQ(parse_sources(empty), ParsedSources{}) << empty;
  EXPECT_EQ(parse_sources("none, t")->sources, (std::vector<std::string>{"none", "t"}));
  EXPECT_EQ(parse_sources("t AS")->aliases, (PolicyNameMap{{"as", "t"}}));
}

TEST(PolicyLists, SourceErrors) {
  struct Case {
    const char* list;
    const char* message;
  };
  // Duplicates are found without regard to case, even between an unquoted and a quoted name, and
  // the message quotes the later entry as written. A lone "required" is an empty entry once the
  // marker is taken off.
  Case cases[] = {
      {"Orders, orders", "invalid policy syntax: duplicate source table 'orders' in sources list"},
      {"t, \"T\"", "invalid policy syntax: duplicate source table '\"T\"' in sources list"},
      {"a,,b", "invalid policy syntax: source entry must be non-empty"},
      {"required", "invalid policy syntax: source entry must be non-empty"},
      {"t x y", "invalid policy syntax: invalid source entry: t x y"},
      {"t AS x y", "invalid policy syntax: invalid source entry: t AS x y"},
      // Names are written into SQL: anything but identifiers is refused.
      {"t;drop", "invalid policy syntax: invalid source entry: t;drop"},
      {"t 'x'", "invalid policy syntax: invalid source entry: t 'x'"},
      {"t a.b", "invalid policy syntax: invalid source entry: t a.b"},
      {"\"unclosed t", "invalid policy syntax: invalid source entry: \"unclosed t"},
      {"a x, b X", "invalid policy syntax: duplicate source alias 'X' in source entry: b X"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_sources(c.list)), c.message) << c.list;
}

TEST(PolicyLists, ReadsDimensions) {
  auto d = parse_dimensions("regions r, (SELECT id, name FROM u) AS Q, users, (SELECT 1) D x");
  EXPECT_FALSE(d);
  // Alias keys are lowercased and map to the alias as written for subqueries, queries map each
  // alias key to the subquery text, and tables lists only the plain names.
  d = parse_dimensions("regions r, (SELECT id, name FROM u) AS Q, users, (SELECT 1) AS d x");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->tables, (std::vector<std::string>{"regions", "users"}));
  EXPECT_EQ(d->aliases, (PolicyNameMap{{"r", "regions"}, {"q", "Q"}, {"d", "d"}}));
  EXPECT_EQ(d->queries, (PolicyNameMap{{"q", "(SELECT id, name FROM u)"}, {"d", "(SELECT 1)"}}));
  EXPECT_EQ(parse_dimensions("(SELECT id FROM u) D")->aliases, (PolicyNameMap{{"d", "D"}}));
  // parse_dimensions keeps a repeated table, while normalize_policy_dimensions refuses one.
  EXPECT_EQ(parse_dimensions("d, d")->tables, (std::vector<std::string>{"d", "d"}));
  EXPECT_EQ(parse_dimensions(" none "), ParsedDimensions{});
}

TEST(PolicyLists, DimensionErrors) {
  struct Case {
    const char* list;
    const char* message;
  };
  // The checks distinguish a missing alias, an alias that is not one identifier, an open
  // parenthesis, an empty entry, a malformed table entry, and an alias repeated without regard to
  // case.
  Case cases[] = {
      {"(SELECT id FROM u)", "invalid policy syntax: dimension subquery requires an alias"},
      {"(SELECT id FROM u) AS", "invalid policy syntax: dimension subquery requires an alias"},
      {"(SELECT id FROM u) d x", "invalid policy syntax: invalid dimension alias: d x"},
      {"(SELECT id FROM u) d;x", "invalid policy syntax: invalid dimension alias: d;x"},
      {"(SELECT 1", "invalid policy syntax: unbalanced parentheses in dimension entry: (SELECT 1"},
      {"a, , b", "invalid policy syntax: invalid dimension list: a, , b"},
      {"t x y", "invalid policy syntax: invalid dimension entry: t x y"},
      {"t x-y", "invalid policy syntax: invalid dimension entry: t x-y"},
      {"t d, (SELECT 1) D", "invalid policy syntax: duplicate dimension alias 'D' in dimension entry: (SELECT 1) D"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_dimensions(c.list)), c.message) << c.list;
}

TEST(PolicyLists, Normalisers) {
  using V = std::vector<std::string>;
  // Entries are split at commas and REQUIRED is dropped. An empty entry in the middle is an error,
  // but a trailing one is dropped.
  EXPECT_EQ(normalize_policy_sources({}), V{});
  EXPECT_EQ(normalize_policy_sources({"none"}), V{});
  EXPECT_EQ(normalize_policy_sources({"a, b", "c REQUIRED"}), (V{"a", "b", "c"}));
  EXPECT_EQ(error_of(normalize_policy_sources({"a", "", "b"})),
            "invalid policy syntax: source entry must be non-empty");
  EXPECT_EQ(normalize_policy_sources({"a", ""}), V{"a"});
  EXPECT_EQ(normalize_policy_source_aliases({"orders O"}), (PolicyNameMap{{"o", "orders"}}));

  // Duplicate dimension tables are compared without regard to case or quoting, so s.u and S."U"
  // clash. A subquery's alias is not a table, so "u" and "(SELECT 1) u" keep just u.
  EXPECT_EQ(error_of(normalize_policy_dimensions({"u", "U"})),
            "invalid policy syntax: Duplicate dimension table 'U' in dimensions list");
  EXPECT_EQ(error_of(normalize_policy_dimensions({"s.u", "S.\"U\""})),
            "invalid policy syntax: Duplicate dimension table 'S.\"U\"' in dimensions list");
  EXPECT_EQ(normalize_policy_dimension_aliases({"u", "U"}), PolicyNameMap{});
  EXPECT_EQ(normalize_policy_dimensions({"u", "(SELECT 1) u"}), V{"u"});
  EXPECT_EQ(normalize_policy_dimension_queries({"(SELECT 1) q"}), (PolicyNameMap{{"q", "(SELECT 1)"}}));
}

}  // namespace
}  // namespace lumaret
