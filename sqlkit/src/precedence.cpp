/*
 * Maps operators and expression nodes to binding levels for a dialect, and decides from those
 * levels when a subexpression must be parenthesized. Dialect flags move individual operators
 * between levels. Every node is reduced, in one visit, to a Shape: its form (atom, prefix,
 * postfix, infix) and its level. needs_parentheses combines that shape with the levels of the
 * operators on either side, so nodes built outside the parser print in a form that reads back as
 * the same tree.
 */
#include "sqlkit/precedence.hpp"

namespace sqlkit {

Precedence precedence(BinaryOperator op, const Dialect& dialect) {
    switch (op) {
        case BinaryOperator::Or: return Precedence::Or;
        case BinaryOperator::Xor: return Precedence::Xor;
        case BinaryOperator::And: return Precedence::And;
        case BinaryOperator::Eq:
        case BinaryOperator::NotEq: return Precedence::Comparison;
        case BinaryOperator::Lt:
        case BinaryOperator::LtEq:
        case BinaryOperator::Gt:
        case BinaryOperator::GtEq:
            // With this dialect flag set, the ordering comparisons take the Ordering level instead
            // of the Comparison level that = and <> share.
            return dialect.keyword_comparisons_bind_as_equality ? Precedence::Ordering : Precedence::Comparison;
        case BinaryOperator::Spaceship:
            // A generic operator where operators are read as PostgreSQL does.
            return dialect.operator_runs ? Precedence::Other : Precedence::Comparison;
        case BinaryOperator::Plus:
        case BinaryOperator::Minus: return Precedence::AddSub;
        case BinaryOperator::Multiply:
        case BinaryOperator::Divide:
        case BinaryOperator::Modulo:
        case BinaryOperator::IntDivide: return Precedence::MulDiv;
        case BinaryOperator::Power: return Precedence::Power;
        case BinaryOperator::Arrow:
            // DuckDB's -> (lambdas, JSON) binds below OR.
            if (dialect.kind == DialectKind::DuckDb) return Precedence::Lambda;
            // Outside DuckDB, -> shares the level of || and ->>, which the dialect may raise to
            // TightConcat.
            return dialect.concat_binds_tightest ? Precedence::TightConcat : Precedence::Other;
        case BinaryOperator::Concat:
        case BinaryOperator::LongArrow:
            return dialect.concat_binds_tightest ? Precedence::TightConcat : Precedence::Other;
        default: return Precedence::Other;
    }
}

// IS checks drop to the Comparison level where the dialect sets this flag; otherwise they keep
// their own Is level.
Precedence is_level(const Dialect& dialect) {
    return dialect.keyword_comparisons_bind_as_equality ? Precedence::Comparison : Precedence::Is;
}

// LIKE, IN and BETWEEN follow the same flag as IS, falling to Comparison or keeping Like.
Precedence like_level(const Dialect& dialect) {
    return dialect.keyword_comparisons_bind_as_equality ? Precedence::Comparison : Precedence::Like;
}

// Gives the level on each side of an operator; only DuckDB's ->> has two different sides (Lambda
// on the left, Other on the right), and every other operator uses its single precedence for both.
Binding binding(BinaryOperator op, const Dialect& dialect) {
    if (op == BinaryOperator::LongArrow && dialect.kind == DialectKind::DuckDb) {
        return Binding{Precedence::Lambda, Precedence::Other};
    }
    Precedence p = precedence(op, dialect);
    return Binding{p, p};
}

Precedence precedence(UnaryOperator op, const Dialect& dialect) {
    switch (op) {
        case UnaryOperator::Not: return Precedence::Not;
        case UnaryOperator::BitNot:
        case UnaryOperator::SquareRoot:
        case UnaryOperator::CubeRoot:
        case UnaryOperator::Abs:
            // PostgreSQL and DuckDB read these as generic prefix operators: ~ a + b is ~(a + b).
            return dialect.operator_runs ? Precedence::Other : Precedence::Unary;
        default: return Precedence::Unary;
    }
}

namespace {

// The form and the level of an expression's top node, in one visit.
struct Shape {
    Form form = Form::Atom;
    Precedence level = Precedence::Atom;
};

struct ShapeVisitor {
    const Dialect& dialect;
    Shape operator()(const BinaryOp& e) const { return {Form::Infix, precedence(e.op, dialect)}; }
    Shape operator()(const UnaryOp& e) const { return {Form::Prefix, precedence(e.op, dialect)}; }
    // A number whose text starts with '-' is shaped as a Unary prefix so a tighter neighbour gets
    // parentheses; empty text falls through to an atom.
    Shape operator()(const NumberLit& e) const {
        // A negative literal made by the engine reads back as a negation.
        if (!e.text.empty() && e.text[0] == '-') return {Form::Prefix, Precedence::Unary};
        return {};
    }
    Shape operator()(const IsCheck&) const { return {Form::Postfix, is_level(dialect)}; }
    Shape operator()(const IsDistinctFrom&) const { return {Form::Infix, is_level(dialect)}; }
    Shape operator()(const Like&) const { return {Form::Infix, like_level(dialect)}; }
    Shape operator()(const InList&) const { return {Form::Postfix, like_level(dialect)}; }
    Shape operator()(const InSubquery&) const { return {Form::Postfix, like_level(dialect)}; }
    Shape operator()(const Between&) const { return {Form::Infix, like_level(dialect)}; }
    Shape operator()(const AnyAll&) const { return {Form::Postfix, Precedence::Comparison}; }
    Shape operator()(const Cast& e) const {
        // Only the :: cast is postfix; the other cast kinds print as a call and are atoms.
        if (e.kind == CastKind::DoubleColon) return {Form::Postfix, Precedence::Postfix};
        return {};
    }
    Shape operator()(const Collate&) const { return {Form::Postfix, Precedence::Collate}; }
    Shape operator()(const AtTimeZone&) const { return {Form::Infix, Precedence::AtTimeZone}; }
    Shape operator()(const Subscript&) const { return {Form::Postfix, Precedence::Postfix}; }
    Shape operator()(const FieldAccess&) const { return {Form::Postfix, Precedence::Postfix}; }
    Shape operator()(const MethodCall&) const { return {Form::Postfix, Precedence::Postfix}; }
    Shape operator()(const Lambda& e) const {
        // LAMBDA x: body takes in every operator after it.
        if (e.syntax == LambdaSyntax::Keyword) return {Form::Prefix, Precedence::Lowest};
        return {Form::Infix, Precedence::Lambda};
    }
    Shape operator()(const Exists& e) const {
        if (e.negated) return {Form::Prefix, Precedence::Not};
        return {};
    }
    // Any node type without an overload above is an atom and never needs parentheses.
    template <class T>
    Shape operator()(const T&) const {
        return {};
    }
};

Shape shape(const Expr& expr, const Dialect& dialect) {
    return std::visit(ShapeVisitor{dialect}, static_cast<const ExprVariant&>(expr));
}

}  // namespace

Precedence precedence(const Expr& expr, const Dialect& dialect) {
    Shape s = shape(expr, dialect);
    // A keyword lambda is an expression of the lambda level.
    return s.form == Form::Prefix && s.level == Precedence::Lowest ? Precedence::Lambda : s.level;
}

// The visitor picks each form without looking at the dialect, so any fixed dialect gives the same
// answer.
Form form(const Expr& expr) { return shape(expr, Dialect::duckdb()).form; }

// `left` and `right` are the levels of the operators just before and after the expression; a
// larger Precedence binds tighter.
bool needs_parentheses(const Expr& expr, Precedence left, Precedence right, const Dialect& dialect) {
    Shape s = shape(expr, dialect);
    switch (s.form) {
        case Form::Atom: return false;
        case Form::Prefix:
            // The operand takes in every operator after it that binds tighter than the prefix. DuckDB reads
            // a symbolic operator before NOT as a postfix operator.
            if (s.level == Precedence::Not && left == Precedence::Other && dialect.postfix_operators) return true;
            // Example: ~ as a Unary prefix followed by * (MulDiv): parentheses are needed only if
            // MulDiv is above Unary.
            return right > s.level;
        // An operator on the left that binds at least as tightly would take the operand before the
        // postfix applies.
        case Form::Postfix: return s.level <= left;
        case Form::Infix: {
            Binding sides{s.level, s.level};
            if (const auto* op = expr.get_if<BinaryOp>()) sides = binding(op->op, dialect);
            // Where IS DISTINCT FROM may take in every operator after it, one that follows needs the form
            // closed.
            if (expr.is<IsDistinctFrom>() && dialect.distinct_from_takes_rest != LexRule::No)
                sides.right = Precedence::Lowest;
            // Example: a - b (AddSub) as the right operand of another minus has left = AddSub, and
            // AddSub <= AddSub gives x - (a - b); as a left operand followed by + it needs none
            // unless the level is non-associative.
            return sides.left <= left || right > sides.right ||
                   (right == s.level && non_associative(s.level, dialect));
        }
    }
    // Reached only for a Form value outside the listed cases.
    return false;
}

}  // namespace sqlkit
