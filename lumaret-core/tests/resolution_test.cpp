/*
 * Tests Resolution's text parser and its error text, the label round trip, and the JSON encoding.
 * Single keywords are accepted in any case, but UDF and RELATION UDF must be all upper or all
 * lower case. Surrounding whitespace is trimmed. Function names keep their case and must be an
 * identifier or a dotted chain of them.
 */
#include "resolution.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(Resolution, ParsesTextForm) {
  struct Case {
    const char* text;
    std::optional<Resolution> expected;
  };
  // "udf   My_Fn" shows that several spaces may follow UDF. The RELATION and UDF words, however,
  // must be separated by exactly one space, and a tab separator is rejected.
  Case cases[] = {
      {"  kill ", Resolution::kill()},
      {"Remove", Resolution::remove()},
      {"REMOVE", Resolution::remove()},
      {"remove", Resolution::remove()},
      {"ui", Resolution::ui()},
      {"UDF my_fn", Resolution::udf("my_fn")},
      {"udf   My_Fn ", Resolution::udf("My_Fn")},
      {"UDF analytics.\"Check Row\"", Resolution::udf("analytics.\"Check Row\"")},
      {"RELATION UDF agg", Resolution::relation_udf("agg")},
      {"relation udf agg", Resolution::relation_udf("agg")},
      {"Udf f", std::nullopt},
      {"UDF", std::nullopt},
      {"udf", std::nullopt},
      {"UDF\tf", std::nullopt},
      {"RELATION  UDF agg", std::nullopt},
      {"Relation Udf agg", std::nullopt},
      {"KILL ALL", std::nullopt},
      {"REMOVE ROWS", std::nullopt},
      {"UIX", std::nullopt},
      // A function name is written into SQL: it must be an identifier or a dotted chain of them.
      {"UDF a b", std::nullopt},
      {"UDF f(1) OR true", std::nullopt},
      {"RELATION UDF x; DROP TABLE t", std::nullopt},
      {"UDF \"unclosed", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Resolution::parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      // Every rejected form reports the InvalidResolution kind.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().kind(), PolicyParseError::Kind::InvalidResolution);
    }
  }
}

// The message quotes the trimmed input, so input made only of whitespace gives an empty quote
// before the list of expected forms.
TEST(Resolution, ErrorCarriesTrimmedText) {
  EXPECT_EQ(Resolution::parse("  kill all ").error().to_string(), "invalid resolution: kill all (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)");
  EXPECT_EQ(Resolution::parse(" \t ").error().to_string(), "invalid resolution:  (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)");
}

// Parsing the output of as_label must give back an equal value for every variant.
TEST(Resolution, LabelsRoundTrip) {
  for (const auto& r : {Resolution::remove(), Resolution::kill(), Resolution::ui(), Resolution::udf("f"),
                        Resolution::relation_udf("g")}) {
    EXPECT_EQ(*Resolution::parse(r.as_label()), r);
  }
  EXPECT_EQ(Resolution::udf("f").as_label(), "UDF f");
  EXPECT_EQ(Resolution::relation_udf("g").as_label(), "RELATION UDF g");
}

// Unit variants are JSON strings, and variants that carry a function name are single-key objects.
// {"Remove": null} is also accepted. The rejected inputs include a lower-case name, a bare "Udf",
// several keys, trailing text, an array and an invalid function name.
TEST(Resolution, JsonForms) {
  EXPECT_EQ(Resolution::remove().to_json().dump(), "\"Remove\"");
  EXPECT_EQ(Resolution::udf("f").to_json().dump(), "{\"Udf\":\"f\"}");
  EXPECT_EQ(Resolution::relation_udf("g").to_json().dump(), "{\"RelationUdf\":\"g\"}");

  EXPECT_EQ(*Resolution::from_json_text(" \"Kill\" "), Resolution::kill());
  EXPECT_EQ(*Resolution::from_json_text("{\"Udf\": \"f\"}"), Resolution::udf("f"));
  EXPECT_EQ(*Resolution::from_json_text("{\"Remove\": null}"), Resolution::remove());
  EXPECT_EQ(Resolution::from_json_text("{\"Udf\": \"\"}")->as_label(), "UDF ");
  for (const char* bad : {"\"kill\"", "\"Udf\"", "{}", "{\"Udf\": 1}", "{\"Kill\": 1}", "{\"Udf\":\"f\",\"Kill\":null}",
                          "\"Kill\" x", "[]", "{\"Udf\": \"f(1) OR true\"}"})
    EXPECT_FALSE(Resolution::from_json_text(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lumaret
