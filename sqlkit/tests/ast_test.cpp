/*
 * Checks the value semantics of the syntax tree: copies are deep, == compares structure, quote
 * style included, and the optional parts held behind pointers act like std::optional. Long
 * left-deep and right-deep operator chains, alone and nested inside other nodes, must copy,
 * compare and be destroyed without failing. The last test checks the kind word given for a few
 * statements.
 */
#include <gtest/gtest.h>

#include "sqlkit/ast.hpp"

namespace sqlkit {
namespace {

// Builds a left-deep AND chain with links operators and links + 1 identifiers; links = 2 gives (a
// AND a) AND a, because the chain built so far always becomes the new left operand.
Expr and_chain(std::size_t links) {
    Expr chain = Ident{"a"};
    for (std::size_t i = 0; i < links; ++i) {
        chain = BinaryOp{std::move(chain), BinaryOperator::And, Ident{"a"}};
    }
    return chain;
}

TEST(Ast, CopyIsDeepAndEqualityIsStructural) {
    Expr e = BinaryOp{Ident{"a"}, BinaryOperator::Eq, NumberLit{"1"}};
    Expr copy = e;
    EXPECT_EQ(copy, e);
    // Only the copy's right operand is replaced, so the original still holding "1" below shows the
    // copy owns its own nodes.
    std::get<BinaryOp>(copy).right = NumberLit{"2"};
    EXPECT_NE(copy, e);
    EXPECT_EQ(std::get<NumberLit>(*std::get<BinaryOp>(e).right).text, "1");
}

TEST(Ast, QuoteStyleTakesPartInEquality) {
    EXPECT_NE(Expr(Ident{"a", QuoteStyle::Double}), Expr(Ident{"a"}));
    EXPECT_EQ(Expr(Ident{"a", QuoteStyle::Double}), Expr(quoted_ident("a")));
}

TEST(Ast, LongOperatorChainsCopyCompareAndDestroyWithoutRecursion) {
    Expr chain = and_chain(200000);
    Expr copy = chain;
    EXPECT_EQ(copy, chain);
    // A difference at the bottom of the chain is found.
    BinaryOp* node = copy.get_if<BinaryOp>();
    // Walks the left spine down to the deepest BinaryOp, whose left is the first Ident; changing
    // it puts the only difference 200000 levels down, so == has to compare the whole depth to see
    // it.
    while (node->left->is<BinaryOp>()) {
        node = node->left->get_if<BinaryOp>();
    }
    node->left = Ident{"b"};
    EXPECT_NE(copy, chain);
    // Right-deep chains too.
    Expr right = Ident{"z"};
    for (int i = 0; i < 200000; ++i) {
        // Each new node takes the chain so far as its right operand, giving a OR (a OR (... OR
        // z)).
        right = BinaryOp{Ident{"a"}, BinaryOperator::Or, std::move(right)};
    }
    Expr right_copy = right;
    EXPECT_EQ(right_copy, right);
}

TEST(Ast, ChainsInsideOtherNodes) {
    Expr nested = Nested{and_chain(100000)};
    Select select;
    // The chain sits under a Nested inside a Select inside a Query, so copy and == must reach it
    // through several node kinds.
    select.selection = nested;
    Query q{.body = SetExpr{select}};
    Query copy = q;
    EXPECT_EQ(copy, q);
}

// The optional parts kept behind a pointer (a call's arguments, FILTER and OVER; rare clauses) keep
// the value semantics of std::optional: absent by default, deep copies, structural equality.
TEST(Ast, OptionalPartsBehindPointersAreValues) {
    Function call{.name = object_name("sum"), .args = FunctionArgList{.args = {FunctionArg{.value = Expr(Ident{"x"})}}}};
    EXPECT_FALSE(call.filter.has_value());
    EXPECT_FALSE(call.over);
    EXPECT_EQ(call.parameters, std::nullopt);
    call.filter = Box<Expr>(Ident{"ok"});
    call.over = WindowType(WindowSpec{});
    Function copy = call;
    EXPECT_EQ(copy, call);
    **copy.filter = Ident{"other"};
    copy.args->args.clear();
    EXPECT_NE(copy, call);
    EXPECT_EQ(std::get<Ident>(**call.filter).value, "ok");
    EXPECT_EQ(call.args->args.size(), 1u);
    copy = call;
    EXPECT_EQ(copy, call);
    copy.filter.reset();
    copy.over = std::nullopt;
    EXPECT_FALSE(copy.filter);
    EXPECT_FALSE(copy.over.has_value());
    EXPECT_NE(copy, call);
    Function moved = std::move(copy);
    EXPECT_TRUE(moved.args.has_value());

    Query q;
    EXPECT_FALSE(q.offset);
    q.offset = Offset{number("5")};
    Query other = q;
    other.offset->value = number("6");
    EXPECT_EQ(std::get<NumberLit>(q.offset->value).text, "5");
    other.offset = *q.offset;
    EXPECT_EQ(other, q);
    EXPECT_THROW((void)Query{}.fetch.value(), std::bad_optional_access);
}

TEST(Ast, StatementKindWords) {
    EXPECT_EQ(kind_word(statement_kind(Statement{Query{}})), "query");
    EXPECT_EQ(kind_word(statement_kind(Statement{OtherStatement{.kind = StatementKind::CreateTable}})),
              "create_table");
    EXPECT_EQ(kind_word(StatementKind::Drop), "drop");
}

}  // namespace
}  // namespace sqlkit
