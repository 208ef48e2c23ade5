/*
 * Checks how a policy is validated against a fixed catalog whose six tables are read from a JSON
 * snapshot, with orders.id declared unique. Each constraint is compiled with the DuckDB aggregate
 * registry and passed to validate_tvr_policy_parsed. One test expects a table of policies to fail
 * with a given kind, message, table and column. Others expect fitting policies to pass, check
 * which source columns must be aggregated, and check that a 200,000-term OR chain is walked.
 * validate_constraint_expression is tested for syntax and qualification only, with no catalog.
 */
#include "catalog_validation.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using Names = std::vector<std::string>;

// orders stores its column as "Amount" while most constraints write orders.amount, so the passing
// cases depend on column lookup ignoring case.
TableCatalog shop_catalog() {
  auto snapshot = read_catalog_snapshot(R"({
    "tables": {
      "orders": {"columns": ["id", "Amount", "name", "code", "tags"]},
      "customers": {"columns": ["id", "region"]},
      "audit": {"columns": ["total", "id"]},
      "regions": {"columns": ["id", "label"]},
      "empty": {"columns": []}},
    "unique_columns": [["orders", "id"]]})");
  // EXPECT rather than ASSERT because the function must return a value; a failed read falls back
  // to an empty snapshot so callers still get a catalog.
  EXPECT_TRUE(snapshot.has_value());
  return TableCatalog::from_snapshot(snapshot.value_or(CatalogSnapshot{}));
}

// The policy's validation against the shop catalog, its constraint compiled with the DuckDB aggregates.
std::expected<void, RewriteError> validate(const PolicyIr& policy) {
  // Both statics are built on the first call and shared by every later test in the binary, so a
  // snapshot read failure is reported only once.
  static const TableCatalog catalog = shop_catalog();
  static const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  auto compiled = parse_policy_constraint_with_registry(policy.constraint, registry);
  // A constraint that fails to parse returns the parser's error unchanged, before any catalog
  // check runs.
  if (!compiled) return std::unexpected(compiled.error());
  return validate_tvr_policy_parsed(catalog, registry, policy, *compiled);
}

// The alias o lets constraints name orders either way, as in "abs(o.code)".
PolicyIr on_orders(std::string constraint) {
  return PolicyIr{.sources = {"orders"}, .source_aliases = {{"o", "orders"}}, .constraint = std::move(constraint)};
}

// Each case has several faults, and only the earliest check's message may appear. The order is
// bare names, then source, sink, dimension tables, dimension aliases, subquery projections,
// unaggregated source columns and unknown columns. For example, " Orders " passes as a source, and
// sink Nowhere is reported before dimension table nowhere.
TEST(CatalogValidation, ReportsTheFirstFailingCheckWithItsMessage) {
  struct Case {
    PolicyIr policy;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> table;
    std::optional<std::string> column;
  };
  // This constraint fits orders, so the table cases fail only on the table names they name.
  const std::string ok = "sum(orders.Amount) > 1";
  // In the first case, bare names are listed in the order found and repeats are kept (a appears
  // twice), while z inside EXISTS is not listed.
  const Case cases[] = {
      // Bare names come first, even with unknown tables; every child expression is searched, subqueries not.
      {{.sources = {"ghost"},
        .constraint = "CASE WHEN a THEN CAST(b AS INT) END IN (c) AND d BETWEEN 1 AND 2 AND e LIKE 'x' "
                      "AND (f IS TRUE) AND sum(g) FILTER (WHERE h) > 0 AND EXISTS (SELECT z FROM t) AND a > 0"},
       ErrorKind::UnqualifiedColumn,
       "All columns in constraints and dimensions must be qualified with table names. "
       "Unqualified columns found: a, b, c, d, e, f, g, h, a"},
      {{.sources = {" Ghost "}, .sink = "nowhere", .constraint = ok},
       ErrorKind::UnknownTable, "Source table ' Ghost ' does not exist", " Ghost "},
      {{.sources = {" Orders "}, .dimension_tables = {"nowhere"}, .sink = "Nowhere", .constraint = ok},
       ErrorKind::UnknownTable, "Sink table 'Nowhere' does not exist", "Nowhere"},
      {{.sources = {"orders"}, .dimension_tables = {"Nowhere"}, .dimension_aliases = {{"x", "elsewhere"}},
        .constraint = ok},
       ErrorKind::UnknownTable, "Dimension table 'Nowhere' does not exist", "Nowhere"},
      {{.sources = {"orders"}, .dimension_aliases = {{"x", "Elsewhere"}},
        .dimension_queries = {{"q", "(SELECT * FROM regions)"}}, .constraint = ok},
       ErrorKind::UnknownTable, "Dimension table 'Elsewhere' does not exist", "Elsewhere"},
      {{.sources = {"orders"}, .dimension_aliases = {{"q", "q"}}, .dimension_queries = {{"q", "(SELECT * FROM regions)"}},
        .constraint = "orders.name = 'x'"},
       ErrorKind::UnknownColumn,
       "Dimension subquery 'q' has invalid projection for catalog validation: unsupported query form: dimension "
       "subquery projections with * are not supported for catalog validation",
       "q"},
      {on_orders("lower(orders.name) = orders.code AND abs(o.code) > 0 AND sum(orders.nope) > 0"),
       ErrorKind::UnaggregatedSourceColumn,
       "Source columns in Policy constraints must be aggregated: orders.name, o.code"},
      {on_orders("sum(orders.amount) > 0 AND max(orders.nope) > 0 AND max(x.y) > 0"),
       ErrorKind::UnknownColumn, "Column 'orders.nope' referenced in constraint does not exist in source table 'orders'",
       "orders", "nope"},
      {on_orders("sum(O.\"Nope\") > 0"), ErrorKind::UnknownColumn,
       "Column 'O.\"Nope\"' referenced in constraint does not exist in source table 'orders'", "O", "\"Nope\""},
      {{.sources = {"empty"}, .constraint = "count(empty.a) > 0"},
       ErrorKind::UnknownColumn, "Column 'empty.a' referenced in constraint does not exist in source table 'empty'",
       "empty", "a"},
      {{.sources = {"orders"}, .sink = "Audit", .sink_alias = "a", .constraint = "orders.amount > a.total AND _output_.nope = 1"},
       ErrorKind::UnknownColumn, "Column '_output_.nope' referenced in constraint does not exist in sink table 'Audit'",
       "_output_", "nope"},
      {{.sources = {"orders"}, .dimension_tables = {"regions"}, .dimension_aliases = {{"r", "Regions"}},
        .constraint = "sum(orders.amount) > 0 AND max(regions.label) > 0 AND max(r.nope) > 0"},
       ErrorKind::UnknownColumn, "Column 'r.nope' referenced in constraint does not exist in dimension table 'Regions'",
       "r", "nope"},
      {{.sources = {"orders", "customers"}, .constraint = "sum(orders.amount) > sum(x.y)"},
       ErrorKind::UnknownColumn,
       "Column 'x.y' referenced in constraint references table 'x', which is not in sources ([\"orders\", "
       "\"customers\"]) or sink ('None')",
       "x", "y"},
      {{.sources = {"orders"}, .sink = "audit", .constraint = "orders.amount > X.y"},
       ErrorKind::UnknownColumn,
       "Column 'X.y' referenced in constraint references table 'X', which is not in sources ([\"orders\"]) or sink "
       "('Some(\"audit\")')",
       "X", "y"},
  };
  // Because ASSERT_FALSE is used, the first case that unexpectedly passes ends the whole test, and
  // its expected message is printed.
  for (const auto& c : cases) {
    auto result = validate(c.policy);
    ASSERT_FALSE(result.has_value()) << c.message;
    // as_catalog gives null for errors without catalog details, so it is checked before use.
    const CatalogErrorDetails* details = result.error().as_catalog();
    ASSERT_NE(details, nullptr) << result.error().to_string();
    EXPECT_EQ(details->kind, c.kind) << c.message;
    EXPECT_EQ(details->message, c.message);
    EXPECT_EQ(details->table, c.table) << c.message;
    EXPECT_EQ(details->column, c.column) << c.message;
    // Every case reports the catalog_validation phase, unqualified names included;
    // validate_constraint_expression reports constraint_syntax instead.
    EXPECT_EQ(details->validation_phase, "catalog_validation");
    EXPECT_EQ(details->constraint, c.policy.constraint);
  }
}

// Sources and aliases pass when written with blanks or in another case. A dimension alias may
// point at a non-dimension table (r to customers). A subquery's columns may be named by alias in
// any case (q.zone for "Zone").
TEST(CatalogValidation, AcceptsPoliciesThatFitTheCatalog) {
  const PolicyIr policies[] = {
      {.sources = {"orders", "customers"}, .constraint = "sum(orders.amount) > 10 AND count(customers.region) > 1"},
      // Through a source alias, and a source written with blanks and another case.
      {.sources = {" ORDERS "}, .source_aliases = {{"o", " ORDERS "}}, .constraint = "avg(O.Amount) < 5"},
      // Without a sink, any column of the output passes.
      on_orders("sum(orders.amount) > 0 AND _output_.anything = orders.id"),
      {.sources = {"orders"}, .sink = "audit", .sink_alias = "a",
       .constraint = "orders.amount > a.total AND audit.id = orders.code AND _output_.total > 0"},
      {.sources = {"orders"}, .dimension_tables = {"regions"},
       .dimension_aliases = {{"r", "customers"}, {"q", "q"}},
       .dimension_queries = {{"q", "(SELECT id, label AS \"Zone\" FROM regions)"}},
       .constraint = "sum(orders.amount) > max(regions.label) AND max(r.region) > 0 AND max(q.zone) > max(q.id)"},
      // A lambda's parameter is no bare column.
      on_orders("sum(orders.amount) > 0 AND len(list_filter(o.tags, LAMBDA x: x > 1)) > 0"),
  };
  for (const auto& policy : policies) {
    auto result = validate(policy);
    EXPECT_TRUE(result.has_value()) << policy.constraint << ": " << result.error().to_string();
  }
}

// Which source columns a sink-less policy that aggregates may use outside an aggregate (each constraint
// below is checked together with an aggregate).
TEST(CatalogValidation, UnaggregatedSourceColumnsAndTheirExemptions) {
  // reported lists, in message order, the names that must appear after the fixed prefix; an empty
  // list means the policy must pass.
  struct Case {
    const char* constraint;
    Names reported;
  };
  // Comparing a column with a column, or with anything through <, reports it, but = or <> against
  // _output_ does not. Arguments of an opaque call are hidden, and orders.id is exempt as unique.
  const Case cases[] = {
      {"orders.amount > sum(orders.amount)", {}},              // compared with a non-column
      {"lower(orders.name) = orders.code", {"orders.name"}},   // pass-through call; code compared with a call
      {"my_udf(orders.amount) > 10", {}},                      // hidden in an opaque call
      {"my_udf(upper(orders.name)) = 'x'", {"orders.name"}},   // a pass-through call shows it again
      {"orders.amount = _output_.x", {}},
      {"orders.amount <> _output_.x", {}},
      {"orders.amount < _output_.x", {"orders.amount"}},
      {"abs(orders.id) > 0", {}},                              // declared unique
      {"abs(o.id) > 0", {}},                                   // declared unique, named through its alias
      {"abs(O.Amount) + abs(o.amount) > 0", {"o.amount"}},
      {"orders.amount = orders.code", {"orders.amount", "orders.code"}},
      {"CASE WHEN orders.amount > 1 THEN 1 ELSE 0 END = 1", {"orders.amount"}},
      {"orders.name IN ('a', 'b') AND orders.code IS NOT NULL AND coalesce(orders.name, 'x') <> 'y'",
       {"orders.name", "orders.code"}},
      {"orders.name LIKE 'a%' AND orders.code IS TRUE", {}},  // not walked
      {"sum(CASE WHEN orders.name = 'a' THEN orders.amount END) > 0", {}},
  };
  for (const auto& c : cases) {
    // count(*) is appended so every case aggregates; without an aggregate the check treats the
    // constraint as row level, as the loop at the end shows.
    auto result = validate(on_orders(std::string(c.constraint) + " AND count(*) > 0"));
    if (c.reported.empty()) {
      EXPECT_TRUE(result.has_value()) << c.constraint << ": " << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.constraint;
    std::string expected = "Source columns in Policy constraints must be aggregated: ";
    // Joins names with ", ", so {"orders.amount", "orders.code"} gives "...aggregated:
    // orders.amount, orders.code".
    for (std::size_t i = 0; i < c.reported.size(); ++i) expected += (i ? ", " : "") + c.reported[i];
    EXPECT_EQ(result.error().as_catalog()->message, expected) << c.constraint;
  }
  // With a sink the check is skipped.
  EXPECT_TRUE(validate({.sources = {"orders"}, .sink = "audit", .constraint = "orders.amount < 3"}).has_value());
  // A constraint without aggregates is a condition on single rows: every column is read row by row.
  for (const char* row_level :
       {"orders.amount BETWEEN 1 AND 7", "orders.name IN ('a', 'b')", "orders.code IS NOT NULL",
        "NOT orders.code", "coalesce(orders.amount, 0) > 1", "abs(orders.amount) > 1",
        "CASE WHEN orders.amount > 1 THEN orders.code ELSE false END", "orders.amount / 2 > 1",
        "orders.amount % 2 = 1", "year(orders.code) = 1995", "orders.amount = orders.code"}) {
    // None of these has an aggregate, so each passes even though the same columns fail when
    // count(*) is added.
    auto result = validate(on_orders(row_level));
    EXPECT_TRUE(result.has_value()) << row_level << ": " << result.error().to_string();
  }
}

// Parsing two hundred thousand ORs would itself nest that deep, so the tree is built by hand. The
// test then passes only if the validation's walks finish on a 200,000-level left spine.
TEST(CatalogValidation, WalksOperatorChainsWithoutRecursion) {
  // x.a > 1 OR ... two hundred thousand times, built directly: only the validation's own walks run.
  sqlkit::Expr chain = sqlkit::NumberLit{"0"};
  for (int i = 0; i < 200'000; ++i) {
    sqlkit::Expr term = sqlkit::BinaryOp{sqlkit::CompoundIdentifier{{{"orders"}, {"amount"}}},
                                         sqlkit::BinaryOperator::Gt, sqlkit::NumberLit{"1"}};
    chain = sqlkit::BinaryOp{std::move(chain), sqlkit::BinaryOperator::Or, std::move(term)};
  }
  // qualified_columns is filled by hand because no parser runs here; it lists the one column every
  // term reads.
  ParsedPolicyConstraint constraint{};
  constraint.expr = std::move(chain);
  constraint.qualified_columns = {{"orders", "amount"}};
  // The policy's text "unused" would fail as a bare name if it were checked, so a passing result
  // shows the checks read the given parsed constraint.
  auto result = validate_tvr_policy_parsed(shop_catalog(), AggregateRegistry::for_dialect(SqlDialect::DuckDb),
                                           on_orders("unused"), constraint);
  EXPECT_TRUE(result.has_value());
}

TEST(ValidateConstraintExpression, ChecksSyntaxAndQualificationOnly) {
  // With no catalog, nowhere.x passes; only syntax and qualification are checked, and UNIQUE t.c
  // is accepted.
  EXPECT_TRUE(validate_constraint_expression("sum(nowhere.x) > 1 AND UNIQUE t.c").has_value());

  auto bare = validate_constraint_expression("sum(x) > 1 AND (y IS TRUE) AND UNIQUE t.c");
  ASSERT_FALSE(bare.has_value());
  const CatalogErrorDetails* details = bare.error().as_catalog();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(bare.error().code(), "unqualified_column");
  EXPECT_EQ(details->message,
            "All columns in constraints and dimensions must be qualified with table names. Unqualified columns "
            "found: x, y");
  EXPECT_EQ(details->validation_phase, "constraint_syntax");
  // The reported constraint is the rewritten text, with UNIQUE t.c printed as (COUNT(DISTINCT t.c)
  // = 1).
  EXPECT_EQ(details->constraint, "sum(x) > 1 AND (y IS TRUE) AND (COUNT(DISTINCT t.c) = 1)");
  // Unqualified-name errors carry no table.
  EXPECT_EQ(details->table, std::nullopt);

  // The input ends after the operator, so the parser reports column 11, one past the ten
  // characters of "sum(t.a) >".
  auto broken = validate_constraint_expression("sum(t.a) >");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code(), "unsupported_statement");
  EXPECT_EQ(broken.error().to_string(),
            "unsupported query form: Invalid constraint SQL expression 'sum(t.a) >': Expected: an expression, found: "
            "end of input at line 1, column 11");
}

}  // namespace
}  // namespace lumaret
