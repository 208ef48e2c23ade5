#include "sql/builders.hpp"
#include "sql/name_text.hpp"

#include <gtest/gtest.h>

namespace lumaret::sql {
namespace {

TEST(SanitizeProjectionAlias, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"SUM(amount)", "sum_amount"},
      {"COUNT(DISTINCT t.x)", "count_distinct_t_x"},
      {"  'Total Sales'  ", "total_sales"},
      {"count(*)", "count"},
      {"a + b", "a_b"},
      {"a - b", "a_b"},
      {"1 + 2", "expr_1_2"},
      {"", "expr"},
      {"   ", "expr"},
      {"()", "expr"},
      {"''", "expr"},
      {"'", "expr"},
      {std::string(60, 'A'), std::string(50, 'a')},
      {"a\"b--c;d", "a_b_c_d"},
      {"x /* y */ \"z\"", "x_y_z"},
      {"größe", "gr_e"},
      {"__a__b__", "a_b"},
      {"9" + std::string(60, 'x'), "expr_9" + std::string(44, 'x')},
      {"ab" + std::string(47, '_') + "c", "ab_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_projection_alias(c.in), c.out) << c.in;
}

TEST(ProjectionAliases, LaterDuplicatesGetNumbers) {
  ProjectionAliases aliases;
  aliases.reserve("A_B_3");
  EXPECT_EQ(aliases.next("a + b"), "a_b");
  EXPECT_EQ(aliases.next("a - b"), "a_b_2");
  EXPECT_EQ(aliases.next("a * b"), "a_b_4");  // a_b_3 is an existing item's name
  EXPECT_EQ(aliases.next("sum(x)"), "sum_x");
  std::string long_text(60, 'q');
  EXPECT_EQ(aliases.next(long_text), std::string(50, 'q'));
  EXPECT_EQ(aliases.next(long_text), std::string(48, 'q') + "_2");
}

TEST(InternalNames, Joined) {
  EXPECT_EQ(lumaret_internal_name("__lumaret", "count_distinct_one"), "__lumaret_count_distinct_one");
  EXPECT_EQ(lumaret_filter_temp_column("x"), "__lumaret_filter_x");
  EXPECT_EQ(lumaret_filter_temp_column(""), "__lumaret_filter_");
}

TEST(NameText, UnreservedIdentifierChain) {
  struct Case {
    const char* text;
    bool safe;
  };
  const Case cases[] = {
      {"orders", true},          {"s.orders", true},     {"\"My Table\"", true}, {"\"a\"\"b\".c", true},
      {"\"select\"", true},      {"Select", false},      {"s.user", false},      {"order", false},
      {"a b", false},            {"a;DROP TABLE t", false}, {"", false},         {"a.", false},
      {"\"unterminated", false}, {"1abc", false},        {"\"\"", false},        {"x--", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unreserved_identifier_chain(c.text), c.safe) << c.text;
}

}  // namespace
}  // namespace lumaret::sql
