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
        case BinaryOperator::GtEq:
        case BinaryOperator::Spaceship: return Precedence::Comparison;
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

}  // namespace sqlkit
