/*
 * Checks read_json_tree, which builds JsonNode trees with end offsets, against
 * read_json_tree_by_events over valid, number-heavy, malformed and non-JSON texts. For every text,
 * both readers must succeed with equal trees or fail with equal errors. It then checks that the
 * byte-order-mark and NUL texts are refused with a line and column. Last, it checks that integers
 * land in the signed or unsigned alternative with the expected end offsets.
 */
#include "json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

namespace lumaret {
namespace {

// Same values, same end offsets, members in the same order.
bool same_tree(const JsonNode& a, const JsonNode& b) {
  // Comparing the variant index first guarantees that every std::get on b below asks for the
  // alternative a holds.
  if (a.end != b.end || a.value.index() != b.value.index()) return false;
  if (const auto* items = std::get_if<JsonNode::Array>(&a.value)) {
    const auto& other = std::get<JsonNode::Array>(b.value);
    if (items->size() != other.size()) return false;
    for (std::size_t i = 0; i < items->size(); ++i)
      if (!same_tree((*items)[i], other[i])) return false;
    return true;
  }
  if (const auto* members = std::get_if<JsonNode::Object>(&a.value)) {
    const auto& other = std::get<JsonNode::Object>(b.value);
    if (members->size() != other.size()) return false;
    for (std::size_t i = 0; i < members->size(); ++i) {
      const auto& x = (*members)[i];
      const auto& y = other[i];
      // Members are compared pairwise in order, key end offsets included, so duplicate keys must
      // be kept and ordered the same way by both readers.
      if (x.key != y.key || x.key_end != y.key_end || !same_tree(x.value, y.value)) return false;
    }
    return true;
  }
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Arrays and objects have already returned above; this branch exists only so the lambda
        // compiles for every alternative.
        if constexpr (std::is_same_v<T, JsonNode::Array> || std::is_same_v<T, JsonNode::Object>) return false;
        else return x == std::get<T>(b.value);
      },
      a.value);
}

// Every text reads as the JSON library's events read it: the same tree, or the same error.
TEST(ReadJsonTree, AgreesWithTheEventReader) {
  // Both readers accept 64 levels of nesting; 65 levels sit among the malformed texts, so both
  // must refuse them with the same error.
  const std::string deep_ok = std::string(64, '[') + std::string(64, ']');
  const std::string too_deep = std::string(65, '[') + std::string(65, ']');
  const std::string texts[] = {
      // read by the quick reader
      "[]", " { } ", "null", "true", "false", "0", "-0", "42", "-17", "\"\"", "\"a b\"",
      "[1,2 , 3]", "[1 ]", "{\"a\":1,\"b\":[true,false,null],\"c\":{}}",
      "{ \"a\" : \"x\" , \"a\" : \"y\" }", "\n\t[\r\n{\"k\": -5}\n]\n",
      "\"q\\\"b\\\\s\\/f\\bf\\fn\\nr\\rt\\t\"", "123456789012345678", "-123456789012345678",
      "[\"\x7f\"]", deep_ok,
      R"([{"sources": ["t1"], "constraint": "t1.a > 1", "on_fail": "REMOVE", "sink": null}])",
      // left to the event reader
      "1.5", "-2e3", "1E+2", "12345678901234567890", "-9223372036854775809", "18446744073709551616",
      "\"\\u00e9\\ud83d\\ude00\"", "\"caf\xc3\xa9\"",
      // malformed: the event reader's error
      "", " ", "[", "]", "[1,]", "{\"a\"}", "{\"a\":}", "{a:1}", "01", "-", "- 1", "1x", "[1 2]", "tru", "nul",
      "\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\xff\"", "[1]]", "{} {}", "1 2", too_deep,
      std::string("[1,\0]", 5),
      // not JSON, though the JSON library passes over it
      "\xef\xbb\xbf[1]", "\xef\xbb\xbf", " \xef\xbb\xbf[1]", std::string("[1]\0 not JSON ]]]", 17),
      std::string("[1]\0", 4), std::string("\0", 1), std::string("{\"a\": \"x\0\"}", 11),
  };
  for (const std::string& text : texts) {
    auto quick = read_json_tree(text);
    auto events = read_json_tree_by_events(text);
    // The readers must agree on success first; trees or errors are compared only after that.
    ASSERT_EQ(quick.has_value(), events.has_value()) << text;
    if (quick) EXPECT_TRUE(same_tree(*quick, *events)) << text;
    else EXPECT_EQ(quick.error(), events.error()) << text;
  }
}

// A byte-order mark or a NUL byte anywhere is refused, and placed.
TEST(ReadJsonTree, RefusesBytesOutsideJson) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\xef\xbb\xbf[1]", "a byte-order mark is not JSON at line 1 column 0"},
      {std::string("[1]\0 not JSON ]]]", 17), "a NUL byte is not JSON at line 1 column 3"},
      {std::string("[\n{}]\n\0", 7), "a NUL byte is not JSON at line 3 column 0"},
  };
  for (const Case& c : cases) {
    auto read = read_json_tree(c.text);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error().to_string(), c.error);
    auto library = read_json(c.text);
    // read_json must refuse each of these texts as well.
    EXPECT_FALSE(library) << c.error;
  }
}

TEST(ReadJsonTree, NumbersAndEnds) {
  auto tree = read_json_tree("[7, -7, \"s\"]");
  ASSERT_TRUE(tree);
  const auto& items = std::get<JsonNode::Array>(tree->value);
  // A non-negative integer is held as std::uint64_t and a negative one as std::int64_t.
  EXPECT_EQ(std::get<std::uint64_t>(items[0].value), 7u);
  // end is one past a value's last byte. The 7 at offset 1 ends at 2, the -7 spans 4 to 5 and ends
  // at 6, and the string spans 8 to 10 and ends at 11. The closing bracket makes the array end at
  // 12.
  EXPECT_EQ(items[0].end, 2u);
  EXPECT_EQ(std::get<std::int64_t>(items[1].value), -7);
  EXPECT_EQ(items[1].end, 6u);
  EXPECT_EQ(std::get<std::string>(items[2].value), "s");
  EXPECT_EQ(items[2].end, 11u);
  EXPECT_EQ(tree->end, 12u);
}

}  // namespace
}  // namespace lumaret
