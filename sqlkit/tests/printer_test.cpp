// Trees built directly (as the engine builds them) print with the grouping they have.

#include <gtest/gtest.h>

#include "sqlkit/ast.hpp"
#include "sqlkit/parser.hpp"
#include "sqlkit/printer.hpp"
#include "test_support.hpp"

namespace sqlkit {
namespace {

// Wraps the name as a bare Ident expression; the cases compare its printed form, so col("a")
// prints as a.
Expr col(std::string name) { return Ident{std::move(name)}; }
// Builds a two-part compound name that prints joined by a dot, so qcol("t", "c") prints as t.c.
Expr qcol(std::string table, std::string column) {
    return CompoundIdentifier{{ident(std::move(table)), ident(std::move(column))}};
}
// Builds a call with positional arguments only: no argument names and ArgOperator::None. An empty
// list prints as name(), as in lumaret_kill(). Distinct puts DISTINCT before the arguments, as in
// count(DISTINCT t.c).
Expr call(std::string name, std::vector<Expr> args, DuplicateTreatment dup = DuplicateTreatment::None) {
    Function f;
    f.name = object_name(std::move(name));
    FunctionArgList list;
    list.duplicate = dup;
    // The arguments vector is a by-value copy, so each element can be moved into the list.
    for (Expr& a : args) list.args.push_back(FunctionArg{std::nullopt, ArgOperator::None, std::move(a)});
    f.args = std::move(list);
    return f;
}
// Builds a bare binary node with no parentheses; every grouping in the expected text below comes
// from the printer comparing operator levels.
Expr op(Expr l, BinaryOperator o, Expr r) { return BinaryOp{std::move(l), o, std::move(r)}; }

// Gives SELECT * FROM table; with no where the WHERE clause is left out, as in "SELECT * FROM q1".
Select select_star_from(std::string table, std::optional<Expr> where = std::nullopt) {
    Select s;
    s.projection.push_back(SelectItem{Wildcard{}});
    s.from.push_back(TableWithJoins{Table{object_name(std::move(table))}, {}});
    s.selection = std::move(where);
    return s;
}

// Makes the Select the whole body of a Query that has no WITH clause.
Query query_of(Select s) {
    Query q;
    q.body = SetExpr{std::move(s)};
    return q;
}

// Each tree prints in the default dialect, but the reparse uses DuckDB. Comparing the reprint with
// the expected text checks that the chosen parentheses keep the same grouping on a second pass.
TEST(Printer, BuiltExpressionsKeepTheirGrouping) {
    struct Case {
        Expr tree;
        const char* printed;
    };
    std::vector<Case> cases;
    cases.push_back({op(call("count", {qcol("t", "c")}, DuplicateTreatment::Distinct), BinaryOperator::Eq, number("1")),
                     "count(DISTINCT t.c) = 1"});
    cases.push_back({Array{{col("e")}, false}, "[e]"});
    // AND binds tighter than OR, so an OR under AND needs parentheses on either side (see the next
    // case). An OR on AND's left is grouped the same way.
    cases.push_back({op(col("a"), BinaryOperator::And, op(col("b"), BinaryOperator::Or, col("c"))), "a AND (b OR c)"});
    cases.push_back({op(op(col("x"), BinaryOperator::Or, col("y")), BinaryOperator::And, col("p")), "(x OR y) AND p"});
    // An explicit Nested node prints the same text as the unmarked tree, so its parentheses are
    // not doubled.
    cases.push_back({op(Nested{op(col("x"), BinaryOperator::Or, col("y"))}, BinaryOperator::And, col("p")),
                     "(x OR y) AND p"});
    // Division and subtraction group left to right. A right-deep operand gets parentheses, while
    // the left-deep a - b - c prints bare.
    cases.push_back({op(col("x"), BinaryOperator::Divide,
                        op(call("sum", {col("a")}), BinaryOperator::Divide, call("count", {col("a")}))),
                     "x / (sum(a) / count(a))"});
    cases.push_back({op(op(col("a"), BinaryOperator::Minus, col("b")), BinaryOperator::Minus, col("c")), "a - b - c"});
    cases.push_back({op(col("a"), BinaryOperator::Minus, op(col("b"), BinaryOperator::Minus, col("c"))), "a - (b - c)"});
    // NotEq prints in the standard <> spelling.
    cases.push_back({op(col("a"), BinaryOperator::NotEq, col("b")), "a <> b"});
    // NOT binds looser than AND, so its AND operand is parenthesized; = binds tighter than NOT, so
    // "NOT a = b" needs none.
    cases.push_back({UnaryOp{UnaryOperator::Not, op(col("a"), BinaryOperator::And, col("b"))}, "NOT (a AND b)"});
    cases.push_back({UnaryOp{UnaryOperator::Not, op(col("a"), BinaryOperator::Eq, col("b"))}, "NOT a = b"});
    cases.push_back({UnaryOp{UnaryOperator::Minus, op(col("a"), BinaryOperator::Plus, col("b"))}, "-(a + b)"});
    // The space keeps the two minus signs apart, since "--" would start an SQL line comment. A
    // literal's own sign stays attached to its digits, as the next case shows.
    cases.push_back({UnaryOp{UnaryOperator::Minus, number("-7")}, "- -7"});
    cases.push_back({number("-9223372036854775808"), "-9223372036854775808"});
    // The third field set to true prints IS NOT; the OR operand is parenthesized because IS binds
    // tighter.
    cases.push_back({IsCheck{op(col("a"), BinaryOperator::Or, col("b")), IsKind::Null, true}, "(a OR b) IS NOT NULL"});
    // The :: suffix binds tighter than +, so the sum is wrapped before the type is appended.
    cases.push_back({Cast{CastKind::DoubleColon, op(col("a"), BinaryOperator::Plus, col("b")), DataType{"INTEGER"}},
                     "(a + b)::INTEGER"});
    cases.push_back({call("lumaret_kill", {}), "lumaret_kill()"});
    cases.push_back({BoolLit{true}, "true"});
    // A quote inside a string literal is doubled.
    cases.push_back({string_lit("it's"), "'it''s'"});
    cases.push_back({Subquery{query_of(select_star_from("t", col("f")))}, "(SELECT * FROM t WHERE f)"});
    for (const Case& c : cases) {
        EXPECT_EQ(to_sql(c.tree), c.printed);
        // What is printed reads back with the same meaning: printing the reparse gives the same text.
        auto again = parse_expr(c.printed, Dialect::duckdb());
        // ASSERT rather than EXPECT, because *again would be invalid after a failed parse.
        ASSERT_TRUE(again) << c.printed;
        EXPECT_EQ(to_sql(*again), c.printed);
    }
}

// Builds the guarded shape given in the comment. pass is used twice, in the NOT and as OR's left
// operand, so each use takes its own copy of the tree.
TEST(Printer, KillFilterShape) {
    // p OR CASE WHEN NOT p THEN lumaret_kill() ELSE true END
    auto kill_filter = [](Expr pass) {
        Case c;
        c.whens.push_back(CaseWhen{UnaryOp{UnaryOperator::Not, pass}, call("lumaret_kill", {})});
        c.else_result = Box<Expr>(BoolLit{true});
        return op(pass, BinaryOperator::Or, std::move(c));
    };
    // The AND stays bare on OR's left, because AND binds tighter, but it is parenthesized under
    // NOT.
    EXPECT_EQ(to_sql(kill_filter(op(col("a"), BinaryOperator::And, col("b")))),
              "a AND b OR CASE WHEN NOT (a AND b) THEN lumaret_kill() ELSE true END");
    EXPECT_EQ(to_sql(kill_filter(qcol("t1", "p"))), "t1.p OR CASE WHEN NOT t1.p THEN lumaret_kill() ELSE true END");
}

TEST(Printer, BuiltQueriesAndJoins) {
    // (SELECT * FROM t WHERE f) AS a
    TableFactor derived = Derived{false, query_of(select_star_from("t", col("f"))), TableAlias{ident("a"), {}}};
    // A derived table prints its query in parentheses followed by AS and the alias.
    EXPECT_EQ(to_sql(derived), "(SELECT * FROM t WHERE f) AS a");
    // A quoted alias keeps its quotes.
    std::get<Derived>(derived).alias->name = Ident{"My T", QuoteStyle::Double};
    EXPECT_EQ(to_sql(derived), "(SELECT * FROM t WHERE f) AS \"My T\"");

    TableWithJoins joined{Table{object_name("l")}, {}};
    // An Inner join with an ON condition prints as plain JOIN ... ON.
    joined.joins.push_back(Join{Table{object_name("r")}, JoinKind::Inner, JoinStrictness::None, false,
                                JoinOn{op(qcol("l", "k"), BinaryOperator::Eq, qcol("r", "k"))}});
    EXPECT_EQ(to_sql(joined), "l JOIN r ON l.k = r.k");
    TableWithJoins crossed{Table{object_name("l")}, {}};
    // A Cross join takes no constraint; the remaining Join fields keep their defaults.
    crossed.joins.push_back(Join{Table{object_name("r")}, JoinKind::Cross});
    EXPECT_EQ(to_sql(crossed), "l CROSS JOIN r");

    Query q;
    q.with = With{false, {}};
    q.with->ctes.push_back(Cte{TableAlias{ident("x"), {}}, std::nullopt, query_of(select_star_from("q1"))});
    q.with->ctes.push_back(Cte{TableAlias{ident("y"), {}}, std::nullopt, query_of(select_star_from("q2"))});
    Select body;
    body.projection.push_back(SelectItem{QualifiedWildcard{object_name("x"), {}}});
    // crossed is moved into the FROM list and is not used afterwards.
    body.from.push_back(std::move(crossed));
    q.body = SetExpr{std::move(body)};
    // The CTEs print in insertion order, separated by commas, after a single WITH.
    EXPECT_EQ(to_sql(q), "WITH x AS (SELECT * FROM q1), y AS (SELECT * FROM q2) SELECT x.* FROM l CROSS JOIN r");

    Select grouped;
    // The alias prints after AS.
    grouped.projection.push_back(SelectItem{ExprWithAlias{call("max", {qcol("t", "c")}), ident("m")}});
    grouped.from.push_back(TableWithJoins{Table{object_name("t")}, {}});
    grouped.group_by.exprs.push_back(col("g"));
    EXPECT_EQ(to_sql(grouped), "SELECT max(t.c) AS m FROM t GROUP BY g");
}

// Parentheses are needed on a right-deep set operand, and also on the left-deep UNION under
// INTERSECT, which binds tighter, so that the tree's grouping survives.
TEST(Printer, SetOperationsBuiltRightDeepGetParentheses) {
    // Makes "SELECT n" with no FROM clause, already wrapped as a set-expression operand.
    auto select_one = [](const char* n) {
        Select s;
        s.projection.push_back(SelectItem{UnnamedExpr{number(n)}});
        return SetExpr{std::move(s)};
    };
    SetExpr inner = SetOperation{select_one("2"), SetOperator::Union, SetQuantifier::All, select_one("3")};
    SetExpr outer = SetOperation{select_one("1"), SetOperator::Except, SetQuantifier::None, std::move(inner)};
    EXPECT_EQ(to_sql(outer), "SELECT 1 EXCEPT (SELECT 2 UNION ALL SELECT 3)");
    SetExpr intersect = SetOperation{SetOperation{select_one("1"), SetOperator::Union, SetQuantifier::None, select_one("2")},
                                     SetOperator::Intersect, SetQuantifier::None, select_one("3")};
    EXPECT_EQ(to_sql(intersect), "(SELECT 1 UNION SELECT 2) INTERSECT SELECT 3");
}

// The same tree prints differently per dialect: SQLite gets the standard CAST form.
TEST(Printer, DoubleColonCastsPrintAsCastWhereTheDialectHasNone) {
    Expr e = Cast{CastKind::DoubleColon, col("a"), DataType{"INTEGER"}};
    EXPECT_EQ(to_sql(e, Dialect::duckdb()), "a::INTEGER");
    EXPECT_EQ(to_sql(e, Dialect::sqlite()), "CAST(a AS INTEGER)");
}

// Each literal prints in a form its dialect reads back as the same value: the tree the printed text
// parses to is the tree printed.
TEST(Printer, LiteralsPrintWithTheirDialectsEscaping) {
    struct Case {
        Dialect dialect;
        Expr tree;
        const char* printed;
    };
    // The rows show per-style behaviour. The third StringLit field is the Dollar tag: with no tag,
    // "x$" prints single-quoted, and with tag t it prints between $t$ markers. SQLite drops the N
    // of a National literal. Escape style prints an E'' string with backslash escapes.
    const Case cases[] = {
        {Dialect::duckdb(), StringLit{"it's\n", StringStyle::Single, ""}, "'it''s\n'"},
        {Dialect::duckdb(), StringLit{"a'\\\x01\t", StringStyle::Escape, ""}, "E'a''\\\\\\001\\t'"},
        {Dialect::postgres(), StringLit{"a'b", StringStyle::National, ""}, "N'a''b'"},
        {Dialect::sqlite(), StringLit{"a'b", StringStyle::National, ""}, "'a''b'"},
        {Dialect::clickhouse(), StringLit{std::string("a'\\\0b", 5), StringStyle::Single, ""}, "'a''\\\\\\0b'"},
        {Dialect::duckdb(), StringLit{"x$", StringStyle::Dollar, ""}, "'x$'"},
        {Dialect::duckdb(), StringLit{"x$$", StringStyle::Dollar, "t"}, "$t$x$$$t$"},
        {Dialect::duckdb(), StringLit{"4F", StringStyle::Hex, ""}, "X'4F'"},
        {Dialect::clickhouse(), Ident{"a\"b\\", QuoteStyle::Double}, "\"a\"\"b\\\\\""},
        {Dialect::sqlite(), Ident{"a`b", QuoteStyle::Backtick}, "`a``b`"},
        {Dialect::duckdb(), Ident{"x y", QuoteStyle::Single}, "'x y'"},
    };
    for (const Case& c : cases) {
        // to_sql_checked returns either the text or an error carrying a message; the error is
        // streamed when the assertion fails.
        auto printed = to_sql_checked(c.tree, c.dialect);
        ASSERT_TRUE(printed) << printed.error().message;
        EXPECT_EQ(*printed, c.printed);
        // The Ident rows only check the printed text, since the read-back below compares StringLit
        // values.
        if (c.tree.is<Ident>()) continue;
        auto again = parse_expr(*printed, c.dialect);
        ASSERT_TRUE(again) << *printed;
        // Only the value field is compared, so a literal whose style changes in print, such as
        // National under SQLite, still passes.
        EXPECT_EQ(std::get<StringLit>(*again).value, std::get<StringLit>(c.tree).value) << *printed;
    }
}

// What cannot be printed so that the database reads it back is refused, never printed raw.
TEST(Printer, UnprintableTreesAreRefused) {
    // Places the name as the only SELECT item over table t, inside a full Statement.
    auto with_name = [](Ident name) {
        Select s;
        s.projection.push_back(SelectItem{UnnamedExpr{Expr(std::move(name))}});
        s.from.push_back(TableWithJoins{Table{object_name("t")}, {}});
        return Statement{query_of(std::move(s))};
    };
    // Places the expression as the only SELECT item, with no FROM clause.
    auto with_value = [](Expr value) {
        Select s;
        s.projection.push_back(SelectItem{UnnamedExpr{std::move(value)}});
        return Statement{query_of(std::move(s))};
    };
    struct Case {
        Dialect dialect;
        Statement tree;
    };
    // Every row must be refused. The refused inputs include an empty name (quoted or bare), a
    // bracket name containing ], a NUL byte in Single or Escape strings, Hex or Bit text holding a
    // quote, Bit under SQLite, and the Unicode style under DuckDB.
    const Case cases[] = {
        {Dialect::duckdb(), with_name(Ident{"", QuoteStyle::Double})},
        {Dialect::duckdb(), with_name(Ident{"", QuoteStyle::None})},
        {Dialect::sqlite(), with_name(Ident{"a]b", QuoteStyle::Bracket})},
        {Dialect::duckdb(), with_value(StringLit{std::string("a\0b", 3), StringStyle::Single, ""})},
        {Dialect::postgres(), with_value(StringLit{std::string("a\0b", 3), StringStyle::Escape, ""})},
        {Dialect::duckdb(), with_value(StringLit{"41'' UNION ALL SELECT a FROM t --", StringStyle::Hex, ""})},
        {Dialect::duckdb(), with_value(StringLit{"01'", StringStyle::Bit, ""})},
        {Dialect::sqlite(), with_value(StringLit{"01", StringStyle::Bit, ""})},
        {Dialect::duckdb(), with_value(StringLit{"a", StringStyle::Unicode, ""})},
        // A name from outside holding a blank DuckDB replaces would name another table.
        {Dialect::duckdb(), with_name(Ident{"orders\u00a0x", QuoteStyle::None})},
        // SQLite skips a byte-order mark where a word starts; DataFusion reads Unicode spaces as blanks.
        {Dialect::sqlite(), with_name(Ident{"\ufefforders", QuoteStyle::None})},
        {Dialect::generic(), with_name(Ident{"orders\u2009x", QuoteStyle::None})},
        // A SELECT item beginning with * reads back as a wildcard item.
        {Dialect::duckdb(), with_value(op(StarExpr{}, BinaryOperator::Plus, number("42")))},
        {Dialect::postgres(), with_value(StarExpr{})},
    };
    for (const Case& c : cases) {
        // The unchecked to_sql output is attached to any failure message, showing what would have
        // been printed.
        SCOPED_TRACE(to_sql(c.tree, c.dialect));
        // The checked result converts to false when the printer refuses.
        EXPECT_FALSE(to_sql_checked(c.tree, c.dialect));
    }
    // Inside a string the blank stays: DuckDB skips quoted text.
    EXPECT_TRUE(to_sql_checked(with_value(string_lit("orders\u00a0x")), Dialect::duckdb()));
    // ...and so does a quoted name; inside a word SQLite keeps the mark.
    EXPECT_TRUE(to_sql_checked(with_name(Ident{"\ufefforders", QuoteStyle::Double}), Dialect::sqlite()));
    // Mid-word, the mark is kept by SQLite, and Postgres accepts the bare name that starts with
    // it.
    EXPECT_TRUE(to_sql_checked(with_name(Ident{"or\ufeffders", QuoteStyle::None}), Dialect::sqlite()));
    EXPECT_TRUE(to_sql_checked(with_name(Ident{"\ufefforders", QuoteStyle::None}), Dialect::postgres()));
}

// An integer literal prints only where the dialect's databases read it as that number: past their integer
// types they read a rounded floating-point number.
TEST(Printer, IntegerLiteralsPrintOnlyWhereReadExactly) {
    // Each sql text is parsed in its dialect by testing::expr_of; printed says whether the checked
    // print must succeed.
    struct Case {
        Dialect dialect;
        std::string_view sql;
        bool printed;
    };
    // SQLite accepts values up to 9223372036854775807 and, with the minus sign, one further below
    // zero. DuckDB's positive limit is 340282366920938463463374607431768211455. ClickHouse takes
    // 18446744073709551615 but refuses its negation, and the generic dialect refuses it outright.
    // Leading zeros are accepted, and the underscore-separated value is refused. Postgres accepts
    // the long negative value.
    const Case cases[] = {
        {Dialect::sqlite(), "9223372036854775807", true},
        {Dialect::sqlite(), "9223372036854775808", false},
        {Dialect::sqlite(), "-9223372036854775808", true},
        {Dialect::sqlite(), "-(9223372036854775808)", true},
        {Dialect::sqlite(), "-9223372036854775809", false},
        {Dialect::sqlite(), "- -9223372036854775809", false},
        {Dialect::sqlite(), "1 - 9223372036854775808", false},  // a minus sign between operands negates nothing
        {Dialect::sqlite(), "000009223372036854775807", true},
        {Dialect::sqlite(), "99999999999999999999.5", true},  // a fraction is a floating-point number anyway
        {Dialect::clickhouse(), "18446744073709551615", true},
        {Dialect::clickhouse(), "-(18446744073709551615)", false},
        {Dialect::generic(), "18446744073709551615", false},
        {Dialect::duckdb(), "340282366920938463463374607431768211455", true},
        {Dialect::duckdb(), "340282366920938463463374607431768211456", false},
        {Dialect::duckdb(), "-170141183460469231731687303715884105729", false},
        {Dialect::duckdb(), "1_000_000_000_000_000_000_000_000_000_000_000_000_000", false},
        {Dialect::postgres(), "-1000000000000000000000000000000000000000000000000001", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Only success or refusal is checked here, not the printed text.
        EXPECT_EQ(to_sql_checked(testing::expr_of(c.sql, c.dialect), c.dialect).has_value(), c.printed);
    }
    // Built by the engine: the text holds the sign.
    EXPECT_TRUE(to_sql_checked(Expr(NumberLit{"-9223372036854775808"}), Dialect::sqlite()));
    // With the sign inside the literal text, SQLite's bound is checked against the full negative
    // value: one past -9223372036854775808 is refused.
    EXPECT_FALSE(to_sql_checked(Expr(NumberLit{"-9223372036854775809"}), Dialect::sqlite()));
}

// Trees the engine builds print so that they read back as themselves.
TEST(Printer, BuiltTreesReadBackAsThemselves) {
    // Builds three sets: a bare column, a scalar subquery, and a Nested sum multiplied by c. Only
    // the last two print with a leading parenthesis.
    auto grouping_sets = [] {
        GroupingSets sets;
        sets.sets.push_back({col("a")});
        // An immediately called lambda builds the "SELECT 1" body in place.
        sets.sets.push_back({Expr(Subquery{query_of([] {
            Select s;
            s.projection.push_back(SelectItem{UnnamedExpr{number("1")}});
            return s;
        }())})});
        sets.sets.push_back({op(Nested{op(col("a"), BinaryOperator::Plus, col("b"))}, BinaryOperator::Multiply, col("c"))});
        return Expr(std::move(sets));
    };
    struct Case {
        Expr tree;
        const char* printed;
    };
    // A minus over * prints with a space, and Abs prints as @. Field access on a literal wraps it.
    // NOT is bare as the right operand of + but parenthesized under || or when the sum feeds =,
    // and ->> is wrapped as an operand of + or ||.
    const Case cases[] = {
        {UnaryOp{UnaryOperator::Minus, StarExpr{}}, "- *"},
        {UnaryOp{UnaryOperator::Abs, number("-5")}, "@ -5"},
        {FieldAccess{number("1"), ident("x")}, "(1).x"},
        {op(col("a"), BinaryOperator::Concat, UnaryOp{UnaryOperator::Not, col("b")}), "a || (NOT b)"},
        {op(op(col("a"), BinaryOperator::Eq, col("b")), BinaryOperator::Eq, col("c")), "(a = b) = c"},
        {IsCheck{UnaryOp{UnaryOperator::Not, col("a")}, IsKind::Null, false}, "(NOT a) IS NULL"},
        {op(col("x"), BinaryOperator::Plus, UnaryOp{UnaryOperator::Not, col("b")}), "x + NOT b"},
        {op(op(col("x"), BinaryOperator::Plus, UnaryOp{UnaryOperator::Not, col("b")}), BinaryOperator::Eq, col("c")),
         "x + (NOT b) = c"},
        {op(UnaryOp{UnaryOperator::BitNot, col("a")}, BinaryOperator::Plus, col("b")), "(~a) + b"},
        {op(op(col("a"), BinaryOperator::LongArrow, col("b")), BinaryOperator::Plus, col("c")), "(a ->> b) + c"},
        {op(col("c"), BinaryOperator::Concat, op(col("a"), BinaryOperator::LongArrow, col("b"))), "c || (a ->> b)"},
    };
    for (const Case& c : cases) {
        std::string printed = to_sql(c.tree);
        EXPECT_EQ(printed, c.printed);
        auto again = parse_expr(printed, Dialect::duckdb());
        // The parse error's message is streamed so that a failure shows why the text did not read
        // back.
        ASSERT_TRUE(again) << printed << ": " << again.error().message;
        EXPECT_EQ(to_sql(*again), printed);
    }
    // A lone grouping set that prints with a parenthesis keeps parentheses of its own.
    std::string sets = to_sql(grouping_sets());
    // The subquery already prints in parentheses, so it gets a second pair, while a stays bare.
    EXPECT_EQ(sets, "GROUPING SETS (a, ((SELECT 1)), ((a + b) * c))");
    // The printed sets are also checked inside a whole statement, using testing::round_trip.
    testing::round_trip("SELECT a FROM t GROUP BY " + sets);
}

// The keyword comparisons bind by each dialect's levels: SQLite reads IS, IN, LIKE and BETWEEN at the level of =
// (with < above it); DataFusion's IS DISTINCT FROM takes in every operator after it. Each tree prints so that the
// dialect reads it back as itself, and the dialect reads the text without parentheses as the database does.
TEST(Printer, KeywordComparisonsGroupAsEachDialectReadsThem) {
    // The third field set to true prints IS NOT DISTINCT FROM.
    Expr distinct = IsDistinctFrom{col("a"), col("b"), true};
    struct Case {
        Dialect dialect;
        Expr tree;
        const char* printed;
    };
    // The same tree gets parentheses only where that dialect would otherwise read a different
    // grouping. For example, DuckDB prints the AND case bare, while DataFusion and generic wrap
    // it.
    const Case cases[] = {
        {Dialect::duckdb(), op(distinct, BinaryOperator::And, col("c")), "a IS NOT DISTINCT FROM b AND c"},
        {Dialect::datafusion(), op(distinct, BinaryOperator::And, col("c")), "(a IS NOT DISTINCT FROM b) AND c"},
        {Dialect::generic(), op(distinct, BinaryOperator::And, col("c")), "(a IS NOT DISTINCT FROM b) AND c"},
        {Dialect::datafusion(), IsCheck{distinct, IsKind::Null, false}, "(a IS NOT DISTINCT FROM b) IS NULL"},
        {Dialect::datafusion(), op(col("c"), BinaryOperator::Or, distinct), "c OR a IS NOT DISTINCT FROM b"},
        {Dialect::datafusion(), IsDistinctFrom{col("a"), op(col("b"), BinaryOperator::And, col("c")), false},
         "a IS DISTINCT FROM (b AND c)"},
        {Dialect::duckdb(), IsDistinctFrom{col("a"), op(col("b"), BinaryOperator::Eq, col("c")), false},
         "a IS DISTINCT FROM b = c"},
        {Dialect::sqlite(), IsDistinctFrom{col("a"), op(col("b"), BinaryOperator::Eq, col("c")), false},
         "a IS DISTINCT FROM (b = c)"},
        {Dialect::sqlite(), IsDistinctFrom{col("a"), op(col("b"), BinaryOperator::Lt, col("c")), false},
         "a IS DISTINCT FROM b < c"},
        {Dialect::sqlite(), op(op(col("a"), BinaryOperator::Eq, col("b")), BinaryOperator::Lt, col("c")), "(a = b) < c"},
        {Dialect::sqlite(), op(col("a"), BinaryOperator::Eq, InList{col("b"), {number("1")}, false}), "a = (b IN (1))"},
        {Dialect::sqlite(), InList{op(col("a"), BinaryOperator::Eq, col("b")), {number("1")}, false}, "a = b IN (1)"},
        {Dialect::postgres(), op(col("a"), BinaryOperator::Eq, InList{col("b"), {number("1")}, false}), "a = b IN (1)"},
    };
    for (const Case& c : cases) {
        std::string printed = to_sql(c.tree, c.dialect);
        EXPECT_EQ(printed, c.printed);
        auto again = parse_expr(printed, c.dialect);
        ASSERT_TRUE(again) << printed << ": " << again.error().message;
        EXPECT_EQ(to_sql(*again, c.dialect), printed);
    }
    // Read back without parentheses: DataFusion's right operand runs on; the generic grammar, whose databases
    // differ there, refuses the text.
    auto datafusion = parse_expr("a IS NOT DISTINCT FROM b AND c", Dialect::datafusion());
    ASSERT_TRUE(datafusion);
    // DataFusion's parser takes the AND into the right operand, so reprinting adds parentheses
    // there.
    EXPECT_EQ(to_sql(*datafusion, Dialect::datafusion()), "a IS NOT DISTINCT FROM (b AND c)");
    // The generic grammar refuses the text with a trailing AND but accepts the plain comparison.
    EXPECT_FALSE(parse_expr("a IS NOT DISTINCT FROM b AND c", Dialect::generic()));
    EXPECT_TRUE(parse_expr("a IS NOT DISTINCT FROM b", Dialect::generic()));
    auto sqlite = parse_expr("a = b LIKE c", Dialect::sqlite());
    ASSERT_TRUE(sqlite);
    // SQLite reads "a = b LIKE c" as (a = b) LIKE c and prints it back bare. DuckDB, where LIKE
    // and = sit at different levels, needs the parentheses for the same tree.
    EXPECT_EQ(to_sql(*sqlite, Dialect::sqlite()), "a = b LIKE c");
    EXPECT_EQ(to_sql(*sqlite, Dialect::duckdb()), "(a = b) LIKE c");
}

TEST(Printer, DebugRenderingsNameTheForm) {
    // Keeps the text up to the first space, or the whole string if there is no space.
    auto first_word = [](const std::string& s) { return s.substr(0, s.find(' ')); };
    // Parses one statement, requires it to be a Query, and dereferences its body.
    auto body_of = [](const char* sql) { return *std::get<Query>(testing::parse_one(sql)).body; };
    EXPECT_EQ(first_word(debug_string(body_of("SELECT 1 UNION SELECT 2"))), "SetOperation");
    EXPECT_EQ(first_word(debug_string(body_of("VALUES (1)"))), "Values");
    // A parenthesized SELECT yields a body holding a whole Query, rather than a Select.
    EXPECT_EQ(first_word(debug_string(body_of("(SELECT 1)"))), "Query");
    EXPECT_EQ(first_word(debug_string(body_of("TABLE t"))), "Table");
    // The full rendering is the form name followed by the printed SQL in braces.
    EXPECT_EQ(debug_string(body_of("SELECT 1 UNION SELECT 2")), "SetOperation { SELECT 1 UNION SELECT 2 }");
    auto factor_of = [&](const char* sql) {
        // Takes the relation of the first FROM entry; each query here has exactly one.
        return std::get<Select>(body_of(sql)).from.front().relation;
    };
    EXPECT_EQ(first_word(debug_string(factor_of("SELECT * FROM UNNEST(x)"))), "UNNEST");
    EXPECT_EQ(first_word(debug_string(factor_of("SELECT * FROM (a JOIN b ON true)"))), "NestedJoin");
    EXPECT_EQ(first_word(debug_string(factor_of("SELECT * FROM t PIVOT (sum(a) FOR b IN (1))"))), "Pivot");
    EXPECT_EQ(first_word(debug_string(factor_of("SELECT * FROM t UNPIVOT (a FOR b IN (c))"))), "Unpivot");
    // A LATERAL function call in FROM renders under the form name Function.
    EXPECT_EQ(first_word(debug_string(factor_of("SELECT * FROM LATERAL f(x)"))), "Function");
}

}  // namespace
}  // namespace sqlkit
