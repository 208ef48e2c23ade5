/*
 * Tests how identifier text becomes comparison keys: trimmed, lowercased, unquoted from
 * double-quote, backtick and bracket forms, and joined at dots without surrounding spaces.
 * TableKey copies share one text buffer and compare and hash by the normalized bytes. AliasByBase
 * looks up aliases by normalized base name, and its inverse keeps the first recorded base per
 * alias. Names read from parsed syntax keep their quotes as written, and StringInterner hands out
 * one shared string per exact, case-sensitive text.
 */
#include "identifiers.hpp"
#include "intern.hpp"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

// The cases show the rules. A lone or unmatched quote stays as written, and a doubled inner quote
// becomes one. Text is cut at dots before unquoting, so "\"s.T\"" keeps both quotes. Empty
// segments survive ("a. .b" gives "a..b"). "ÄÖ" keeps its case while ASCII letters are lowered,
// and a leading non-breaking space is trimmed like a space.
TEST(NormalizeKey, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"  Orders  ", "orders"},
      {"\"My Table\"", "my table"},
      {"Sales . Orders", "sales.orders"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"A\"\"B\"", "a\"b"},
      {"\"\"\"\"", "\""},
      // Every quoting form of the dialects names the same table as the plain name.
      {"`Tick`", "tick"},
      {"`A``B`", "a`b"},
      {"[Br]", "br"},
      {"[A]]", "a]"},
      {"`x\"", "`x\""},
      {"\"s.T\"", "\"s.t\""},  // cut at the dot, so neither half is a quoted segment
      {"a..b", "a..b"},
      {"Sales.ORDERS_2", "sales.orders_2"},
      {"x.", "x."},
      {"a. .b", "a..b"},
      {"ÄÖ", "ÄÖ"},
      {"\u00a0X ", "x"},
  };
  // Streaming c.in names the failing input, since many cases share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(normalize_key(c.in), c.out) << c.in;
  // Each dot-separated segment is normalized on its own, so spaces and quotes go per segment.
  EXPECT_EQ(normalized_key_segments(" A . \"B\" "), (std::vector<std::string>{"a", "b"}));
}

// Copies point at the same shared text, and ordering is plain byte order, so a prefix sorts first
// ("ab" < "abc"). "x" and " X " collapse to one hash-set entry because hashing uses the normalized
// key.
TEST(TableKey, SharesTextAndComparesByBytes) {
  TableKey a("Orders");
  TableKey b = a;
  EXPECT_EQ(a.shared().get(), b.shared().get());
  EXPECT_EQ(TableKey("\"ORDERS\""), a);
  EXPECT_EQ(a, "orders");
  EXPECT_LT(TableKey("ab"), TableKey("abc"));
  EXPECT_LT(TableKey("a"), TableKey("b"));
  absl::flat_hash_set<TableKey> set{TableKey("x"), TableKey(" X ")};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(TableKey::from_table(TableName("S.\"T\"")).as_str(), "s.t");
  EXPECT_EQ(TableKey::from_source(SourceName("Src")), TableKey("src"));
  EXPECT_EQ(ColumnKey("\"Amount\"").as_str(), "amount");
}

// The prefix is the first character of the trimmed text plus "_". "Ärger" keeps its whole first
// character, unlowered. Empty or all-space input yields "".
TEST(TableKey, SingleCharPrefix) {
  EXPECT_EQ(TableKey::single_char_prefix("Orders"), "o_");
  EXPECT_EQ(TableKey::single_char_prefix(""), "");
  EXPECT_EQ(TableKey::single_char_prefix("   "), "");
  EXPECT_EQ(TableKey::single_char_prefix("Ärger"), "Ä_");
}

// Matching compares normalized names exactly, so "order" does not match "orders" as a prefix.
TEST(TableName, MatchesName) {
  EXPECT_TRUE(TableName("Sales.\"Orders\"").matches_name("sales . orders"));
  EXPECT_FALSE(TableName("orders").matches_name("order"));
}

// The second insert has the same normalized base, so it overwrites the first rather than adding an
// entry, and size stays 1.
TEST(AliasByBase, InsertGetReplace) {
  AliasByBase map;
  map.insert(TableName("Orders"), "o");
  map.insert(TableName("\"ORDERS\""), "o2");  // same base in another spelling replaces
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.get(TableName("orders")), "o2");
  EXPECT_EQ(map.get_by_table_key(" \"Orders\" "), "o2");
  EXPECT_EQ(map.get(TableName("other")), std::nullopt);

  auto one = AliasByBase::single("  S.T  ", "x");
  EXPECT_EQ(one.get_by_table_key("s.t"), "x");
}

// "X" and "x" normalize to one alias, so the inverse keeps b_table, recorded first, and drops
// a_table. Lookups are normalized too, so "C" finds c_table.
TEST(AliasByBase, InvertedFirstRecordedWins) {
  AliasByBase map;
  map.insert(std::string_view("b_table"), "X");
  map.insert(std::string_view("a_table"), "x");
  map.insert(std::string_view("c_table"), "c");
  AliasByBase inv = map.inverted();
  EXPECT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv.get_by_table_key("x"), "b_table");
  EXPECT_EQ(inv.get_by_table_key("C"), "c_table");
}


TEST(NamesFromSyntax, KeepQuotesAsWritten) {
  sqlkit::Expr compound = testing::parse_expr_ok("a.\"B c\".d");
  const auto& parts = std::get<sqlkit::CompoundIdentifier>(compound).parts;
  EXPECT_EQ(TableName::from_object_name(sqlkit::ObjectName{parts}).as_str(), "a.\"B c\".d");
  EXPECT_EQ(QualifiedColumn::from_compound_identifier(parts), (QualifiedColumn{"a.\"B c\"", "d"}));
  EXPECT_EQ(QualifiedColumn::from_compound_identifier(std::span(parts).first(1)), std::nullopt);

  EXPECT_EQ(column_name_from_expr(testing::parse_expr_ok("\"Amount\"")), "\"Amount\"");
  EXPECT_EQ(column_name_from_expr(testing::parse_expr_ok("t.amount")), "amount");
  EXPECT_EQ(column_name_from_expr(testing::parse_expr_ok("f(x)")), std::nullopt);
}

TEST(StringInterner, OneSharedStringPerExactText) {
  StringInterner interner;
  SharedStr a = interner.intern("Orders");
  SharedStr b = interner.intern("orders");
  SharedStr c = interner.intern(std::string("Orders"));
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a.get(), c.get());
  EXPECT_EQ(*a, "Orders");
  EXPECT_EQ(interner.size(), 2u);
}

}  // namespace
}  // namespace lumaret
