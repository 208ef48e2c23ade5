#include "sqlkit/precedence.hpp"

namespace sqlkit {

Precedence precedence(BinaryOperator op, const Dialect& dialect) {
    switch (op) {
        case BinaryOperator::Or: return Precedence::Or;
        case BinaryOperator::Xor: return Precedence::Xor;
        case BinaryOperator::And: return Precedence::And;
        case BinaryOperator::Eq:
        case BinaryOperator::NotEq:
        case BinaryOperator::Lt:
        case BinaryOperator::LtEq:
        case BinaryOperator::Gt:
        case BinaryOperator::GtEq: return Precedence::Comparison;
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
            return dialect.concat_binds_tightest ? Precedence::TightConcat : Precedence::Other;
        case BinaryOperator::Concat:
        case BinaryOperator::LongArrow:
            return dialect.concat_binds_tightest ? Precedence::TightConcat : Precedence::Other;
        default: return Precedence::Other;
    }
}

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

struct PrecedenceVisitor {
    const Dialect& dialect;
    Precedence operator()(const BinaryOp& e) const { return precedence(e.op, dialect); }
    Precedence operator()(const UnaryOp& e) const { return precedence(e.op, dialect); }
    Precedence operator()(const NumberLit& e) const {
        // A negative literal made by the engine reads back as a negation.
        return (!e.text.empty() && e.text[0] == '-') ? Precedence::Unary : Precedence::Atom;
    }
    Precedence operator()(const IsCheck&) const { return Precedence::Is; }
    Precedence operator()(const IsDistinctFrom&) const { return Precedence::Is; }
    Precedence operator()(const Like&) const { return Precedence::Like; }
    Precedence operator()(const InList&) const { return Precedence::Like; }
    Precedence operator()(const InSubquery&) const { return Precedence::Like; }
    Precedence operator()(const Between&) const { return Precedence::Like; }
    Precedence operator()(const AnyAll&) const { return Precedence::Comparison; }
    Precedence operator()(const Cast& e) const {
        return e.kind == CastKind::DoubleColon ? Precedence::Postfix : Precedence::Atom;
    }
    Precedence operator()(const Collate&) const { return Precedence::Collate; }
    Precedence operator()(const AtTimeZone&) const { return Precedence::AtTimeZone; }
    Precedence operator()(const Subscript&) const { return Precedence::Postfix; }
    Precedence operator()(const FieldAccess&) const { return Precedence::Postfix; }
    Precedence operator()(const MethodCall&) const { return Precedence::Postfix; }
    Precedence operator()(const Lambda&) const { return Precedence::Lambda; }
    Precedence operator()(const Exists& e) const { return e.negated ? Precedence::Not : Precedence::Atom; }
    template <class T>
    Precedence operator()(const T&) const {
        return Precedence::Atom;
    }
};

}  // namespace

Precedence precedence(const Expr& expr, const Dialect& dialect) {
    return std::visit(PrecedenceVisitor{dialect}, static_cast<const ExprVariant&>(expr));
}

Form form(const Expr& expr) {
    if (const auto* exists = expr.get_if<Exists>()) return exists->negated ? Form::Prefix : Form::Atom;
    if (const auto* number = expr.get_if<NumberLit>()) {
        // A negative literal made by the engine reads back as a negation.
        return !number->text.empty() && number->text[0] == '-' ? Form::Prefix : Form::Atom;
    }
    if (const auto* lambda = expr.get_if<Lambda>()) {
        return lambda->syntax == LambdaSyntax::Keyword ? Form::Prefix : Form::Infix;
    }
    if (const auto* cast = expr.get_if<Cast>()) return cast->kind == CastKind::DoubleColon ? Form::Postfix : Form::Atom;
    if (expr.is<UnaryOp>()) return Form::Prefix;
    if (expr.is<IsCheck>() || expr.is<InList>() || expr.is<InSubquery>() || expr.is<AnyAll>() ||
        expr.is<Subscript>() || expr.is<FieldAccess>() || expr.is<MethodCall>() || expr.is<Collate>()) {
        return Form::Postfix;
    }
    if (expr.is<BinaryOp>() || expr.is<IsDistinctFrom>() || expr.is<Like>() || expr.is<Between>() ||
        expr.is<AtTimeZone>()) {
        return Form::Infix;
    }
    return Form::Atom;
}

bool non_associative(Precedence level, const Dialect& dialect) {
    return dialect.operator_runs &&
           (level == Precedence::Comparison || level == Precedence::Like || level == Precedence::Is);
}

bool needs_parentheses(const Expr& expr, Precedence left, Precedence right, const Dialect& dialect) {
    Precedence level = precedence(expr, dialect);
    switch (form(expr)) {
        case Form::Atom: return false;
        case Form::Prefix: {
            // The operand takes in every operator after it that binds tighter than the prefix; a LAMBDA
            // body takes in every one.
            if (expr.is<Lambda>()) level = Precedence::Lowest;
            // DuckDB reads a symbolic operator before NOT as a postfix operator.
            bool leading_not = level == Precedence::Not;
            if (leading_not && left == Precedence::Other && dialect.postfix_operators) return true;
            return right > level;
        }
        case Form::Postfix: return level <= left;
        case Form::Infix: {
            Binding sides{level, level};
            if (const auto* op = expr.get_if<BinaryOp>()) sides = binding(op->op, dialect);
            return sides.left <= left || right > sides.right || (right == level && non_associative(level, dialect));
        }
    }
    return false;
}

}  // namespace sqlkit
