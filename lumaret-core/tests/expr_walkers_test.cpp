// The three expression walkers (columns, table-qualifier removal, aggregate search) over one fixture.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aggregate_registry.hpp"
#include "ir.hpp"
#include "sql/columns.hpp"
#include "sql/expr.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "sql/unqualify.hpp"

namespace lumaret {
namespace {

using namespace sqlkit;

// Builds the two-part name table.column, the tree the parser makes of t.a.
Expr col(std::string table, std::string column) { return CompoundIdentifier{{ident(table), ident(column)}}; }
// The literal keeps its text as written, so "1" and "1.0" stay distinct.
Expr num(std::string text) { return NumberLit{std::move(text)}; }

// Each argument becomes a FunctionArg with only its value set; filter, over and distinct keep
// their defaults.
Expr call(std::string name, std::vector<Expr> args) {
  FunctionArgList list;
  for (auto& a : args) list.args.push_back(FunctionArg{.value = std::move(a)});
  return Function{.name = object_name(std::move(name)), .args = std::move(list)};
}

// count(*) holds a Wildcard argument, so the fixture expects no columns from it but does expect an
// aggregate.
Expr count_star() {
  FunctionArgList list;
  list.args.push_back(FunctionArg{.value = Wildcard{}});
  return Function{.name = object_name("count"), .args = std::move(list)};
}

// Builds (SELECT sum(inner) FROM u). The fixture passes t.b, putting both a t column and an
// aggregate inside a subquery, where the walkers are expected not to look.
Expr subquery_with_sum(Expr inner) {
  Select s;
  s.projection.push_back(UnnamedExpr{call("sum", {std::move(inner)})});
  s.from.push_back(TableWithJoins{.relation = Table{.name = object_name("u")}});
  return Subquery{Query{.body = SetExpr{std::move(s)}}};
}

// Unwraps the Query for forms such as IN and EXISTS that hold a Query directly; std::get throws if
// the expression is not a Subquery.
Query query_of(Expr subquery) { return *std::get<Subquery>(subquery).query; }

// One fixture entry: an expression built with `q` for the columns of table t (t.x when qualified, x
// when not), the t-columns and other references that the column walk must report in order, and
// whether the expression holds an aggregate call.
struct Entry {
  std::string name;
  // The builder receives q, which turns a column name into an expression: given qualified it
  // yields t.x, given bare it yields x, so one entry gives both the input and the expected output
  // of unqualify.
  std::function<Expr(std::function<Expr(std::string)>)> build;
  std::vector<std::string> columns;  // "table.column", in walk order
  // The expected answer of expr_contains_aggregate under the DuckDb registry.
  bool aggregate;
};

// Returned by value, so each call builds new trees. A sum with OVER is not counted as an
// aggregate, but an aggregate inside a window's ORDER BY is. Nothing from subqueries is reported,
// nor are unqualified names.
std::vector<Entry> fixture() {
  return {
      {"t.a + u.b", [](auto q) { return binary(q("a"), BinaryOperator::Plus, col("u", "b")); }, {"t.a", "u.b"},
       false},
      {"CAST(t.a AS INT)", [](auto q) { return Cast{.expr = q("a"), .type = DataType{"INT"}}; }, {"t.a"}, false},
      {"CAST(sum(t.x) AS INT) > 1",
       [](auto q) {
         // The Cast around sum shows the aggregate search descends through casts.
         return binary(Cast{.expr = call("sum", {q("x")}), .type = DataType{"INT"}}, BinaryOperator::Gt, num("1"));
       },
       {"t.x"}, true},
      {"t.a::TEXT LIKE u.p ESCAPE t.e",
       [](auto q) {
         return Like{.expr = Cast{.kind = CastKind::DoubleColon, .expr = q("a"), .type = DataType{"TEXT"}},
                     .pattern = col("u", "p"),
                     .escape = Box<Expr>(q("e"))};
       },
       {"t.a", "u.p", "t.e"}, false},
      {"t.a IN (u.b, t.c)", [](auto q) { return InList{.expr = q("a"), .list = {col("u", "b"), q("c")}}; },
       {"t.a", "u.b", "t.c"}, false},
      {"t.a IS NOT DISTINCT FROM max(u.b)",
       [](auto q) { return IsDistinctFrom{.left = q("a"), .right = call("max", {col("u", "b")}), .negated = true}; },
       {"t.a", "u.b"}, true},
      {"EXTRACT(YEAR FROM t.d) BETWEEN t.lo AND 3",
       [](auto q) {
         return Between{.expr = Extract{.field = "YEAR", .expr = q("d")}, .low = q("lo"), .high = num("3")};
       },
       {"t.d", "t.lo"}, false},
      {"t.a IS TRUE AND t.ts AT TIME ZONE u.z",
       [](auto q) {
         return binary(IsCheck{.expr = q("a"), .kind = IsKind::True}, BinaryOperator::And,
                       AtTimeZone{.timestamp = q("ts"), .zone = col("u", "z")});
       },
       {"t.a", "t.ts", "u.z"}, false},
      {"t.a IN (SELECT sum(t.b) FROM u)",
       [](auto q) { return InSubquery{.expr = q("a"), .subquery = query_of(subquery_with_sum(col("t", "b")))}; },
       {"t.a"}, false},
      {"EXISTS (SELECT sum(t.b) FROM u) OR (SELECT sum(t.b) FROM u) > t.c",
       [](auto q) {
         return binary(Exists{.subquery = query_of(subquery_with_sum(col("t", "b")))}, BinaryOperator::Or,
                       binary(subquery_with_sum(col("t", "b")), BinaryOperator::Gt, q("c")));
       },
       {"t.c"}, false},
      {"sum(t.a) FILTER (WHERE t.b > 0)",
       [](auto q) {
         Expr e = call("sum", {q("a")});
         std::get<Function>(e).filter = Box<Expr>(binary(q("b"), BinaryOperator::Gt, num("0")));
         return e;
       },
       {"t.a", "t.b"}, true},
      {"sum(t.a) OVER (PARTITION BY t.p ORDER BY u.o)",
       [](auto q) {
         Expr e = call("sum", {q("a")});
         // The partition and order columns are reported in walk order, yet the entry is not an
         // aggregate because this sum is a window call.
         std::get<Function>(e).over = WindowType{WindowSpec{.partition_by = {q("p")}, .order_by = {{col("u", "o")}}}};
         return e;
       },
       {"t.a", "t.p", "u.o"}, false},
      {"rank() OVER (ORDER BY max(t.a))",
       [](auto q) {
         Expr e = call("rank", {});
         // max in the window's ORDER BY is a plain aggregate call, so the entry counts as an
         // aggregate although rank itself is a window call.
         std::get<Function>(e).over = WindowType{WindowSpec{.order_by = {{call("max", {q("a")})}}}};
         return e;
       },
       {"t.a"}, true},
      {"coalesce(sum(t.a), 0) > 1",
       [](auto q) {
         return binary(call("coalesce", {call("sum", {q("a")}), num("0")}), BinaryOperator::Gt, num("1"));
       },
       {"t.a"}, true},
      {"CASE WHEN max(t.a) > 0 THEN t.b ELSE t.c END",
       [](auto q) {
         return Case{.whens = {CaseWhen{binary(call("max", {q("a")}), BinaryOperator::Gt, num("0")), q("b")}},
                     .else_result = Box<Expr>(q("c"))};
       },
       {"t.a", "t.b", "t.c"}, true},
      {"NOT (t.a > 1)",
       [](auto q) {
         return UnaryOp{.op = UnaryOperator::Not, .expr = Nested{binary(q("a"), BinaryOperator::Gt, num("1"))}};
       },
       {"t.a"}, false},
      {"list_transform(t.l, LAMBDA x: x + t.k)[1]",
       [](auto q) {
         // The parameter x is a bare Ident in the body and is not reported; only t.l and t.k are.
         Expr lambda = Lambda{.params = {ident("x")},
                             .body = binary(Ident{"x"}, BinaryOperator::Plus, q("k")),
                             .syntax = LambdaSyntax::Keyword};
         return Subscript{.expr = call("list_transform", {q("l"), std::move(lambda)}), .index = Box<Expr>(num("1"))};
       },
       {"t.l", "t.k"}, false},
      {"count(*)", [](auto) { return count_star(); }, {}, true},
      {"a + 1", [](auto) { return binary(Ident{"a"}, BinaryOperator::Plus, num("1")); }, {}, false},
  };
}

// Builder for the qualified form t.c, the input of every walker test.
Expr qualified(std::string c) { return col("t", std::move(c)); }
// Builder for the bare form c, the expected result of stripping qualifier t.
Expr bare(std::string c) { return Ident{std::move(c)}; }

// The hand-built trees are what the parser makes of the entries' texts.
TEST(ExprWalkers, FixtureMatchesTheParser) {
  // On a mismatch both trees are rendered in the message; equal renderings would mean the trees
  // differ in something the printer hides.
  for (const auto& entry : fixture()) {
    auto parsed = sql::parse_projection_expr(entry.name);
    ASSERT_TRUE(parsed) << entry.name << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, entry.build(qualified)) << entry.name << " parsed as " << sql::render_expr(*parsed)
                                                << ", built as " << sql::render_expr(entry.build(qualified));
  }
}

TEST(ExprWalkers, ColumnsOfEveryFormButSubqueries) {
  for (const auto& entry : fixture()) {
    std::vector<QualifiedColumn> found;
    // visit_expr appends each qualified column to found as it meets it, so order and duplicates
    // are checked.
    sql::visit_expr(entry.build(qualified), found);
    std::vector<std::string> texts;
    for (const auto& c : found) texts.push_back(c.table + "." + c.column);
    EXPECT_EQ(texts, entry.columns) << entry.name;
  }
}

// Qualifiers stay as written: quotes are kept, a multi-part prefix such as s.t is joined with a
// dot into the table, and repeats are reported each time.
TEST(ExprWalkers, ColumnQualifiersAsWritten) {
  struct Case {
    const char* expr;
    std::vector<QualifiedColumn> columns;
  };
  Case cases[] = {
      {"t.a + t.a", {{"t", "a"}, {"t", "a"}}},
      {"s.t.c", {{"s.t", "c"}}},
      {"\"T\".\"Amount\" > 0", {{"\"T\"", "\"Amount\""}}},
      {"coalesce(t.a, u.b)", {{"t", "a"}, {"u", "b"}}},
  };
  for (const auto& c : cases) {
    auto e = sql::parse_projection_expr(c.expr);
    ASSERT_TRUE(e) << c.expr;
    std::vector<QualifiedColumn> found;
    sql::visit_expr(*e, found);
    EXPECT_EQ(found, c.columns) << c.expr;
  }
}

TEST(ExprWalkers, AggregateSearchSeesEveryFormButSubqueriesAndWindowCalls) {
  // The DuckDb registry decides which call names count as aggregates.
  auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  for (const auto& entry : fixture())
    EXPECT_EQ(registry.expr_contains_aggregate(entry.build(qualified)), entry.aggregate) << entry.name;
}

TEST(ExprWalkers, UnqualifyReachesEveryFormButSubqueries) {
  for (const auto& entry : fixture()) {
    // Stripping "T" gives the same result as "t", so unquoted matching ignores case; an unrelated
    // table "v" leaves the tree unchanged.
    Expr got = sql::unqualify_table_refs(entry.build(qualified), "t");
    EXPECT_EQ(got, entry.build(bare)) << entry.name;
    EXPECT_EQ(sql::unqualify_table_refs(entry.build(qualified), "T"), entry.build(bare)) << entry.name;
    EXPECT_EQ(sql::unqualify_table_refs(entry.build(qualified), "v"), entry.build(qualified)) << entry.name;
  }
}

TEST(ExprWalkers, UnqualifyMatchesOnlyTheFirstPart) {
  struct Case {
    std::vector<Ident> parts;
    std::string table;
    Expr expected;
  };
  Case cases[] = {
      {{quoted_ident("T"), ident("a")}, "t", Ident{"a"}},
      {{ident("t"), quoted_ident("Amount")}, "t", quoted_ident("Amount")},
      {{ident("t"), ident("x"), ident("a")}, "t", Ident{"a"}},
      {{ident("x"), ident("t"), ident("a")}, "t", CompoundIdentifier{{ident("x"), ident("t"), ident("a")}}},
      {{ident("s"), ident("t"), ident("a")}, "s.t", CompoundIdentifier{{ident("s"), ident("t"), ident("a")}}},
      {{ident("tt"), ident("a")}, "t", CompoundIdentifier{{ident("tt"), ident("a")}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sql::unqualify_table_refs(CompoundIdentifier{c.parts}, c.table), c.expected) << c.table;
}

// The chain nests 200000 Or operators on the left, deep enough that a recursive walk would likely
// exhaust the stack. The sum sits at the top, so the aggregate search must reach it, and unqualify
// must strip every t.a, leaving no CompoundIdentifier.
TEST(ExprWalkers, LongOperatorChainsAreWalkedWithoutRecursion) {
  Expr chain = col("t", "a");
  for (int i = 0; i < 200000; ++i) chain = binary(std::move(chain), BinaryOperator::Or, col("t", "a"));
  chain = binary(std::move(chain), BinaryOperator::Or, call("sum", {col("t", "a")}));
  auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  EXPECT_TRUE(registry.expr_contains_aggregate(chain));
  Expr plain = sql::unqualify_table_refs(std::move(chain), "t");
  std::size_t compound = 0;
  sql::walk_exprs(plain, [&](const Expr& e) {
    compound += e.is<CompoundIdentifier>();
    return true;
  });
  EXPECT_EQ(compound, 0u);
}

// sumIf is an aggregate only in the ClickHouse registry. Quoting and case do not stop SUM from
// matching, and for a schema-qualified name the last part decides, so analytics."Sum" counts while
// analytics.my_agg does not.
TEST(ExprWalkers, AggregateCallNamesFollowTheRegistry) {
  auto click = AggregateRegistry::for_dialect(SqlDialect::ClickHouse);
  auto duck = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  Expr sum_if = call("sumIf", {col("t", "a"), Ident{"c"}});
  EXPECT_TRUE(click.expr_contains_aggregate(sum_if));
  EXPECT_FALSE(duck.expr_contains_aggregate(sum_if));

  Function quoted{.name = ObjectName{{quoted_ident("SUM")}}};
  EXPECT_TRUE(duck.is_aggregate_call(quoted));
  Function qualified_call{.name = ObjectName{{ident("analytics"), ident("my_agg")}}};
  EXPECT_FALSE(duck.is_aggregate_call(qualified_call));
  Function schema_sum{.name = ObjectName{{ident("analytics"), quoted_ident("Sum")}}};
  EXPECT_TRUE(duck.is_aggregate_call(schema_sum));
}

}  // namespace
}  // namespace lumaret
