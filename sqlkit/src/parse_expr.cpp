// Expressions: precedence climbing over the shared table, prefix forms, calls, CASE, casts, literals.

#include <fmt/format.h>

#include "parser_impl.hpp"
#include "quoted_text.hpp"
#include "raw_text.hpp"

namespace sqlkit::detail {

namespace {

// The binary operator a symbol token stands for in infix position.
std::optional<BinaryOperator> symbol_operator(Tok kind) {
    // Several tokens share one operator (Caret and DoubleStar give Power, Eq and EqEq give Eq,
    // NotEq and LtGt give NotEq), so the tree keeps the operator and not its spelling. Tokens that
    // are no infix symbol give nullopt; Param, which can also be infix, is handled by parse_infix
    // itself.
    switch (kind) {
        case Tok::Plus: return BinaryOperator::Plus;
        case Tok::Minus: return BinaryOperator::Minus;
        case Tok::Star: return BinaryOperator::Multiply;
        case Tok::Slash: return BinaryOperator::Divide;
        case Tok::Percent: return BinaryOperator::Modulo;
        case Tok::DoubleSlash: return BinaryOperator::IntDivide;
        case Tok::Caret:
        case Tok::DoubleStar: return BinaryOperator::Power;
        case Tok::Eq:
        case Tok::EqEq: return BinaryOperator::Eq;
        case Tok::NotEq:
        case Tok::LtGt: return BinaryOperator::NotEq;
        case Tok::Lt: return BinaryOperator::Lt;
        case Tok::LtEq: return BinaryOperator::LtEq;
        case Tok::Gt: return BinaryOperator::Gt;
        case Tok::GtEq: return BinaryOperator::GtEq;
        case Tok::Spaceship: return BinaryOperator::Spaceship;
        case Tok::Concat: return BinaryOperator::Concat;
        case Tok::Amp: return BinaryOperator::BitAnd;
        case Tok::Pipe: return BinaryOperator::BitOr;
        case Tok::Hash: return BinaryOperator::BitXor;
        case Tok::ShiftLeft: return BinaryOperator::ShiftLeft;
        case Tok::ShiftRight: return BinaryOperator::ShiftRight;
        case Tok::Arrow: return BinaryOperator::Arrow;
        case Tok::LongArrow: return BinaryOperator::LongArrow;
        case Tok::HashArrow: return BinaryOperator::HashArrow;
        case Tok::HashLongArrow: return BinaryOperator::HashLongArrow;
        case Tok::HashMinus: return BinaryOperator::HashMinus;
        case Tok::AtArrow: return BinaryOperator::AtArrow;
        case Tok::ArrowAt: return BinaryOperator::ArrowAt;
        case Tok::AmpAmp: return BinaryOperator::Overlap;
        case Tok::AtAt: return BinaryOperator::AtAt;
        case Tok::AtQuestion: return BinaryOperator::AtQuestion;
        case Tok::QuestionPipe: return BinaryOperator::QuestionPipe;
        case Tok::QuestionAmp: return BinaryOperator::QuestionAnd;
        case Tok::Tilde: return BinaryOperator::RegexMatch;
        case Tok::TildeStar: return BinaryOperator::RegexIMatch;
        case Tok::ExclTilde: return BinaryOperator::RegexNotMatch;
        case Tok::ExclTildeStar: return BinaryOperator::RegexNotIMatch;
        case Tok::TildeTilde: return BinaryOperator::LikeOp;
        case Tok::TildeTildeStar: return BinaryOperator::ILikeOp;
        case Tok::ExclTildeTilde: return BinaryOperator::NotLikeOp;
        case Tok::ExclTildeTildeStar: return BinaryOperator::NotILikeOp;
        case Tok::CaretAt: return BinaryOperator::StartsWith;
        case Tok::Distance: return BinaryOperator::Distance;
        default: return std::nullopt;
    }
}

// Only these six take a quantified right side in parse_infix (a = ANY (...)); Spaceship and the
// pattern operators never do.
bool is_comparison(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Eq:
        case BinaryOperator::NotEq:
        case BinaryOperator::Lt:
        case BinaryOperator::LtEq:
        case BinaryOperator::Gt:
        case BinaryOperator::GtEq: return true;
        default: return false;
    }
}

// Maps the words that build a Like node; next_precedence narrows this further, taking MATCH only
// in the Sqlite dialect and SIMILAR only when TO follows it.
std::optional<LikeKind> like_keyword(Kw kw) {
    switch (kw) {
        case Kw::LIKE: return LikeKind::Like;
        case Kw::ILIKE: return LikeKind::ILike;
        case Kw::SIMILAR: return LikeKind::SimilarTo;
        case Kw::GLOB: return LikeKind::Glob;
        case Kw::REGEXP: return LikeKind::Regexp;
        case Kw::RLIKE: return LikeKind::RLike;
        case Kw::MATCH: return LikeKind::Match;
        default: return std::nullopt;
    }
}

// Compares lengths first, then upper-cases a-z in the word byte by byte, so "days" and "Days" both
// match DAYS; a non-ASCII byte stays as it is and never matches.
bool is_interval_unit(std::string_view word) {
    static constexpr std::string_view kUnits[] = {
        "YEAR", "YEARS", "MONTH", "MONTHS", "DAY", "DAYS", "HOUR", "HOURS", "MINUTE", "MINUTES", "SECOND",
        "SECONDS", "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS", "WEEK", "WEEKS", "QUARTER",
        "QUARTERS", "DECADE", "DECADES", "CENTURY", "CENTURIES", "MILLENNIUM", "MILLENNIA", "MILLENNIUMS",
        "NANOSECOND", "NANOSECONDS"};
    for (std::string_view unit : kUnits) {
        if (unit.size() != word.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < unit.size() && same; ++i) {
            char c = word[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            same = c == unit[i];
        }
        if (same) return true;
    }
    return false;
}

// Only a-z change; every other byte, UTF-8 included, is copied unchanged.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Words that, followed by a string literal, make a typed string (DATE '2020-01-01').
bool is_typed_string_word(std::string_view word) {
    // The word is compared after upper_ascii, so "date" and "Date" match; parse_word_prefix asks
    // only when a String token comes next.
    static constexpr std::string_view kWords[] = {"DATE", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "DATETIME",
                                                  "JSON", "UUID", "BLOB", "BYTEA", "INET", "TIMETZ"};
    std::string upper = upper_ascii(word);
    for (std::string_view w : kWords) {
        if (upper == w) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Precedence climbing

namespace {

// Replaces an operand by the node built on it (the operand was moved into the node).
template <class Node>
Result<void> assign(Expr& target, Node&& node) {
    // The target is the very Expr the node's operand was just moved out of, so emplace destroys
    // that moved-from value and builds the node in its place; the caller's Result<Expr> then holds
    // the larger tree without another move. The empty Result lets parse_infix return this call
    // directly.
    target.emplace<std::remove_cvref_t<Node>>(std::forward<Node>(node));
    return {};
}

}  // namespace

// Peeks at the next token without consuming it and reports how strongly it would bind as an infix
// or postfix operator. Lowest means it is no operator here, so parse_subexpr stops before it and
// the caller sees the token.
Precedence Parser::next_precedence() const {
    const Token& t = peek();
    if (t.kind == Tok::Word) {
        switch (t.kw) {
            case Kw::OR: return Precedence::Or;
            // XOR is an infix operator only in the Generic dialect; elsewhere the expression ends
            // before it.
            case Kw::XOR: return d_.kind == DialectKind::Generic ? Precedence::Xor : Precedence::Lowest;
            case Kw::AND: return Precedence::And;
            case Kw::IS:
            case Kw::ISNULL:
            case Kw::NOTNULL: return is_level(d_);
            // NOT continues the expression only as the first word of NOT LIKE, NOT IN, NOT BETWEEN
            // and the other pattern forms; anywhere else it ends it, so parse_infix meets NOT only
            // in those forms.
            case Kw::NOT: {
                const Token& n = peek(1);
                if (n.kind == Tok::Word && (like_keyword(n.kw) || n.kw == Kw::IN || n.kw == Kw::BETWEEN)) {
                    return like_level(d_);
                }
                return Precedence::Lowest;
            }
            case Kw::IN:
            case Kw::BETWEEN: return like_level(d_);
            // parse_infix consumes AT and TIME without checking them, relying on this lookahead
            // having seen TIME; ZONE is checked there.
            case Kw::AT: return at_word("TIME", 1) ? Precedence::AtTimeZone : Precedence::Lowest;
            case Kw::COLLATE: return Precedence::Collate;
            default:
                if (auto like = like_keyword(t.kw)) {
                    // MATCH is a pattern operator only for Sqlite, and SIMILAR only when TO is the
                    // next token; otherwise the expression ends before the word.
                    if (*like == LikeKind::Match && d_.kind != DialectKind::Sqlite) return Precedence::Lowest;
                    if (*like == LikeKind::SimilarTo && !at_word("TO", 1)) return Precedence::Lowest;
                    return like_level(d_);
                }
                return Precedence::Lowest;
        }
    }
    switch (t.kind) {
        case Tok::Percent: {
            // LIMIT 10%: a percent sign that ends the expression is no modulo.
            const Token& n = peek(1);
            // Keywords that may begin an operand (NOT, CASE, EXISTS, NULL, TRUE, FALSE, ARRAY,
            // DEFAULT) keep the modulo, while other no-alias keywords, which start a clause, end
            // the expression: in LIMIT 10% OFFSET 5 the % ends the limit, in a % CASE ... END it
            // stays the modulo.
            if (n.kind == Tok::Eof || n.kind == Tok::Semicolon || n.kind == Tok::RParen || n.kind == Tok::Comma ||
                (n.kind == Tok::Word && is_no_alias(n.kw) && n.kw != Kw::NOT && n.kw != Kw::CASE &&
                 n.kw != Kw::EXISTS && n.kw != Kw::NULL_ && n.kw != Kw::TRUE && n.kw != Kw::FALSE &&
                 n.kw != Kw::ARRAY && n.kw != Kw::DEFAULT)) {
                return Precedence::Lowest;
            }
            break;
        }
        // Only a one-character parameter token in the Postgres dialect is an infix operator, at
        // level Other; parse_infix then builds BinaryOperator::Question from it. Longer parameter
        // tokens end the expression.
        case Tok::Param:
            // jsonb key test: j ? 'k'
            if (d_.kind == DialectKind::Postgres && t.len == 1) return Precedence::Other;
            return Precedence::Lowest;
        // The :: cast is postfix only where double_colon_cast is set; elsewhere the expression
        // ends before it.
        case Tok::DoubleColon: return d_.double_colon_cast ? Precedence::Postfix : Precedence::Lowest;
        case Tok::LBracket: return Precedence::Postfix;
        case Tok::Dot: return Precedence::Postfix;
        default: break;
    }
    if (auto op = symbol_operator(t.kind)) {
        // A generic operator binds at the level of the other symbolic operators (== and a ** or // glued
        // to a sign included, in DuckDB).
        if ((t.sub & kGenericOperator) != 0) return Precedence::Other;
        return binding(*op, d_).left;
    }
    return Precedence::Lowest;
}

// Precedence climbing: one prefix operand, then every following operator that binds more strongly
// than min is folded into it. parse_infix parses each right operand by calling back here with a
// higher min, which returns as soon as a weaker operator follows, so this loop picks that one up.
// In a + b * c with min Lowest, the + step parses b, takes * because it binds more strongly than
// the right side of +, and returns b * c; the loop then finds no operator and ends.
Result<Expr> Parser::parse_subexpr(Precedence min) {
    DepthGuard guard(*this);
    // Every path returns `left`, so the operand is built in the caller's result and never moved.
    Result<void> depth = check_depth();
    // A depth error is carried in the same Result<Expr> the parsed tree would use, keeping the
    // single object that every path returns.
    Result<Expr> left = depth ? parse_prefix() : Result<Expr>(std::unexpected(std::move(depth.error())));
    if (!left) return left;
    // Non-operator nodes chained onto the left operand (casts, IS, LIKE, ...) nest the tree without
    // nesting the parser; bound them like real nesting.
    std::size_t chained = 0;
    bool after_generic = false;  // `left` was made by a generic operator, which binds at its own level
    while (true) {
        Precedence next = next_precedence();
        // An operator exactly at min is left for the caller; that strict test makes a run of equal
        // operators such as AND or OR group from the left.
        if (next <= min) break;
        // Refuses a second operator of a non-associative level right after an infix node of that
        // same level, as in a = b = c. It is skipped when left came from a generic operator, which
        // binds at a level of its own rather than the one its node reports.
        if (!after_generic && non_associative(next, d_) && precedence(*left, d_) == next && form(*left) == Form::Infix) {
            // a = b = c, a LIKE b LIKE c: an error in PostgreSQL and DuckDB.
            left = std::unexpected(error_expected("parentheses around the left operand"));
            return left;
        }
        // Read before parse_infix consumes the token, so on the next pass it describes the node
        // then held in left.
        after_generic = (peek().sub & kGenericOperator) != 0;  // operators are the only infix tokens with it
        Result<void> step = parse_infix(*left, next);
        // BinaryOp results are left out: their right operand went through a nested parse_subexpr,
        // which runs its own check.
        if (step && !left->is<BinaryOp>()) step = check_depth(++chained);
        if (!step) {
            left = std::unexpected(std::move(step.error()));
            return left;
        }
    }
    return left;
}

// Consumes one infix or postfix operator at the current token and rewrites left in place into the
// node built on it; prec is the level next_precedence gave that token. The word cases trust the
// lookahead next_precedence made (TIME after AT, IN, BETWEEN or a pattern word after NOT). On an
// error left may already be moved from; parse_subexpr then replaces it with the error.
Result<void> Parser::parse_infix(Expr& left, Precedence prec) {
    const Token& t = peek();
    if (t.kind == Tok::Word) {
        switch (t.kw) {
            case Kw::OR:
            case Kw::AND:
            case Kw::XOR: {
                BinaryOperator op = t.kw == Kw::OR ? BinaryOperator::Or
                                    : t.kw == Kw::AND ? BinaryOperator::And
                                                      : BinaryOperator::Xor;
                advance();
                // Parsing the right side with min at the operator's own level stops it at the next
                // operator of that level, so a OR b OR c nests as (a OR b) OR c.
                TRY_REF(right, parse_subexpr(prec));
                return assign(left, BinaryOp{std::move(left), op, std::move(right)});
            }
            case Kw::ISNULL:
            case Kw::NOTNULL: {
                bool negated = t.kw == Kw::NOTNULL;
                advance();
                return assign(left, IsCheck{std::move(left), IsKind::Null, negated});
            }
            case Kw::IS: {
                advance();
                // NOT after IS applies to whichever test follows, IS NOT DISTINCT FROM included.
                bool negated = accept_kw(Kw::NOT);
                if (accept_kw(Kw::NULL_)) return assign(left, IsCheck{std::move(left), IsKind::Null, negated});
                if (accept_kw(Kw::TRUE)) return assign(left, IsCheck{std::move(left), IsKind::True, negated});
                if (accept_kw(Kw::FALSE)) return assign(left, IsCheck{std::move(left), IsKind::False, negated});
                if (accept_kw(Kw::UNKNOWN)) return assign(left, IsCheck{std::move(left), IsKind::Unknown, negated});
                if (accept_kw(Kw::DISTINCT)) {
                    CHECK(expect_kw(Kw::FROM));
                    const bool takes_rest = d_.distinct_from_takes_rest == LexRule::Yes;
                    // With distinct_from_takes_rest set to Yes the right operand runs to the end
                    // of the expression (min Lowest); otherwise it stops at operators no stronger
                    // than IS.
                    TRY_REF(right, parse_subexpr(takes_rest ? Precedence::Lowest : is_level(d_)));
                    // Where the dialect's databases differ on how far the right operand runs, an operator
                    // after it would be read otherwise by some of them.
                    if (d_.distinct_from_takes_rest == LexRule::Refuse && next_precedence() > Precedence::Lowest)
                        return std::unexpected(error_expected("parentheses around the operand of IS DISTINCT FROM"));
                    return assign(left, IsDistinctFrom{std::move(left), std::move(right), negated});
                }
                return std::unexpected(error_expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS"));
            }
            case Kw::COLLATE: {
                advance();
                // A string collation becomes a one-part name with QuoteStyle::Single, which keeps
                // it a quoted string; otherwise a dotted object name is read.
                ObjectName collation;
                if (at(Tok::String)) {
                    const Token& s = advance();
                    auto lit = make_string(s);
                    collation.parts.push_back(Ident{std::get<StringLit>(lit).value, QuoteStyle::Single});
                } else {
                    TRY(collation, parse_object_name());
                }
                return assign(left, Collate{std::move(left), std::move(collation)});
            }
            case Kw::AT: {
                advance();  // AT
                advance();  // TIME
                if (!accept_kw(Kw::ZONE)) return std::unexpected(error_expected("ZONE"));
                // The zone is parsed at AtTimeZone level, so a second AT TIME ZONE is left to the
                // loop and wraps the whole result: a AT TIME ZONE x AT TIME ZONE y nests left
                // first.
                TRY_REF(zone, parse_subexpr(Precedence::AtTimeZone));
                return assign(left, AtTimeZone{std::move(left), std::move(zone)});
            }
            default: break;
        }
        // Reached for NOT, IN, BETWEEN and the pattern words; NOT is consumed here and the word
        // after it decides the node.
        bool negated = false;
        if (t.kw == Kw::NOT) {
            advance();
            negated = true;
        }
        const Token& k = peek();
        if (k.kind == Tok::Word && k.kw == Kw::IN) {
            advance();
            return parse_in(left, negated);
        }
        if (k.kind == Tok::Word && k.kw == Kw::BETWEEN) {
            advance();
            // ASYMMETRIC is consumed but not recorded, so the node is the same as a plain BETWEEN;
            // only SYMMETRIC sets the flag.
            bool symmetric = accept_kw(Kw::SYMMETRIC);
            if (!symmetric) accept_word("ASYMMETRIC");
            // Each bound is parsed at like_level so that the AND separating the bounds ends the
            // low one, and the AND after the high bound stays for the caller: x BETWEEN 1 AND 5
            // AND y is (x BETWEEN 1 AND 5) AND y.
            TRY_REF(low, parse_subexpr(like_level(d_)));
            CHECK(expect_kw(Kw::AND));
            TRY_REF(high, parse_subexpr(like_level(d_)));
            return assign(left, Between{std::move(left), negated, symmetric, std::move(low), std::move(high)});
        }
        if (k.kind == Tok::Word) {
            if (auto like = like_keyword(k.kw)) {
                advance();
                // After NOT the lookahead checked only the word SIMILAR, so TO is required here.
                if (*like == LikeKind::SimilarTo) CHECK(expect_kw(Kw::TO));
                TRY_REF(pattern, parse_subexpr(like_level(d_)));
                Like node{std::move(left), *like, negated, std::move(pattern), std::nullopt};
                if (accept_kw(Kw::ESCAPE)) {
                    TRY_REF(escape, parse_subexpr(like_level(d_)));
                    node.escape = Box<Expr>(std::move(escape));
                }
                return assign(left, std::move(node));
            }
        }
        return std::unexpected(error_expected("an operator"));
    }

    switch (t.kind) {
        case Tok::DoubleColon: {
            advance();
            TRY_REF(type, parse_data_type());
            return assign(left, Cast{CastKind::DoubleColon, std::move(left), std::move(type)});
        }
        case Tok::LBracket: return parse_subscript(left);
        case Tok::Dot: {
            // A number literal takes no field access: a dot after it gives the same error as a
            // missing operator.
            if (left.is<NumberLit>()) return std::unexpected(error_expected("an operator"));
            advance();
            // A number is accepted as a field name here, so a.1 after an expression reads as a
            // field access.
            if (!at(Tok::Word) && !at(Tok::QuotedIdent) && !at(Tok::Number)) {
                return std::unexpected(error_expected("a field name after '.'"));
            }
            Ident field = make_ident(advance());
            // A parenthesis right after the field makes a method call on left, as in x.f(1), with
            // the field as the function's one-part name.
            if (at(Tok::LParen)) {
                TRY_REF(call, parse_function_call(ObjectName{{std::move(field)}}));
                return assign(left, MethodCall{std::move(left), std::move(call)});
            }
            return assign(left, FieldAccess{std::move(left), std::move(field)});
        }
        default: break;
    }

    auto op = symbol_operator(t.kind);
    // The parameter token reaches here only as the one-character parameter in the Postgres dialect
    // (see next_precedence), where it stands for the ? key-test operator.
    if (t.kind == Tok::Param) op = BinaryOperator::Question;
    if (!op) return std::unexpected(error_expected("an operator"));
    // A generic operator whose operator prints at a level of its own (== as =, a ** glued to a sign as
    // ^) groups its operands otherwise than the printed operator would: the statement is read again from
    // its printed text (see run_parser), which holds the grouping in written parentheses.
    const bool generic = (t.sub & kGenericOperator) != 0;
    const Binding sides = binding(*op, d_);
    // Only generic operators whose binding is not Other on both sides need the reread; those at
    // Other already group as they print.
    if (generic && sides != Binding{Precedence::Other, Precedence::Other}) reread_ = true;
    advance();
    // DuckDB reads a generic operator before NOT as a postfix operator (a || NOT NULL is (a ||) IS NOT
    // NULL, a || NOT b an error). The printer writes such an operand in parentheses; unwritten, it is
    // refused, after ->> too.
    if ((generic || sides.right == Precedence::Other) && d_.postfix_operators && at_kw(Kw::NOT)) {
        return std::unexpected(error_expected("an operand that does not begin with NOT (write it in parentheses)"));
    }
    // A quantifier is taken only after one of the six comparisons and only with '(' right after
    // ANY, ALL or SOME; otherwise the word goes to the ordinary right operand.
    if (is_comparison(*op) && peek().kind == Tok::Word &&
        (peek().kw == Kw::ANY || peek().kw == Kw::ALL || peek().kw == Kw::SOME) && at(Tok::LParen, 1)) {
        Quantifier q = peek().kw == Kw::ANY ? Quantifier::Any : peek().kw == Kw::ALL ? Quantifier::All : Quantifier::Some;
        advance();
        advance();  // (
        Expr inner;
        // The parenthesis holds either a query, giving a Subquery, or any expression such as an
        // array.
        if (at_query_start()) {
            TRY_REF(query, parse_boxed_query());
            inner = Subquery{std::move(query)};
        } else {
            TRY(inner, parse_expr());
        }
        CHECK(expect(Tok::RParen, "')'"));
        return assign(left, AnyAll{std::move(left), *op, q, std::move(inner)});
    }
    // A generic operator parses its right side at the level it was entered with; the others use
    // the right level of their binding.
    TRY_REF(right, parse_subexpr(generic ? prec : sides.right));
    return assign(left, BinaryOp{std::move(left), *op, std::move(right)});
}

// IN (and NOT, when negated) is already consumed. A query start inside gives InSubquery; an empty
// list, x IN (), gives an InList with no items.
Result<void> Parser::parse_in(Expr& left, bool negated) {
    CHECK(expect(Tok::LParen, "'(' after IN"));
    if (at_query_start()) {
        TRY_REF(query, parse_boxed_query());
        CHECK(expect(Tok::RParen, "')'"));
        return assign(left, InSubquery{std::move(left), std::move(query), negated});
    }
    std::vector<Expr> list;
    if (!at(Tok::RParen)) {
        TRY(list, parse_expr_list());
    }
    CHECK(expect(Tok::RParen, "')'"));
    return assign(left, InList{std::move(left), std::move(list), negated});
}

// Reads [i], [i:], [:j], [i:j], [i:j:k], [::k] and [:]; [] is refused as it holds neither index
// nor colon. For a[1:2:3] the index is 1, the colon sets slice, upper is 2 and a second colon
// reads step 3. base is moved into the node first and receives the finished node through its alias
// left.
Result<void> Parser::parse_subscript(Expr& base) {
    advance();  // [
    Subscript node{std::move(base), std::nullopt, false, std::nullopt, std::nullopt};
    Expr& left = base;
    if (!at(Tok::Colon)) {
        TRY_REF(index, parse_expr());
        node.index = Box<Expr>(std::move(index));
    }
    if (accept(Tok::Colon)) {
        node.slice = true;
        if (!at(Tok::RBracket) && !at(Tok::Colon)) {
            TRY_REF(upper, parse_expr());
            node.upper = Box<Expr>(std::move(upper));
        }
        if (accept(Tok::Colon)) {
            TRY_REF(step, parse_expr());
            node.step = Box<Expr>(std::move(step));
        }
    } else if (!node.index) {
        return std::unexpected(error_expected("an index"));
    }
    CHECK(expect(Tok::RBracket, "']'"));
    return assign(left, std::move(node));
}

// ---------------------------------------------------------------------------------------------------
// Prefix forms

Result<Expr> Parser::parse_prefix() {
    // Reads one operand from the current token; words and quoted identifiers go to
    // parse_word_prefix, and anything else unrecognised, [ and { included when the dialect has no
    // array or struct literals, is an "an expression" error.
    const Token& t = peek();
    switch (t.kind) {
        case Tok::Number: advance(); return expr_result(NumberLit{std::string(text(t))});
        case Tok::String: advance(); return make_string(t);
        case Tok::Param: advance(); return expr_result(Parameter{std::string(text(t))});
        case Tok::LParen: return parse_parenthesized_expr();
        case Tok::LBracket:
            if (!d_.array_literals) break;
            return parse_array_literal(false);
        case Tok::LBrace:
            if (!d_.struct_literals) break;
            return parse_struct_literal();
        case Tok::Minus:
        case Tok::Plus:
        case Tok::Tilde:
        case Tok::PipeSlash:
        case Tok::PipePipeSlash:
        case Tok::At: {
            UnaryOperator op = t.kind == Tok::Minus       ? UnaryOperator::Minus
                               : t.kind == Tok::Plus      ? UnaryOperator::Plus
                               : t.kind == Tok::Tilde     ? UnaryOperator::BitNot
                               : t.kind == Tok::PipeSlash ? UnaryOperator::SquareRoot
                               : t.kind == Tok::PipePipeSlash ? UnaryOperator::CubeRoot
                                                              : UnaryOperator::Abs;
            advance();
            // The operand is parsed at the operator's own precedence, so only operators binding
            // more strongly join it before the unary node wraps it.
            Precedence level = precedence(op, d_);
            // The same NOT rule as in parse_infix, for prefix operators at level Other.
            if (level == Precedence::Other && d_.postfix_operators && at_kw(Kw::NOT)) {
                return std::unexpected(error_expected("an operand that does not begin with NOT (write it in parentheses)"));
            }
            TRY_REF(operand, parse_subexpr(level));
            return expr_result(UnaryOp{op, std::move(operand)});
        }
        case Tok::Star:
            // *COLUMNS(...) unpacks the columns into the surrounding list (DuckDB).
            if (at_unpack()) {
                advance();
                TRY_REF(operand, parse_subexpr(Precedence::Unary));
                return expr_result(UnaryOp{UnaryOperator::Unpack, std::move(operand)});
            }
            // Checked after the Unpack form, so *COLUMNS(...) never reads as a bare star; with
            // duckdb_extensions a lone * is a star expression with its options, and without it the
            // star is refused.
            if (d_.duckdb_extensions) {
                advance();
                TRY_REF(options, parse_wildcard_options());
                return expr_result(StarExpr{std::move(options)});
            }
            break;
        // The word must follow the colon with no gap, its position one past the colon's, so ":
        // name" is no parameter. The parameter keeps the colon: with the colon at 10 and "name" at
        // 11, the text is the five bytes from 10, ":name".
        case Tok::Colon:
            // :name parameters
            if (d_.colon_params && at(Tok::Word, 1) && peek(1).pos == t.pos + 1) {
                advance();
                const Token& name = advance();
                return expr_result(Parameter{std::string(src_.substr(t.pos, name.pos + name.len - t.pos))});
            }
            break;
        case Tok::Word:
        case Tok::QuotedIdent: return parse_word_prefix();
        default: break;
    }
    return std::unexpected(error_expected("an expression"));
}

// After '(' the contents are a query, a tuple when a comma follows the first expression, or one
// nested expression.
Result<Expr> Parser::parse_parenthesized_expr() {
    advance();  // (
    if (at_query_start()) {
        TRY_REF(query, parse_boxed_query());
        CHECK(expect(Tok::RParen, "')'"));
        return expr_result(Subquery{std::move(query)});
    }
    TRY_REF(first, parse_expr());
    if (at(Tok::Comma)) {
        std::vector<Expr> items;
        items.push_back(std::move(first));
        while (accept(Tok::Comma)) {
            // The ')' is checked after each comma, so (a,) is a one-element Tuple while (a) stays
            // Nested.
            if (at(Tok::RParen)) break;  // (a,) makes a one-element tuple
            TRY_REF(item, parse_expr());
            items.push_back(std::move(item));
        }
        CHECK(expect(Tok::RParen, "')'"));
        return expr_result(Tuple{std::move(items)});
    }
    // ((SELECT 1) UNION (SELECT 2)): a parenthesised query that began with a parenthesised operand.
    if (auto* sub = first.get_if<Subquery>()) {
        // The inner query is moved out and wrapped as a NestedQuery so continue_query can read the
        // set operator or ORDER BY, LIMIT or OFFSET after it; the outer ')' then closes the whole
        // query.
        const Token& n = peek();
        if (n.kind == Tok::Word && (n.kw == Kw::UNION || n.kw == Kw::EXCEPT || n.kw == Kw::INTERSECT ||
                                    n.kw == Kw::ORDER || n.kw == Kw::LIMIT || n.kw == Kw::OFFSET)) {
            TRY_REF(query, continue_query(Box<SetExpr>(std::in_place, NestedQuery{std::move(sub->query)})));
            CHECK(expect(Tok::RParen, "')'"));
            return expr_result(Subquery{std::move(query)});
        }
    }
    CHECK(expect(Tok::RParen, "')'"));
    return expr_result(Nested{std::move(first)});
}

Result<Expr> Parser::parse_word_prefix() {
    const Token& t = peek();
    if (t.kind == Tok::Word) {
        switch (t.kw) {
            case Kw::NULL_: advance(); return expr_result(NullLit{});
            case Kw::TRUE: advance(); return expr_result(BoolLit{true});
            case Kw::FALSE: advance(); return expr_result(BoolLit{false});
            case Kw::CASE: return parse_case();
            // The operand is parsed at the Not level, so NOT takes in everything that binds more
            // strongly than it.
            case Kw::NOT: {
                advance();
                TRY_REF(operand, parse_subexpr(Precedence::Not));
                // NOT EXISTS (...) with nothing after it that the NOT takes in.
                if (auto* exists = operand.get_if<Exists>(); exists != nullptr && !exists->negated) {
                    // A plain Exists gets its flag set instead of a wrapper; an already negated
                    // one, as in NOT NOT EXISTS (...), gets an ordinary Not node around it.
                    exists->negated = true;
                    return std::move(operand);
                }
                return expr_result(UnaryOp{UnaryOperator::Not, std::move(operand)});
            }
            // Without '(' after it, EXISTS, like CAST and the other words below, falls through to
            // parse_name_or_call.
            case Kw::EXISTS:
                if (at(Tok::LParen, 1)) {
                    advance();
                    advance();
                    TRY_REF(query, parse_boxed_query());
                    CHECK(expect(Tok::RParen, "')'"));
                    return expr_result(Exists{std::move(query), false});
                }
                break;
            case Kw::CAST:
                if (at(Tok::LParen, 1)) return parse_cast(CastKind::Cast);
                break;
            case Kw::TRY_CAST:
                if (at(Tok::LParen, 1)) return parse_cast(CastKind::TryCast);
                break;
            case Kw::SAFE_CAST:
                if (at(Tok::LParen, 1)) return parse_cast(CastKind::SafeCast);
                break;
            case Kw::INTERVAL: {
                const Token& n = peek(1);
                // INTERVAL begins an interval only when a value follows: a string, number, '(',
                // '-', a parameter, or a non-keyword word other than AS that starts no dotted name
                // or call. So interval.x, interval(...) and SELECT interval FROM t read it as a
                // name.
                if (n.kind == Tok::String || n.kind == Tok::Number || n.kind == Tok::LParen || n.kind == Tok::Minus ||
                    n.kind == Tok::Param || (n.kind == Tok::Word && !at(Tok::Dot, 2) && !at(Tok::LParen, 2) &&
                                             n.kw == Kw::None && !at_word("AS", 1))) {
                    return parse_interval();
                }
                break;
            }
            case Kw::ARRAY:
                if (at(Tok::LBracket, 1)) {
                    advance();
                    return parse_array_literal(true);
                }
                // ARRAY(SELECT ...) makes an array subquery; ARRAY before a '(' that holds no
                // query is read as an ordinary call.
                if (at(Tok::LParen, 1) && at_query_start(2)) {
                    advance();
                    advance();
                    TRY_REF(query, parse_boxed_query());
                    CHECK(expect(Tok::RParen, "')'"));
                    return expr_result(ArraySubquery{std::move(query)});
                }
                break;
            case Kw::MAP:
                if (at(Tok::LBrace, 1) && d_.struct_literals) return parse_map_literal();
                break;
            case Kw::LAMBDA:
                if (d_.lambda_keyword && at_identifier(1)) return parse_lambda_keyword();
                break;
            case Kw::EXTRACT:
            case Kw::SUBSTRING:
            case Kw::TRIM:
            case Kw::POSITION:
            case Kw::OVERLAY:
                if (at(Tok::LParen, 1)) {
                    // An error with an empty message means the call has comma-separated arguments;
                    // parse_special_call has then consumed nothing, and the call falls through to
                    // parse_name_or_call, while a node or a real error is returned.
                    if (auto special = parse_special_call(t.kw); special || special.error().message != "") {
                        return special;
                    }
                }
                break;
            case Kw::DEFAULT: advance(); return expr_result(DefaultValue{});
            default: break;
        }
        // Tried for any word that matched no case above, keyword or not, as in DATE '2020-01-01';
        // the type keeps the word as written.
        if (at(Tok::String, 1) && is_typed_string_word(text(t))) {
            advance();
            const Token& s = advance();
            Expr lit = make_string(s);
            return expr_result(TypedString{DataType{std::string(text(t))}, std::move(std::get<StringLit>(lit).value)});
        }
    }
    return parse_name_or_call();
}

Result<Expr> Parser::parse_name_or_call() {
    const Token& first = peek();
    // A reserved word cannot start a name, so SELECT in operand position is an error here.
    if (first.kind == Tok::Word && is_reserved(first.kw)) return std::unexpected(error_expected("an expression"));
    Ident first_part = make_ident(advance());
    // A dot counts only when a name or number follows it; otherwise the single name returns at
    // once and the dot is left for parse_infix.
    bool dotted = at(Tok::Dot) && (at(Tok::Word, 1) || at(Tok::QuotedIdent, 1) || at(Tok::Number, 1));
    if (!dotted && !at(Tok::LParen)) return Result<Expr>(std::in_place, std::move(first_part));  // the common case: one name
    std::vector<Ident> parts;
    parts.reserve(2);
    parts.push_back(std::move(first_part));
    while (at(Tok::Dot)) {
        const Token& n = peek(1);
        if (n.kind == Tok::Word || n.kind == Tok::QuotedIdent) {
            advance();
            parts.push_back(make_ident(advance()));
        } else if (n.kind == Tok::Number && d_.clickhouse_extensions && n.pos == peek().pos + 1) {
            advance();
            parts.push_back(Ident{std::string(text(advance())), QuoteStyle::None});
        } else {
            break;
        }
    }
    if (at(Tok::LParen)) return parse_function_call(ObjectName{std::move(parts)});
    // One part here means the only dot was followed by a number the loop refused; the name is
    // returned alone.
    if (parts.size() == 1) return expr_result(std::move(parts.front()));
    return expr_result(CompoundIdentifier{std::move(parts)});
}

// Optional suffixes are read in a fixed order: a second argument list, WITHIN GROUP, FILTER,
// IGNORE or RESPECT NULLS, then OVER; any written in another order is left for the caller.
Result<Expr> Parser::parse_function_call(ObjectName name) {
    CHECK(check_depth());
    Function fn;
    fn.name = std::move(name);
    TRY_REF(args, parse_function_args());
    fn.args = std::move(args);
    // With parametric_calls a second '(' turns the first list into parameters, as in f(0.5)(x);
    // each must be an unnamed expression, so a wildcard or named argument there is an error.
    if (d_.parametric_calls && at(Tok::LParen)) {
        // f(p1, p2)(x): the first list holds the parameters.
        std::vector<Expr> params;
        for (FunctionArg& arg : fn.args->args) {
            auto* e = std::get_if<Expr>(&arg.value);
            if (e == nullptr || arg.name) return std::unexpected(error_expected("a parameter expression"));
            params.push_back(std::move(*e));
        }
        fn.parameters = std::move(params);
        TRY_REF(second, parse_function_args());
        fn.args = std::move(second);
    }
    // WITHIN GROUP must be followed by a parenthesised ORDER BY list.
    if (at_kw(Kw::WITHIN) && at_kw(Kw::GROUP, 1)) {
        p_ += 2;
        CHECK(expect(Tok::LParen, "'('"));
        CHECK(expect_kw(Kw::ORDER));
        CHECK(expect_kw(Kw::BY));
        TRY(fn.within_group, parse_order_by_list());
        CHECK(expect(Tok::RParen, "')'"));
    }
    // FILTER (WHERE cond) with WHERE optional, so FILTER (cond) is read as well.
    if (at_kw(Kw::FILTER) && at(Tok::LParen, 1)) {
        p_ += 2;
        accept_kw(Kw::WHERE);
        TRY_REF(filter, parse_expr());
        fn.filter = Box<Expr>(std::move(filter));
        CHECK(expect(Tok::RParen, "')'"));
    }
    if (at_kw(Kw::IGNORE) && at_kw(Kw::NULLS, 1)) {
        p_ += 2;
        fn.null_treatment = NullTreatment::IgnoreNulls;
    } else if (at_kw(Kw::RESPECT) && at_kw(Kw::NULLS, 1)) {
        p_ += 2;
        fn.null_treatment = NullTreatment::RespectNulls;
    }
    // OVER takes either a parenthesised window spec or the name of a window.
    if (at_kw(Kw::OVER)) {
        advance();
        if (at(Tok::LParen)) {
            TRY_REF(spec, parse_window_spec());
            fn.over = Box<WindowType>(WindowType{std::move(spec)});
        } else {
            TRY_REF(window, parse_identifier());
            fn.over = Box<WindowType>(WindowType{std::move(window)});
        }
    }
    return expr_result(std::move(fn));
}

Result<FunctionArgList> Parser::parse_function_args() {
    CHECK(expect(Tok::LParen, "'('"));
    FunctionArgList list;
    if (accept(Tok::RParen)) return list;
    // ALL counts as the modifier only when more follows it; directly before ')' or ',' it is not
    // taken as one.
    if (accept_kw(Kw::DISTINCT)) {
        list.duplicate = DuplicateTreatment::Distinct;
    } else if (at_kw(Kw::ALL) && !at(Tok::RParen, 1) && !at(Tok::Comma, 1)) {
        advance();
        list.duplicate = DuplicateTreatment::All;
    }
    while (true) {
        TRY_REF(arg, parse_function_arg());
        list.args.push_back(std::move(arg));
        if (!accept(Tok::Comma)) break;
        // A comma right before ')' is accepted as a trailing comma.
        if (at(Tok::RParen)) break;  // trailing comma
    }
    // ORDER BY and IGNORE or RESPECT NULLS may end the argument list inside the parentheses,
    // before ')'.
    if (at_kw(Kw::ORDER) && at_kw(Kw::BY, 1)) {
        p_ += 2;
        TRY(list.order_by, parse_order_by_list());
    }
    if (at_kw(Kw::IGNORE) && at_kw(Kw::NULLS, 1)) {
        p_ += 2;
        list.null_treatment = NullTreatment::IgnoreNulls;
    } else if (at_kw(Kw::RESPECT) && at_kw(Kw::NULLS, 1)) {
        p_ += 2;
        list.null_treatment = NullTreatment::RespectNulls;
    }
    CHECK(expect(Tok::RParen, "')'"));
    return list;
}

bool Parser::at_unpack() const {
    // True only with duckdb_extensions and only for *, the word COLUMNS and '(' in a row.
    return d_.duckdb_extensions && at(Tok::Star) && at_word("COLUMNS", 1) && at(Tok::LParen, 2);
}

Result<FunctionArg> Parser::parse_function_arg() {
    FunctionArg arg;
    // A bare * is a wildcard argument, as in count(*), unless it starts *COLUMNS(...), which goes
    // through parse_expr to the Unpack prefix.
    if (at(Tok::Star) && !at_unpack()) {
        advance();
        TRY_REF(options, parse_wildcard_options());
        arg.value = Wildcard{std::move(options)};
        return arg;
    }
    // a.b.* is tried before parse_expr, which would read a.b and then not accept the * after the
    // dot.
    if (at_qualified_wildcard()) {
        TRY_REF(wildcard, parse_qualified_wildcard());
        arg.value = std::move(wildcard);
        return arg;
    }
    // name => value and name := value set the argument's name and record which of the two
    // operators was written.
    if ((at(Tok::Word) || at(Tok::QuotedIdent)) && (at(Tok::FatArrow, 1) || at(Tok::ColonEquals, 1))) {
        arg.name = make_ident(advance());
        arg.op = advance().kind == Tok::FatArrow ? ArgOperator::RightArrow : ArgOperator::ColonEquals;
    }
    TRY_REF(value, parse_expr());
    arg.value = std::move(value);
    return arg;
}

Result<WindowSpec> Parser::parse_window_spec() {
    CHECK(expect(Tok::LParen, "'('"));
    WindowSpec spec;
    // A leading identifier names a base window unless it is one of the words that begin the spec's
    // own clauses.
    if (at_identifier() && !at_word("PARTITION") && !at_kw(Kw::ORDER) && !at_word("ROWS") && !at_word("RANGE") &&
        !at_word("GROUPS")) {
        TRY_REF(name, parse_identifier());
        spec.window_name = std::move(name);
    }
    if (at_kw(Kw::PARTITION) && at_kw(Kw::BY, 1)) {
        p_ += 2;
        TRY(spec.partition_by, parse_expr_list());
    }
    if (at_kw(Kw::ORDER) && at_kw(Kw::BY, 1)) {
        p_ += 2;
        TRY(spec.order_by, parse_order_by_list());
    }
    if (at_kw(Kw::ROWS) || at_kw(Kw::RANGE) || at_kw(Kw::GROUPS)) {
        TRY_REF(frame, parse_window_frame());
        spec.frame = std::move(frame);
    }
    CHECK(expect(Tok::RParen, "')'"));
    return spec;
}

Result<WindowFrame> Parser::parse_window_frame() {
    WindowFrame frame;
    // The unit word was checked by parse_window_spec; it is consumed here and anything but ROWS or
    // RANGE counts as GROUPS.
    Kw unit = advance().kw;
    frame.units = unit == Kw::ROWS ? FrameUnits::Rows : unit == Kw::RANGE ? FrameUnits::Range : FrameUnits::Groups;
    // Without BETWEEN the frame has only a start bound.
    if (accept_kw(Kw::BETWEEN)) {
        TRY(frame.start, parse_frame_bound());
        CHECK(expect_kw(Kw::AND));
        TRY_REF(end, parse_frame_bound());
        frame.end = std::move(end);
    } else {
        TRY(frame.start, parse_frame_bound());
    }
    if (accept_kw(Kw::EXCLUDE)) {
        if (accept_kw(Kw::CURRENT)) {
            CHECK(expect_kw(Kw::ROW));
            frame.exclude = FrameExclude::CurrentRow;
        } else if (accept_kw(Kw::GROUP)) {
            frame.exclude = FrameExclude::Group;
        } else if (accept_kw(Kw::TIES)) {
            frame.exclude = FrameExclude::Ties;
        } else if (accept_kw(Kw::NO)) {
            CHECK(expect_kw(Kw::OTHERS));
            frame.exclude = FrameExclude::NoOthers;
        } else {
            return std::unexpected(error_expected("CURRENT ROW, GROUP, TIES or NO OTHERS"));
        }
    }
    return frame;
}

Result<FrameBound> Parser::parse_frame_bound() {
    if (accept_kw(Kw::UNBOUNDED)) {
        if (accept_kw(Kw::PRECEDING)) return FrameBound{FrameBoundKind::UnboundedPreceding, std::nullopt};
        if (accept_kw(Kw::FOLLOWING)) return FrameBound{FrameBoundKind::UnboundedFollowing, std::nullopt};
        return std::unexpected(error_expected("PRECEDING or FOLLOWING"));
    }
    if (at_kw(Kw::CURRENT) && at_kw(Kw::ROW, 1)) {
        p_ += 2;
        return FrameBound{FrameBoundKind::CurrentRow, std::nullopt};
    }
    // The offset is parsed at Precedence::Like so that, inside BETWEEN, the AND after the first
    // bound is left for parse_window_frame.
    TRY_REF(offset, parse_subexpr(Precedence::Like));
    if (accept_kw(Kw::PRECEDING)) return FrameBound{FrameBoundKind::Preceding, Box<Expr>(std::move(offset))};
    if (accept_kw(Kw::FOLLOWING)) return FrameBound{FrameBoundKind::Following, Box<Expr>(std::move(offset))};
    return std::unexpected(error_expected("PRECEDING or FOLLOWING"));
}

Result<Expr> Parser::parse_case() {
    DepthGuard guard(*this);
    CHECK(check_depth());
    advance();  // CASE
    Case node;
    // A simple CASE has an operand before the first WHEN; a searched CASE starts with WHEN.
    if (!at_kw(Kw::WHEN)) {
        TRY_REF(operand, parse_expr());
        node.operand = Box<Expr>(std::move(operand));
    }
    while (accept_kw(Kw::WHEN)) {
        TRY_REF(condition, parse_expr());
        CHECK(expect_kw(Kw::THEN));
        TRY_REF(result, parse_expr());
        node.whens.push_back(CaseWhen{std::move(condition), std::move(result)});
    }
    // A CASE with no WHEN branch is refused even when ELSE follows.
    if (node.whens.empty()) return std::unexpected(error_expected("WHEN"));
    if (accept_kw(Kw::ELSE)) {
        TRY_REF(else_result, parse_expr());
        node.else_result = Box<Expr>(std::move(else_result));
    }
    CHECK(expect_kw(Kw::END));
    return expr_result(std::move(node));
}

Result<Expr> Parser::parse_cast(CastKind kind) {
    // The CAST, TRY_CAST or SAFE_CAST token is kept for the comma form, where it becomes the
    // function's name as written and kind is not used.
    const Token& name = advance();
    advance();  // (
    TRY_REF(value, parse_expr());
    if (at(Tok::Comma)) {
        // ClickHouse CAST(x, 'Type'): an ordinary call.
        Function fn;
        fn.name = ObjectName{{make_ident(name)}};
        FunctionArgList list;
        list.args.push_back(FunctionArg{std::nullopt, ArgOperator::None, std::move(value)});
        while (accept(Tok::Comma)) {
            TRY_REF(arg, parse_expr());
            list.args.push_back(FunctionArg{std::nullopt, ArgOperator::None, std::move(arg)});
        }
        CHECK(expect(Tok::RParen, "')'"));
        fn.args = std::move(list);
        return expr_result(std::move(fn));
    }
    CHECK(expect_kw(Kw::AS));
    TRY_REF(type, parse_data_type());
    CHECK(expect(Tok::RParen, "')'"));
    return expr_result(Cast{kind, std::move(value), std::move(type)});
}

Result<Expr> Parser::parse_interval() {
    advance();  // INTERVAL
    Expr value;
    // After '-' or a word the value is parsed at Unary level, so only operators binding more
    // strongly join it; otherwise parse_prefix reads one operand, so INTERVAL '1' DAY takes only
    // the string.
    if (at(Tok::Minus) || at(Tok::Word)) {
        TRY(value, parse_subexpr(Precedence::Unary));
    } else {
        TRY(value, parse_prefix());
    }
    std::string unit;
    // The unit is optional: a word that is no unit stays for the caller and the unit stays empty.
    // Units are stored upper-cased, with " TO " between the two words of a range such as DAY TO
    // SECOND.
    if (at(Tok::Word) && is_interval_unit(text(peek()))) {
        unit = upper_ascii(text(advance()));
        if (at_kw(Kw::TO) && at(Tok::Word, 1) && is_interval_unit(text(peek(1)))) {
            advance();
            unit += " TO ";
            unit += upper_ascii(text(advance()));
        }
    }
    return expr_result(Interval{std::move(value), std::move(unit)});
}

Result<Expr> Parser::parse_array_literal(bool keyword) {
    DepthGuard guard(*this);
    CHECK(check_depth());
    advance();  // [
    Array node;
    node.keyword = keyword;
    // With duckdb_extensions the first element may be followed by FOR, making a comprehension such
    // as [x * 2 FOR x IN l IF x > 0]; otherwise it joins the plain list below. ARRAY[...] and []
    // skip this.
    if (!keyword && d_.duckdb_extensions && !at(Tok::RBracket)) {
        // [expr FOR var IN list IF condition]
        TRY_REF(first, parse_expr());
        if (accept_kw(Kw::FOR)) {
            // The boxes start empty and are filled in order; a parse error returns before the
            // comprehension is complete.
            ListComprehension comprehension{Box<Expr>(nullptr), {}, Box<Expr>(nullptr), std::nullopt};
            comprehension.expr = std::move(first);
            TRY(comprehension.var, parse_identifier());
            CHECK(expect_kw(Kw::IN));
            TRY(comprehension.list, parse_expr());
            if (accept_kw(Kw::IF)) {
                TRY_REF(condition, parse_expr());
                comprehension.condition = Box<Expr>(std::move(condition));
            }
            CHECK(expect(Tok::RBracket, "']'"));
            return expr_result(std::move(comprehension));
        }
        node.elems.push_back(std::move(first));
        // A single element without a comma closes the list here; after a comma the loop reads the
        // rest.
        if (!accept(Tok::Comma)) {
            CHECK(expect(Tok::RBracket, "']'"));
            return expr_result(std::move(node));
        }
    }
    // A comma right before ']' ends the list, so [1, 2,] holds two elements and [] none.
    while (!at(Tok::RBracket)) {
        TRY_REF(elem, parse_expr());
        node.elems.push_back(std::move(elem));
        if (!accept(Tok::Comma)) break;
    }
    CHECK(expect(Tok::RBracket, "']'"));
    return expr_result(std::move(node));
}

Result<Expr> Parser::parse_struct_literal() {
    DepthGuard guard(*this);
    CHECK(check_depth());
    advance();  // {
    StructLit node;
    // Each key is a string literal or a name followed by ':'; {} is an empty struct and a trailing
    // comma is allowed.
    while (!at(Tok::RBrace)) {
        Expr key;
        if (at(Tok::String)) {
            key = make_string(advance());
        } else if (at(Tok::Word) || at(Tok::QuotedIdent)) {
            key = make_ident(advance());
        } else {
            return std::unexpected(error_expected("a field name"));
        }
        CHECK(expect(Tok::Colon, "':'"));
        TRY_REF(value, parse_expr());
        node.fields.push_back(DictField{std::move(key), std::move(value)});
        if (!accept(Tok::Comma)) break;
    }
    CHECK(expect(Tok::RBrace, "'}'"));
    return expr_result(std::move(node));
}

Result<Expr> Parser::parse_map_literal() {
    DepthGuard guard(*this);
    CHECK(check_depth());
    advance();  // MAP
    advance();  // {
    MapLit node;
    // Keys are full expressions here, unlike struct keys.
    while (!at(Tok::RBrace)) {
        TRY_REF(key, parse_expr());
        CHECK(expect(Tok::Colon, "':'"));
        TRY_REF(value, parse_expr());
        node.entries.push_back(DictField{std::move(key), std::move(value)});
        if (!accept(Tok::Comma)) break;
    }
    CHECK(expect(Tok::RBrace, "'}'"));
    return expr_result(std::move(node));
}

Result<Expr> Parser::parse_lambda_keyword() {
    advance();  // LAMBDA
    Lambda node{.body = Box<Expr>(nullptr)};
    node.syntax = LambdaSyntax::Keyword;
    // At least one parameter, comma-separated, before the ':' that starts the body.
    while (true) {
        TRY_REF(param, parse_identifier());
        node.params.push_back(std::move(param));
        if (!accept(Tok::Comma)) break;
    }
    CHECK(expect(Tok::Colon, "':'"));
    TRY_REF(body, parse_expr());
    node.body = std::move(body);
    return expr_result(std::move(node));
}

// EXTRACT(f FROM e), SUBSTRING(e FROM a FOR b), TRIM(BOTH x FROM e), POSITION(a IN b),
// OVERLAY(e PLACING w FROM f FOR n). Returns an error with an empty message when the call is an
// ordinary one (comma-separated arguments), so that the caller parses it as such.
Result<Expr> Parser::parse_special_call(Kw kw) {
    // open is the index of the '(' after the keyword. Each case checks the shape of the call
    // before consuming anything and returns an empty Failure when it does not fit, so the caller
    // can parse an ordinary call from the same token.
    std::size_t open = p_ + 1;
    switch (kw) {
        case Kw::EXTRACT: {
            // The field must be a word, string or quoted identifier directly followed by FROM; the
            // four tokens from the keyword through FROM are then skipped, and the field keeps its
            // text as written.
            const Token& field = peek(2);
            if (!(field.kind == Tok::Word || field.kind == Tok::String || field.kind == Tok::QuotedIdent) ||
                !at_kw(Kw::FROM, 3)) {
                return std::unexpected(Failure{});
            }
            p_ += 4;
            TRY_REF(value, parse_expr());
            CHECK(expect(Tok::RParen, "')'"));
            return expr_result(Extract{std::string(text(field)), std::move(value)});
        }
        case Kw::SUBSTRING: {
            // A FROM or FOR at the group's own level marks the special form; SUBSTRING(s, 1, 2)
            // has neither.
            if (!paren_group_has(open, Kw::FROM) && !paren_group_has(open, Kw::FOR)) return std::unexpected(Failure{});
            p_ += 2;
            Substring node{Box<Expr>(nullptr), std::nullopt, std::nullopt};
            TRY(node.expr, parse_expr());
            if (accept_kw(Kw::FROM)) {
                TRY_REF(from, parse_expr());
                node.from = Box<Expr>(std::move(from));
            }
            if (accept_kw(Kw::FOR)) {
                TRY_REF(for_, parse_expr());
                node.for_ = Box<Expr>(std::move(for_));
            }
            CHECK(expect(Tok::RParen, "')'"));
            return expr_result(std::move(node));
        }
        case Kw::TRIM: {
            // A position word right after '(' is enough; without one, a FROM at group level is
            // needed, as in TRIM('x' FROM s).
            bool where_word = at_kw(Kw::BOTH, 2) || at_kw(Kw::LEADING, 2) || at_kw(Kw::TRAILING, 2);
            if (!where_word && !paren_group_has(open, Kw::FROM)) return std::unexpected(Failure{});
            p_ += 2;
            Trim node{std::nullopt, std::nullopt, Box<Expr>(nullptr)};
            if (accept_kw(Kw::BOTH)) {
                node.where = TrimWhere::Both;
            } else if (accept_kw(Kw::LEADING)) {
                node.where = TrimWhere::Leading;
            } else if (accept_kw(Kw::TRAILING)) {
                node.where = TrimWhere::Trailing;
            }
            // When FROM does not follow directly, the expression read first is the characters to
            // remove if a FROM follows it, and the string itself otherwise.
            if (!at_kw(Kw::FROM)) {
                TRY_REF(what, parse_expr());
                if (!at_kw(Kw::FROM)) {
                    // TRIM(BOTH e): the expression is the string itself.
                    node.expr = std::move(what);
                    CHECK(expect(Tok::RParen, "')'"));
                    return expr_result(std::move(node));
                }
                node.what = Box<Expr>(std::move(what));
            }
            CHECK(expect_kw(Kw::FROM));
            TRY(node.expr, parse_expr());
            CHECK(expect(Tok::RParen, "')'"));
            return expr_result(std::move(node));
        }
        case Kw::POSITION: {
            if (!paren_group_has(open, Kw::IN)) return std::unexpected(Failure{});
            p_ += 2;
            // The needle is parsed at Precedence::Like, so that the IN separating the arguments is
            // left for expect_kw rather than read as an IN test.
            TRY_REF(needle, parse_subexpr(Precedence::Like));
            CHECK(expect_kw(Kw::IN));
            TRY_REF(haystack, parse_expr());
            CHECK(expect(Tok::RParen, "')'"));
            return expr_result(Position{std::move(needle), std::move(haystack)});
        }
        case Kw::OVERLAY: {
            // PLACING marks the special form; FROM is then required and FOR optional.
            if (!paren_group_has(open, Kw::PLACING)) return std::unexpected(Failure{});
            p_ += 2;
            Overlay node{Box<Expr>(nullptr), Box<Expr>(nullptr), Box<Expr>(nullptr), std::nullopt};
            TRY(node.expr, parse_expr());
            CHECK(expect_kw(Kw::PLACING));
            TRY(node.what, parse_expr());
            CHECK(expect_kw(Kw::FROM));
            TRY(node.from, parse_expr());
            if (accept_kw(Kw::FOR)) {
                TRY_REF(for_, parse_expr());
                node.for_ = Box<Expr>(std::move(for_));
            }
            CHECK(expect(Tok::RParen, "')'"));
            return expr_result(std::move(node));
        }
        default: return std::unexpected(Failure{});
    }
}

// Whether the parenthesised group opening at token `open` holds the keyword at its own level.
bool Parser::paren_group_has(std::size_t open, Kw kw) const {
    // Parentheses and brackets share one depth count, so a keyword inside a nested f(...) or [...]
    // is not at the group's level: SUBSTRING(f(a FROM b)) is no special form. A group with no
    // matching close gives false.
    std::size_t close = matching_close(open);
    if (close == kNoClose) return false;
    int depth = 0;
    for (std::size_t i = open + 1; i < close; ++i) {
        const Token& t = toks_[i];
        if (t.kind == Tok::LParen || t.kind == Tok::LBracket) {
            ++depth;
        } else if (t.kind == Tok::RParen || t.kind == Tok::RBracket) {
            --depth;
        } else if (depth == 0 && t.kind == Tok::Word && t.kw == kw) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Lists, ORDER BY, wildcards, data types, literals

Result<std::vector<Expr>> Parser::parse_expr_list() {
    // No trailing comma: every comma must be followed by an expression.
    std::vector<Expr> list;
    list.reserve(4);
    while (true) {
        TRY_REF(e, parse_expr());
        list.push_back(std::move(e));
        if (!accept(Tok::Comma)) break;
    }
    return list;
}

Result<std::vector<Expr>> Parser::parse_paren_expr_list(bool allow_empty) {
    CHECK(expect(Tok::LParen, "'('"));
    std::vector<Expr> list;
    // With allow_empty, () gives an empty list; a trailing comma is accepted only with
    // duckdb_extensions.
    if (allow_empty && accept(Tok::RParen)) return list;
    while (true) {
        TRY_REF(e, parse_expr());
        list.push_back(std::move(e));
        if (!accept(Tok::Comma)) break;
        if (d_.duckdb_extensions && at(Tok::RParen)) break;  // trailing comma
    }
    CHECK(expect(Tok::RParen, "')'"));
    return list;
}

Result<std::vector<OrderByExpr>> Parser::parse_order_by_list() {
    std::vector<OrderByExpr> list;
    while (true) {
        TRY_REF(item, parse_order_by_expr());
        list.push_back(std::move(item));
        if (!accept(Tok::Comma)) break;
    }
    return list;
}

Result<OrderByExpr> Parser::parse_order_by_expr() {
    TRY_REF(e, parse_expr());
    TRY_REF(options, parse_order_options());
    return OrderByExpr{std::move(e), options.asc, options.nulls_first};
}

Result<OrderByOptions> Parser::parse_order_options() {
    // Fields not written keep the defaults OrderByOptions gives them.
    OrderByOptions options;
    if (accept_kw(Kw::ASC)) {
        options.asc = true;
    } else if (accept_kw(Kw::DESC)) {
        options.asc = false;
    }
    if (at_kw(Kw::NULLS)) {
        if (at_kw(Kw::FIRST, 1)) {
            p_ += 2;
            options.nulls_first = true;
        } else if (at_kw(Kw::LAST, 1)) {
            p_ += 2;
            options.nulls_first = false;
        } else {
            // NULLS without FIRST or LAST is consumed and refused.
            advance();
            return std::unexpected(error_expected("FIRST or LAST"));
        }
    }
    return options;
}

bool Parser::at_qualified_wildcard() const {
    // Lookahead only: true for a name followed by any number of ". name" pairs and then ". *", as
    // in a.b.*; a.b without the star gives false.
    std::size_t i = 0;
    if (!(at(Tok::Word, i) || at(Tok::QuotedIdent, i))) return false;
    while (true) {
        if (!at(Tok::Dot, i + 1)) return false;
        if (at(Tok::Star, i + 2)) return true;
        if (!(at(Tok::Word, i + 2) || at(Tok::QuotedIdent, i + 2))) return false;
        i += 2;
    }
}

Result<QualifiedWildcard> Parser::parse_qualified_wildcard() {
    QualifiedWildcard wildcard;
    // Relies on at_qualified_wildcard: name and dot pairs are taken unchecked until the star.
    while (!at(Tok::Star)) {
        wildcard.qualifier.parts.push_back(make_ident(advance()));
        advance();  // .
    }
    advance();  // *
    TRY(wildcard.options, parse_wildcard_options());
    return wildcard;
}

Result<WildcardOptions> Parser::parse_wildcard_options() {
    WildcardOptions options;
    // The options may come in any order and repeat; the loop ends at the first token that starts
    // none of them. EXCEPT followed by '(' and a query is left alone, as it begins a set
    // operation.
    while (true) {
        if (at_kw(Kw::EXCLUDE)) {
            advance();
            auto parse_name = [&]() -> Result<ObjectName> { return parse_object_name(); };
            if (accept(Tok::LParen)) {
                while (true) {
                    TRY_REF(name, parse_name());
                    options.exclude.push_back(std::move(name));
                    if (!accept(Tok::Comma)) break;
                }
                CHECK(expect(Tok::RParen, "')'"));
            } else {
                TRY_REF(name, parse_name());
                options.exclude.push_back(std::move(name));
            }
        } else if (at_kw(Kw::EXCEPT) && at(Tok::LParen, 1) && !at_query_start(2)) {
            p_ += 2;
            while (true) {
                TRY_REF(name, parse_identifier());
                options.except.push_back(std::move(name));
                if (!accept(Tok::Comma)) break;
            }
            CHECK(expect(Tok::RParen, "')'"));
        } else if (at_kw(Kw::REPLACE) && at(Tok::LParen, 1)) {
            p_ += 2;
            while (true) {
                TRY_REF(e, parse_expr());
                CHECK(expect_kw(Kw::AS));
                TRY_REF(alias, parse_identifier());
                options.replace.push_back(ReplaceItem{std::move(e), std::move(alias)});
                if (!accept(Tok::Comma)) break;
            }
            CHECK(expect(Tok::RParen, "')'"));
        } else if (at_kw(Kw::RENAME)) {
            advance();
            // Without parentheses RENAME takes a single item; with them, a comma-separated list.
            bool parens = accept(Tok::LParen);
            while (true) {
                TRY_REF(from, parse_object_name());
                CHECK(expect_kw(Kw::AS));
                TRY_REF(to, parse_identifier());
                options.rename.push_back(RenameItem{std::move(from), std::move(to)});
                if (!parens || !accept(Tok::Comma)) break;
            }
            if (parens) CHECK(expect(Tok::RParen, "')'"));
        } else {
            break;
        }
    }
    return options;
}

// Builds the type's text from the tokens as written; the upper-cased first word serves only to
// recognise multiword types, while the words collected keep their own spelling.
Result<DataType> Parser::parse_data_type() {
    std::vector<RawToken> words;
    auto take_word = [&]() { words.push_back(RawToken{RawTokenKind::Word, std::string(text(advance()))}); };
    if (!at(Tok::Word) && !at(Tok::QuotedIdent)) return std::unexpected(error_expected("a data type"));
    std::string first = upper_ascii(text(peek()));
    take_word();
    while (at(Tok::Dot) && (at(Tok::Word, 1) || at(Tok::QuotedIdent, 1))) {
        words.push_back(RawToken{RawTokenKind::Punct, "."});
        advance();
        take_word();
    }
    if (first == "DOUBLE" && at_word("PRECISION")) take_word();
    if ((first == "CHARACTER" || first == "CHAR" || first == "NATIONAL" || first == "BIT") && at_word("VARYING")) {
        take_word();
    }
    // Used twice: before the parenthesised arguments for TIMESTAMP WITH TIME ZONE, and after them
    // for TIMESTAMP(3) WITH TIME ZONE, where the words taken after `before` are appended by hand.
    auto time_zone_suffix = [&]() {
        if ((first == "TIMESTAMP" || first == "TIME") && (at_kw(Kw::WITH) || at_kw(Kw::WITHOUT)) &&
            at_kw(Kw::TIME, 1) && at_kw(Kw::ZONE, 2)) {
            take_word();
            take_word();
            take_word();
        }
    };
    time_zone_suffix();
    std::string out;
    append_raw_tokens(out, words, true);
    // The angle brackets are copied token by token while depth counts them, a >> closing two
    // levels. For ARRAY<MAP<INT, INT>> depth goes 1, 2 and back to 0 at >>, printing
    // ARRAY<MAP<INT, INT>>; a word after a word gets a blank (STRUCT<a INT>) and a comma gets one
    // after it.
    if (at(Tok::Lt) && d_.kind == DialectKind::Generic && (first == "ARRAY" || first == "MAP" || first == "STRUCT")) {
        // ARRAY<INT>, MAP<STRING, INT>, STRUCT<a INT>: names, numbers and the brackets and commas between
        // them, nothing that would print as another operator. Empty brackets would print as `<>`, the
        // not-equal operator.
        int depth = 0;
        bool blank = false;
        Tok previous = Tok::Eof;
        do {
            const Token& t = peek();
            bool allowed = t.kind == Tok::Word || t.kind == Tok::QuotedIdent || t.kind == Tok::Number ||
                           t.kind == Tok::Comma || t.kind == Tok::Lt || t.kind == Tok::Gt ||
                           t.kind == Tok::ShiftRight || t.kind == Tok::Colon;
            // A '>' or '>>' right after '<' is refused, so <> never reaches the output.
            if (previous == Tok::Lt && (t.kind == Tok::Gt || t.kind == Tok::ShiftRight)) allowed = false;
            if (!allowed) return std::unexpected(error_expected("a type argument or '>'"));
            previous = t.kind;
            if (t.kind == Tok::Lt) ++depth;
            if (t.kind == Tok::Gt) --depth;
            if (t.kind == Tok::ShiftRight) depth -= 2;
            bool word = t.kind == Tok::Word || t.kind == Tok::QuotedIdent || t.kind == Tok::Number;
            if (blank && word) out += ' ';
            out += text(advance());
            if (t.kind == Tok::Comma) out += ' ';
            blank = word;
        } while (depth > 0);
        // A '>>' that closes one level too many, as in ARRAY<INT>>, ends the loop below zero and
        // is refused.
        if (depth < 0) return std::unexpected(error_expected("a data type"));
    }
    // Tokens up to the matching ')' are taken as raw tokens; reaching the end or a ';' first is an
    // error.
    if (at(Tok::LParen)) {
        std::vector<RawToken> group;
        int depth = 0;
        do {
            const Token& t = peek();
            if (t.kind == Tok::Eof || t.kind == Tok::Semicolon) return std::unexpected(error_expected("')'"));
            if (t.kind == Tok::LParen) ++depth;
            if (t.kind == Tok::RParen) --depth;
            group.push_back(raw_token(advance()));
            // Type words inside the arguments keep their spelling.
            if (group.back().kind == RawTokenKind::Keyword) group.back().text = std::string(text(t));
        } while (depth > 0);
        append_raw_tokens(out, group, true);
        std::size_t before = words.size();
        time_zone_suffix();
        if (words.size() > before) {
            for (std::size_t i = before; i < words.size(); ++i) {
                out.push_back(' ');
                out += words[i].text;
            }
        }
    }
    // Each [] or [n] suffix is appended; only a number may stand between the brackets.
    while (at(Tok::LBracket)) {
        advance();
        out.push_back('[');
        if (at(Tok::Number)) out += text(advance());
        CHECK(expect(Tok::RBracket, "']'"));
        out.push_back(']');
    }
    return DataType{std::move(out)};
}

// The style comes from the low seven bits of the token's sub.
Expr Parser::make_string(const Token& t) const {
    std::string_view raw = text(t);
    auto style = static_cast<StringStyle>(t.sub & 0x7F);
    StringLit lit;
    lit.style = style;
    if (style == StringStyle::Dollar) {
        // A dollar string holds the tag twice: in $ab$xy$ab$ (10 bytes) tag_end is 3, the tag
        // "ab", delim 4, and the value the 10 - 8 = 2 bytes from offset 4, "xy". An empty tag,
        // $$x$$, gives delim 2 and the value "x".
        std::size_t tag_end = raw.find('$', 1);
        lit.tag = std::string(raw.substr(1, tag_end - 1));
        std::size_t delim = tag_end + 1;
        lit.value = std::string(raw.substr(delim, raw.size() - 2 * delim));
        return Expr(std::move(lit));
    }
    // The prefix before the opening quote is 0 bytes for a Single string, 2 for a Unicode one and
    // 1 for the other styles.
    std::size_t prefix = style == StringStyle::Single ? 0 : style == StringStyle::Unicode ? 2 : 1;
    if ((t.sub & kStringNeedsDecoding) != 0) {
        lit.value = decode_quoted(raw.substr(prefix), string_rules(style, d_));
    } else {
        // With nothing to decode, the value is the text between the two quotes: for 'ab' the two
        // bytes from offset 1.
        lit.value = std::string(raw.substr(prefix + 1, raw.size() - prefix - 2));
    }
    return Expr(std::move(lit));
}

}  // namespace sqlkit::detail
