#include "threshold.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using D = ThresholdDirection;

std::optional<ThresholdPredicate> th(const char* expr, D d, double v, bool strict = true) {
  return ThresholdPredicate{expr, d, v, strict};
}

std::vector<bool> keep(std::vector<std::optional<ThresholdPredicate>> list) {
  return dominance_keep_flags(list);
}

TEST(ThresholdNumber, DecimalGrammarOnly) {
  EXPECT_EQ(parse_threshold_number("10"), 10.0);
  EXPECT_EQ(parse_threshold_number("2.5"), 2.5);
  EXPECT_EQ(parse_threshold_number("1e3"), 1000.0);
  EXPECT_EQ(parse_threshold_number(".5"), 0.5);
  EXPECT_EQ(parse_threshold_number("-4"), -4.0);
  EXPECT_EQ(parse_threshold_number("+4E-1"), 0.4);
  for (const char* bad : {"", "'10'", "TRUE", "NULL", "1e", "e3", ".", "0x10", "inf", "nan", "1e999", "1 "}) {
    EXPECT_FALSE(parse_threshold_number(bad).has_value()) << bad;
  }
}

TEST(Dominance, StricterBoundWinsWhicheverComesFirst) {
  EXPECT_EQ(keep({th("x", D::LowerBound, 10), th("x", D::LowerBound, 20)}), (std::vector<bool>{false, true}));
  EXPECT_EQ(keep({th("x", D::LowerBound, 20), th("x", D::LowerBound, 10)}), (std::vector<bool>{true, false}));
  EXPECT_EQ(keep({th("x", D::UpperBound, 5), th("x", D::UpperBound, 10)}), (std::vector<bool>{true, false}));
  // Ties: the strict comparison implies the non-strict one.
  EXPECT_EQ(keep({th("x", D::LowerBound, 10, false), th("x", D::LowerBound, 10)}),
            (std::vector<bool>{false, true}));
  EXPECT_EQ(keep({th("x", D::UpperBound, 10), th("x", D::UpperBound, 10, false)}),
            (std::vector<bool>{true, false}));
  EXPECT_EQ(keep({th("x", D::LowerBound, 5), th("x", D::LowerBound, 5)}), (std::vector<bool>{true, true}));
}

TEST(Dominance, OnlySameKeyAndBoundsTakePart) {
  EXPECT_EQ(keep({th("x", D::LowerBound, 10), th("x", D::UpperBound, 5)}), (std::vector<bool>{true, true}));
  EXPECT_EQ(keep({th("sum(x)", D::LowerBound, 10), th("max(x)", D::LowerBound, 20)}),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(keep({th("x", D::Equal, 3), th("x", D::Equal, 5)}), (std::vector<bool>{true, true}));
  EXPECT_EQ(keep({th("x", D::NotEqual, 3), th("x", D::NotEqual, 5)}), (std::vector<bool>{true, true}));
  EXPECT_EQ(keep({std::nullopt, th("x", D::LowerBound, 1), std::nullopt}),
            (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(keep({}).empty());
}

TEST(Dominance, ComparesOnlyWithTheRecordedThreshold) {
  // The second ties with the first and is never compared with the third.
  EXPECT_EQ(keep({th("x", D::LowerBound, 10), th("x", D::LowerBound, 10), th("x", D::LowerBound, 20)}),
            (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace lumaret
