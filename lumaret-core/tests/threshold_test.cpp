/*
 * Tests for threshold predicates of the form "expression, direction, number". They cover how
 * literals are parsed and compared, which bounds may be compared as numbers on each dialect, and
 * which bounds make others redundant. Constraint text becomes a ThresholdPredicate through
 * threshold_predicate_from_policy_constraint. dominance_keep_flags then gives one keep flag per
 * entry, keyed by expression text and table name. prune_dominated_remove_policies applies the same
 * rule to whole policies and returns the survivors in their input order.
 */
#include "threshold.hpp"

#include <gtest/gtest.h>

#include "catalog.hpp"
#include "policy.hpp"

namespace lumaret {
namespace {

using D = ThresholdDirection;

// Builds a predicate with only four fields, so no literal text is recorded; with_literal below is
// the helper that supplies one.
std::optional<ThresholdPredicate> th(const char* expr, D d, double v, bool strict = true) {
  return ThresholdPredicate{expr, d, v, strict};
}

// Each entry points into `list` and views into `tables`, both by-value parameters that live until
// the return, so the pointers stay valid for the call. A nullopt becomes a null entry, and a
// missing table name defaults to "t".
std::vector<bool> keep(std::vector<std::optional<ThresholdPredicate>> list, std::vector<std::string> tables = {}) {
  std::vector<DominanceEntry> entries;
  for (std::size_t i = 0; i < list.size(); ++i)
    entries.push_back({list[i] ? &*list[i] : nullptr, i < tables.size() ? std::string_view(tables[i]) : "t"});
  // One flag per entry in input order, where true means keep.
  return dominance_keep_flags(entries);
}

// Accepts an optional sign, digits with an optional fraction, and an optional exponent. Rejects
// quotes, keywords, a bare dot or exponent, hex, inf/nan, out-of-range values such as 1e999, and
// trailing whitespace.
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

// On SQLite an expression compares as a number only when the catalog types a qualified column as
// numeric, or a cast, arithmetic or numeric function yields a number. Text and blob columns,
// unknown or unqualified columns, scalar subqueries and casts to TEXT do not qualify.
TEST(Dominance, BoundsCompareAsNumbersUnlessSqliteMayReadText) {
  auto snapshot = read_catalog_snapshot(
      R"json({"tables": {"t": {"columns": ["n", "s", "u"], "types": {"n": "BIGINT", "s": "NVARCHAR(5)", "u": "BLOB"}}}})json");
  ASSERT_TRUE(snapshot.has_value());
  const TableCatalog catalog = TableCatalog::from_snapshot(*snapshot);
  struct Case {
    const char* expression;
    bool numbers;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"t.n", true}, {"(t.n)", true}, {"t.s", false}, {"(t.s)", false}, {"t.s COLLATE nocase", false},
           {"likely(t.s)", false}, {"t.u", false}, {"t.x", false}, {"n", false},
           {"CAST(t.n AS TEXT)", false}, {"CAST(t.s AS INTEGER)", true}, {"CAST(t.s AS DECIMAL(5, 2))", true},
           {"(SELECT max(t.n) FROM t)", false}, {"max(t.s)", true}, {"t.s + 0", true}, {"+t.s", true},
           {"count(*)", true}, {"length(t.s)", true}}) {
    // Direction and value stay fixed; only the expression text decides the outcome.
    const ThresholdPredicate threshold{c.expression, D::UpperBound, 10};
    EXPECT_EQ(bounds_compare_as_numbers(threshold, SqlDialect::Sqlite, &catalog), c.numbers) << c.expression;
    // The three other dialects tested say yes even with no catalog.
    for (SqlDialect other : {SqlDialect::DuckDb, SqlDialect::Postgres, SqlDialect::DataFusion})
      EXPECT_TRUE(bounds_compare_as_numbers(threshold, other, nullptr)) << c.expression;
  }
  // Without a catalog no column is known to hold numbers.
  EXPECT_FALSE(bounds_compare_as_numbers({"t.n", D::UpperBound, 10}, SqlDialect::Sqlite, nullptr));
}

// For a lower bound the larger value wins, and for an upper bound the smaller value wins,
// whichever entry comes first.
TEST(Dominance, StricterBoundWinsWhicheverComesFirst) {
  EXPECT_EQ(keep({th("x", D::LowerBound, 10), th("x", D::LowerBound, 20)}), (std::vector<bool>{false, true}));
  EXPECT_EQ(keep({th("x", D::LowerBound, 20), th("x", D::LowerBound, 10)}), (std::vector<bool>{true, false}));
  EXPECT_EQ(keep({th("x", D::UpperBound, 5), th("x", D::UpperBound, 10)}), (std::vector<bool>{true, false}));
  // Ties: the strict comparison implies the non-strict one.
  EXPECT_EQ(keep({th("x", D::LowerBound, 10, false), th("x", D::LowerBound, 10)}),
            (std::vector<bool>{false, true}));
  // `x < 10` implies `x <= 10`, so the strict first entry stays and the second is dropped.
  EXPECT_EQ(keep({th("x", D::UpperBound, 10), th("x", D::UpperBound, 10, false)}),
            (std::vector<bool>{true, false}));
  // Equal bounds: the first stays.
  EXPECT_EQ(keep({th("x", D::LowerBound, 5), th("x", D::LowerBound, 5)}), (std::vector<bool>{true, false}));
}

// Order comes from the exact decimal value, giving -1, 0 or 1. For example, 9007199254740993 and
// 9007199254740992 map to one double yet order as 1, and 1e-400 still ranks above 1e-401.
TEST(ThresholdNumber, ComparedAsWrittenNeverRounded) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1", "2", -1},       {"-1", "-2", 1},          {"0", "-0", 0},       {"0.0", "+0e5", 0},
      {"10", "1e1", 0},     {".5", "0.50", 0},        {"100e-2", "1", 0},   {"0.05", "5e-2", 0},
      {"-3", "2", -1},      {"2", "-3", 1},           {"0", "0.0001", -1},  {"-0.0001", "0", -1},
      {"0.1", "0.10000000000000001", -1},             {"9007199254740993", "9007199254740992", 1},
      {"123.45", "123.4500001", -1},                  {"1e-400", "1e-401", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_decimal_texts(c.a, c.b), c.order) << c.a << " / " << c.b;
    // Swapping the operands must negate the result.
    EXPECT_EQ(compare_decimal_texts(c.b, c.a), -c.order) << c.b << " / " << c.a;
  }
}

// An order is returned only when every database the cases name would read both literals the same
// way. Otherwise the result is COMPARISON_UNKNOWN, for example when two texts collapse to one
// double or float, or one is read as a DECIMAL and the other as a DOUBLE.
TEST(ThresholdNumber, OrderedAsEveryDatabaseReadsThem) {
  constexpr int unknown = COMPARISON_UNKNOWN;
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"5", "6", -1},
      {"5", "5.0", 0},
      {"0.5", "5e-1", 0},
      {"0.1", "0.1", 0},
      {"0.1", "0.2", -1},
      {"-2.5", "-3", 1},
      // Texts of one integer that a double holds, above and below 10^15; one that no double holds.
      {"12", "1.2e1", 0},
      {"-999999999999999", "-999999999999999.000", 0},
      {"1000000000000000", "1e15", 0},
      {"9007199254740993", "9007199254740993.0", unknown},
      // One double stands for both: SQLite, ClickHouse and DataFusion read the second as 5.
      {"5", "5.000000000000000000000000000001", unknown},
      {"5.000000000000000000000000000001", "5.000000000000000000000000000002", unknown},
      {"9007199254740992", "9007199254740993", unknown},
      // One float stands for both: DuckDB compares a REAL column with a decimal as a REAL.
      {"0.1", "0.10000000001", unknown},
      // One number that is no double, written two ways: DuckDB reads a DECIMAL and a DOUBLE.
      {"0.1", "1e-1", unknown},
      {"0.1", "0.10", unknown},
      {"1e999", "2", unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_literals_as_read(c.a, c.b), c.order) << c.a << " / " << c.b;
    // An unknown result stays unknown when the operands are swapped rather than being negated.
    EXPECT_EQ(compare_literals_as_read(c.b, c.a), c.order == unknown ? unknown : -c.order) << c.b << " / " << c.a;
  }
}

TEST(Dominance, BoundsOneDatabaseMayReadAsOneNumberBothStay) {
  // Records the literal text as the fifth field so dominance can consult how databases read it.
  // The literal must parse, because the optional is dereferenced without a check.
  auto with_literal = [](D d, const char* literal, bool strict) {
    return std::optional<ThresholdPredicate>(
        ThresholdPredicate{"t.a", d, *parse_threshold_number(literal), strict, literal});
  };
  // t.a > 5 and t.a >= 5.000...01: on SQLite the second keeps a = 5, which the first removes.
  EXPECT_EQ(keep({with_literal(D::LowerBound, "5", true),
                  with_literal(D::LowerBound, "5.000000000000000000000000000001", false)}),
            (std::vector<bool>{true, true}));
  // Under DuckDB's REAL reading the two literals may coincide, so neither bound can be proven to
  // imply the other.
  EXPECT_EQ(keep({with_literal(D::UpperBound, "0.10000000001", true), with_literal(D::UpperBound, "0.1", false)}),
            (std::vector<bool>{true, true}));
  // Numbers every database reads apart still dominate.
  EXPECT_EQ(keep({with_literal(D::LowerBound, "5", true), with_literal(D::LowerBound, "5.5", false)}),
            (std::vector<bool>{false, true}));
  // "5" and "5.0" are the same value everywhere, so the tie rule applies and the strict bound
  // dominates.
  EXPECT_EQ(keep({with_literal(D::LowerBound, "5", true), with_literal(D::LowerBound, "5.0", false)}),
            (std::vector<bool>{true, false}));
}

// Entries interact only when expression text, table name and direction all match, and the
// direction is a bound. Null entries are always kept, and empty input gives empty output.
TEST(Dominance, OnlySameKeyAndBoundsTakePart) {
  EXPECT_EQ(keep({th("x", D::LowerBound, 10), th("x", D::UpperBound, 5)}), (std::vector<bool>{true, true}));
  // Different expression texts are different keys even over one column.
  EXPECT_EQ(keep({th("sum(x)", D::LowerBound, 10), th("max(x)", D::LowerBound, 20)}),
            (std::vector<bool>{true, true}));
  // Equal and NotEqual never dominate each other, even with the same key.
  EXPECT_EQ(keep({th("x", D::Equal, 3), th("x", D::Equal, 5)}), (std::vector<bool>{true, true}));
  EXPECT_EQ(keep({th("x", D::NotEqual, 3), th("x", D::NotEqual, 5)}), (std::vector<bool>{true, true}));
  EXPECT_EQ(keep({std::nullopt, th("x", D::LowerBound, 1), std::nullopt}),
            (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(keep({}).empty());
  // The same expression text over other tables is another expression.
  EXPECT_EQ(keep({th("o.id", D::LowerBound, 10), th("o.id", D::LowerBound, 20)}, {"orders", "customers"}),
            (std::vector<bool>{true, true}));
}

// Three entries share one key, so exactly one survivor is expected.
TEST(Dominance, ComparesWithTheRecordedThreshold) {
  // The second ties with the first and is dropped; the third drops the first.
  EXPECT_EQ(keep({th("x", D::LowerBound, 10), th("x", D::LowerBound, 10), th("x", D::LowerBound, 20)}),
            (std::vector<bool>{false, false, true}));
}

// Only "expression operator signed-number" parses. Aggregate names are lowercased in the key, so
// SUM and Sum become sum. The literal text keeps its exponent form but drops a leading plus
// ("+2.5" gives "2.5"). Equal and NotEqual carry strict = true. A reversed operand order, a double
// sign, a parenthesised, quoted or boolean literal, and any extra clause all yield nullopt.
TEST(ThresholdPredicate, FromConstraintText) {
  struct Case {
    const char* constraint;
    std::optional<ThresholdPredicate> expected;
  } cases[] = {
      {"sum(t.amount) > 100", ThresholdPredicate{"sum(t.amount)", D::LowerBound, 100, true, "100"}},
      {"SUM(t.amount) > 100", ThresholdPredicate{"sum(t.amount)", D::LowerBound, 100, true, "100"}},
      {"count(*) >= 5", ThresholdPredicate{"count(*)", D::LowerBound, 5, false, "5"}},
      {"count(DISTINCT x) <= 2.5", ThresholdPredicate{"count(DISTINCT x)", D::UpperBound, 2.5, false, "2.5"}},
      {"Sum(x) = 5", ThresholdPredicate{"sum(x)", D::Equal, 5, true, "5"}},
      {"t.x != 1e3", ThresholdPredicate{"t.x", D::NotEqual, 1000, true, "1e3"}},
      {"lower(t.a) < 3", ThresholdPredicate{"lower(t.a)", D::UpperBound, 3, true, "3"}},
      {"(max(x) + 1) * 2 > 3", ThresholdPredicate{"(max(x) + 1) * 2", D::LowerBound, 3, true, "3"}},
      {"x > -1", ThresholdPredicate{"x", D::LowerBound, -1, true, "-1"}},
      {"x >= +2.5", ThresholdPredicate{"x", D::LowerBound, 2.5, false, "2.5"}},
      {"x > - -1", std::nullopt},
      {"x > -y", std::nullopt},
      {"x > NOT 1", std::nullopt},
      {"x > '10'", std::nullopt},
      {"x > (1)", std::nullopt},
      {"x > TRUE", std::nullopt},
      {"10 < sum(x)", std::nullopt},
      {"x > y", std::nullopt},
      {"x <=> 1", std::nullopt},
      {"x BETWEEN 1 AND 2", std::nullopt},
      {"x > 1 AND y < 2", std::nullopt},
      {"x > 1, y > 2", std::nullopt},
      {"x > 1 FROM t", std::nullopt},
      {"sum(x) >", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threshold_predicate_from_policy_constraint(c.constraint), c.expected) << c.constraint;
  }
}

// REMOVE is the default resolution, the only one pruning acts on.
PolicyIr policy(const char* constraint, Resolution on_fail = Resolution::remove()) {
  PolicyIr p;
  p.constraint = constraint;
  p.on_fail = std::move(on_fail);
  return p;
}

// Returns the surviving constraints exactly as written, in input order.
std::vector<std::string> constraints_kept(std::vector<PolicyIr> policies) {
  std::vector<std::string> out;
  for (const auto& p : prune_dominated_remove_policies(policies)) out.push_back(p.constraint);
  return out;
}

using Texts = std::vector<std::string>;

// The key is matched case-insensitively, so "SUM(x) > 20" drops "sum(x) > 10" but keeps its own
// spelling.
TEST(PruneDominatedRemovePolicies, DropsOnlyImpliedRemoveBounds) {
  EXPECT_EQ(constraints_kept({policy("sum(x) > 10"), policy("SUM(x) > 20")}), Texts{"SUM(x) > 20"});
  // On a tie the strict bound survives regardless of position.
  EXPECT_EQ(constraints_kept({policy("sum(x) >= 10"), policy("sum(x) > 10")}), Texts{"sum(x) > 10"});
  EXPECT_EQ(constraints_kept({policy("sum(x) < 10"), policy("sum(x) <= 10")}), Texts{"sum(x) < 10"});
  EXPECT_EQ(constraints_kept({policy("sum(x) > 10"), policy("sum(x) < 5")}), (Texts{"sum(x) > 10", "sum(x) < 5"}));
  // Different aggregates over one column bound different things.
  EXPECT_EQ(constraints_kept({policy("sum(x) > 10"), policy("max(x) > 20")}), (Texts{"sum(x) > 10", "max(x) > 20"}));
  // count(x) and count(DISTINCT x) are different keys.
  EXPECT_EQ(constraints_kept({policy("count(x) > 1"), policy("count(DISTINCT x) > 5")}),
            (Texts{"count(x) > 1", "count(DISTINCT x) > 5"}));
  // Equality and inequality thresholds never prune.
  EXPECT_EQ(constraints_kept({policy("count(x) = 3"), policy("count(x) = 5")}), (Texts{"count(x) = 3", "count(x) = 5"}));
  EXPECT_EQ(constraints_kept({policy("x <> 3"), policy("x <> 5")}), (Texts{"x <> 3", "x <> 5"}));
  // Other resolutions neither drop nor are dropped.
  EXPECT_EQ(constraints_kept({policy("sum(x) > 10"), policy("sum(x) > 20", Resolution::kill())}),
            (Texts{"sum(x) > 10", "sum(x) > 20"}));
  // A non-REMOVE policy is neither compared nor able to drop a REMOVE policy with the same key.
  EXPECT_EQ(constraints_kept({policy("sum(x) > 10", Resolution::udf("f")), policy("sum(x) > 20")}),
            (Texts{"sum(x) > 10", "sum(x) > 20"}));
  EXPECT_TRUE(constraints_kept({}).empty());
}

}  // namespace
}  // namespace lumaret
