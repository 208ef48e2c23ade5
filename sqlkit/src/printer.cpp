/*
 * Turns syntax trees into SQL text for one dialect. A single Printer appends to a caller-owned
 * string, walking down from statements through queries, set expressions, SELECT clauses, table
 * factors and joins to expressions, and ends at identifiers and literals. Each expression is told
 * the operator levels on its left and right, so parentheses appear only where the text would
 * otherwise read back as another tree. When a node cannot be written so the dialect reads it back,
 * text is still produced but the first such problem is kept; print_checked turns it into an error,
 * while print ignores it. Optional recorders collect identifiers, identifier nodes and parameters
 * in printed order for the lookup functions at the end.
 */
#include "sqlkit/printer.hpp"

#include <cctype>
#include <string_view>
#include <vector>

#include "blanks.hpp"
#include "integer_range.hpp"
#include "raw_text.hpp"
#include "sqlkit/precedence.hpp"

namespace sqlkit {

namespace {

// Appends SQL for any node to one output string. The fields left_ and right_ carry the surrounding
// operator levels from single() into the node overloads. negated_number_ and problem_ persist
// across calls for the printer's whole life, so one Printer serves one print run.
class Printer {
public:
    // Both references are kept, so the string and the dialect must outlive the printer. Text is
    // appended after whatever `out` already holds.
    Printer(std::string& out, const Dialect& dialect) : out_(out), d_(dialect) {}

    // ---- names and literals ---------------------------------------------------------------------

    // The first node that cannot be printed so that the dialect reads it back (see to_sql_checked).
    const std::string& problem() const { return problem_; }
    // Where every identifier printed is recorded too (none by default).
    void record_names(std::vector<std::string>* names) { names_ = names; }
    // Where every parameter printed is recorded too (none by default).
    void record_parameters(std::vector<const Parameter*>* parameters) { parameters_ = parameters; }
    // Where every identifier node printed is recorded too (none by default).
    void record_ident_nodes(std::vector<const Ident*>* nodes) { ident_nodes_ = nodes; }

    // Records the name and the node before any check, so the recorders see every identifier,
    // including ones flagged as unprintable. A flagged identifier is still written, so the output
    // is complete either way. Example: Double quote style with value a"b prints "a""b".
    void ident(const Ident& id) {
        if (names_) names_->push_back(id.value);
        if (ident_nodes_) ident_nodes_->push_back(&id);
        // Flagged but not returned from: quoted styles still print an empty pair of quotes, and
        // the bare style prints nothing.
        if (id.value.empty()) unprintable("an empty identifier");
        switch (id.quote) {
            case QuoteStyle::None:
                // The bare text is written even when the dialect would split or change it; only
                // the problem is recorded.
                if (!reads_as_one_word(id.value)) unprintable("a bare identifier the dialect reads otherwise");
                out_ += id.value;
                break;
            case QuoteStyle::Double: quoted(id.value, '"'); break;
            case QuoteStyle::Backtick: quoted(id.value, '`'); break;
            case QuoteStyle::Bracket:
                // Brackets have no escape for ']', so such a value cannot round-trip. It is
                // flagged and still printed.
                if (id.value.find(']') != std::string::npos) unprintable("a bracketed identifier holding ']'");
                out_ += '[';
                out_ += id.value;
                out_ += ']';
                break;
            // A single-quoted identifier goes through plain_string, so the dialect's backslash
            // rules apply to it as to any string literal.
            case QuoteStyle::Single: plain_string(id.value); break;
        }
    }

    // Whether the dialect reads `value`, printed bare, as that one word. DuckDB's blanks are found in the
    // whole printed text (print_checked).
    bool reads_as_one_word(std::string_view value) const {
        // LeadingBom refuses only a byte order mark at offset 0. Refuse rejects a Unicode blank
        // starting anywhere in the value. WordChars accepts everything. DuckDb also accepts here,
        // because its check runs later over the whole output.
        switch (d_.unicode_blanks) {
            case UnicodeBlanks::LeadingBom: return !detail::byte_order_mark_at(value, 0);
            case UnicodeBlanks::Refuse:
                for (std::size_t i = 0; i < value.size(); ++i) {
                    // Only a byte of 0x80 or more can begin a multi-byte blank, so ASCII bytes
                    // skip the lookup. A nonzero length means a blank starts at i.
                    if (static_cast<unsigned char>(value[i]) >= 0x80 && detail::unicode_blank_length(value, i) != 0)
                        return false;
                }
                return true;
            case UnicodeBlanks::WordChars:
            case UnicodeBlanks::DuckDb: return true;
        }
        // Reached only for an enumerator not listed in the switch; such values are treated as
        // readable.
        return true;
    }

    // Text between `quote` characters: the quote doubled inside (and, in ClickHouse, the backslash).
    void quoted(std::string_view value, char quote) {
        // Example: value it's with quote ' prints 'it''s'. Under backslash escapes, a\b prints
        // 'a\\b'. A NUL is written as \0; without backslash escapes it is also flagged, because
        // the dialect would not read \0 back as NUL.
        out_ += quote;
        for (char c : value) {
            if (c == '\0') {
                if (!d_.backslash_escapes) unprintable("a NUL character");
                out_ += "\\0";
                continue;
            }
            // The quote is always doubled. A backslash is doubled only when the dialect treats it
            // as an escape, so a\b stays a\b elsewhere.
            if (c == quote || (c == '\\' && d_.backslash_escapes)) out_ += c;
            out_ += c;
        }
        out_ += quote;
    }

    // A string literal without prefix, escaped for the dialect.
    void plain_string(std::string_view value) {
        // Under backslash escapes the body goes through backslash_escaped without octal. A quote
        // still becomes '', and newline, tab and the other listed controls become their letter
        // escapes. Otherwise only the quote is doubled.
        if (d_.backslash_escapes) {
            out_ += '\'';
            backslash_escaped(value, false);
            out_ += '\'';
        } else {
            quoted(value, '\'');
        }
    }

    // A body of backslash escapes: ClickHouse's ('\0' included), or PostgreSQL's E'..' (`octal`: other
    // control characters as octal escapes; NUL cannot be written).
    void backslash_escaped(std::string_view value, bool octal) {
        // Maps each byte on its own. The quote is doubled rather than backslash-escaped, and the
        // listed controls use letter escapes. With `octal` set, other control bytes become
        // three-digit octal escapes.
        for (char c : value) {
            switch (c) {
                case '\'': out_ += "''"; break;
                case '\\': out_ += "\\\\"; break;
                case '\n': out_ += "\\n"; break;
                case '\t': out_ += "\\t"; break;
                case '\r': out_ += "\\r"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\0':
                    if (octal) unprintable("a NUL character");
                    out_ += "\\0";
                    break;
                default:
                    // Only bytes 0x01..0x1F and 0x7F reach here, so the shifts act on non-negative
                    // values even if char is signed. Example: 0x1B gives digits 0,3,3, i.e. \033;
                    // 0x7F gives 1,7,7, i.e. \177.
                    if (octal && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
                        // The trailing 0 ends the array as a C string, so += appends exactly the
                        // four escape characters.
                        char escape[5] = {'\\', static_cast<char>('0' + ((c >> 6) & 7)), static_cast<char>('0' + ((c >> 3) & 7)),
                                          static_cast<char>('0' + (c & 7)), 0};
                        out_ += escape;
                    } else {
                        // Every other byte, including UTF-8 continuation bytes, is copied
                        // unchanged.
                        out_ += c;
                    }
                    break;
            }
        }
    }

    // Chooses the written form from the literal's style. Where the dialect lacks a prefixed form,
    // the value falls back to a plain literal with the same contents. Hex, bit and Unicode forms
    // are printed anyway and flagged.
    void string_lit(const StringLit& s) {
        switch (s.style) {
            case StringStyle::Single: plain_string(s.value); return;
            case StringStyle::National:
                // Without national strings the N is dropped and the value prints as a plain
                // literal.
                if (d_.national_strings) out_ += 'N';
                plain_string(s.value);
                return;
            case StringStyle::Escape:
                // Without E'' strings the value is printed as a plain literal, escaped by the
                // dialect's own rules.
                if (!d_.escape_strings) {
                    plain_string(s.value);
                    return;
                }
                out_ += "E'";
                backslash_escaped(s.value, true);
                out_ += '\'';
                return;
            case StringStyle::Dollar: {
                // The body ends at the first delimiter after the opening one.
                std::string delimiter = "$" + s.tag + "$";
                // Searching value+delimiter finds the appended copy at value.size() only if no
                // occurrence starts earlier, including one that straddles the join. Example: empty
                // tag, value a$: "a$$$" has "$$" at 1, not 2. $$a$$$ would close the body after a,
                // so it falls back to a plain literal.
                if (!d_.dollar_quotes || (s.value + delimiter).find(delimiter) != s.value.size()) {
                    plain_string(s.value);
                    return;
                }
                out_ += delimiter;
                out_ += s.value;
                out_ += delimiter;
                return;
            }
            case StringStyle::Hex:
            case StringStyle::Bit: {
                // Every digit is checked, and each bad one calls unprintable, but only the first
                // problem is kept. The text is printed as given.
                bool hex = s.style == StringStyle::Hex;
                for (char c : s.value) {
                    bool digit = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c == '0' || c == '1');
                    if (!digit) unprintable(hex ? "a hexadecimal literal with a non-hexadecimal digit" : "a bit string with a digit other than 0 and 1");
                }
                // Hex literals print in every dialect; bit strings are flagged where the dialect
                // lacks them, yet still written with the B prefix.
                if (!hex && !d_.bit_strings) unprintable("a bit string literal");
                out_ += hex ? "X'" : "B'";
                out_ += s.value;
                out_ += '\'';
                return;
            }
            case StringStyle::Unicode:
                // Printed only when the dialect's rule is exactly Yes; any other rule flags it.
                // The body is quoted with ', which also doubles backslashes under backslash
                // escapes.
                if (d_.unicode_strings != LexRule::Yes) unprintable("a Unicode escape string");
                out_ += "U&";
                quoted(s.value, '\'');
                return;
        }
    }

    // A non-empty printed_as list replaces parts in the output.
    void object_name(const ObjectName& name) { dotted(name.printed_as.empty() ? name.parts : name.printed_as); }
    // Each part goes through ident, so recording and checks apply per part. An empty list prints
    // nothing.
    void dotted(const std::vector<Ident>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out_ += '.';
            ident(parts[i]);
        }
    }

    void ident_list(const std::vector<Ident>& idents) {
        for (std::size_t i = 0; i < idents.size(); ++i) {
            if (i > 0) out_ += ", ";
            ident(idents[i]);
        }
    }

    // ---- expressions ----------------------------------------------------------------------------

    // Prints `e` after an operator of level `left` (whose right operand it begins; Lowest at the start
    // of a list or bracket) and before one of level `right` (Lowest before a bracket, a comma, a keyword
    // or the end), adding parentheses only where the text would otherwise read back as another tree.
    // Chains of binary operators are walked with an explicit stack.
    void expr(const Expr& e, Precedence left = Precedence::Lowest, Precedence right = Precedence::Lowest) {
        // These forms cannot be split by a neighbouring operator, so they are printed without
        // asking needs_parentheses.
        if (e.is<Ident>() || e.is<CompoundIdentifier>() || e.is<StringLit>() || e.is<Function>()) {
            single(e, false, left, right);  // names, strings and calls never need parentheses
            return;
        }
        // Every other non-binary node decides its parentheses once, from the levels it sits
        // between.
        if (!e.is<BinaryOp>()) {
            single(e, needs_parentheses(e, left, right, d_), left, right);
            return;
        }
        // A small stack on the frame; longer chains spill into a vector.
        struct Item {
            const Expr* node;
            Precedence left;
            Precedence right;
            std::string_view text;
        };
        // Chains up to this depth use no heap; deeper ones spill into `spilled`.
        constexpr std::size_t kInline = 16;
        Item inline_items[kInline];
        std::size_t inline_size = 0;
        std::vector<Item> spilled;
        // Once anything has spilled, all later pushes go to the vector too. Spilled items are
        // therefore always newer than inline ones, and popping the vector first keeps one
        // last-in-first-out order across both stores.
        auto push = [&](Item item) {
            if (spilled.empty() && inline_size < kInline) {
                inline_items[inline_size++] = item;
            } else {
                spilled.push_back(item);
            }
        };
        auto pop = [&]() {
            if (!spilled.empty()) {
                Item item = spilled.back();
                spilled.pop_back();
                return item;
            }
            return inline_items[--inline_size];
        };
        // The root starts with the caller's levels and no text.
        push({&e, left, right, {}});
        while (inline_size > 0 || !spilled.empty()) {
            Item item = pop();
            // An item without a node is literal text: an operator separator or a closing
            // parenthesis.
            if (item.node == nullptr) {
                out_ += item.text;
                continue;
            }
            const Expr& node = *item.node;
            // Parentheses are decided per operand, from the levels of the operators beside it in
            // the chain.
            bool parens = needs_parentheses(node, item.left, item.right, d_);
            const auto* op = node.get_if<BinaryOp>();
            // A non-binary operand prints at once through single(). Its own children may re-enter
            // expr through child().
            if (op == nullptr) {
                single(node, parens, item.left, item.right);
                continue;
            }
            // The operator's binding gives the level it shows to its left operand and to its right
            // one. The outer levels pass through to the far ends of the chain.
            Binding sides = binding(op->op, d_);
            // Inside a new pair of parentheses the chain's outer ends face nothing, so they reset
            // to Lowest.
            Precedence outer_left = parens ? Precedence::Lowest : item.left;
            Precedence outer_right = parens ? Precedence::Lowest : item.right;
            // Pushes go in reverse output order, with ")" first so it pops last. Example: a + b *
            // c pushes [b*c, " + ", a]; a pops and prints, then " + ", then b*c expands the same
            // way. A missing operand box pushes nothing and prints nothing.
            if (parens) push({nullptr, {}, {}, ")"});
            if (op->right) push({op->right.get(), sides.right, outer_right, {}});
            push({nullptr, {}, {}, binary_separator(op->op)});
            if (op->left) push({op->left.get(), outer_left, sides.left, {}});
            // "(" is written now, before the pushed left operand pops, so it precedes the whole
            // operation.
            if (parens) out_ += '(';
        }
    }

    // The operator with a blank on each side.
    static std::string_view binary_separator(BinaryOperator op) {
        // Maps each operator to its token with a blank on each side; the blanks also keep adjacent
        // operator characters apart.
        switch (op) {
            case BinaryOperator::Or: return " OR ";
            case BinaryOperator::And: return " AND ";
            case BinaryOperator::Xor: return " XOR ";
            case BinaryOperator::Eq: return " = ";
            case BinaryOperator::NotEq: return " <> ";
            case BinaryOperator::Lt: return " < ";
            case BinaryOperator::LtEq: return " <= ";
            case BinaryOperator::Gt: return " > ";
            case BinaryOperator::GtEq: return " >= ";
            case BinaryOperator::Spaceship: return " <=> ";
            case BinaryOperator::Plus: return " + ";
            case BinaryOperator::Minus: return " - ";
            case BinaryOperator::Multiply: return " * ";
            case BinaryOperator::Divide: return " / ";
            case BinaryOperator::Modulo: return " % ";
            case BinaryOperator::IntDivide: return " // ";
            case BinaryOperator::Power: return " ^ ";
            case BinaryOperator::Concat: return " || ";
            case BinaryOperator::BitAnd: return " & ";
            case BinaryOperator::BitOr: return " | ";
            case BinaryOperator::BitXor: return " # ";
            case BinaryOperator::ShiftLeft: return " << ";
            case BinaryOperator::ShiftRight: return " >> ";
            case BinaryOperator::Arrow: return " -> ";
            case BinaryOperator::LongArrow: return " ->> ";
            case BinaryOperator::HashArrow: return " #> ";
            case BinaryOperator::HashLongArrow: return " #>> ";
            case BinaryOperator::HashMinus: return " #- ";
            case BinaryOperator::AtArrow: return " @> ";
            case BinaryOperator::ArrowAt: return " <@ ";
            case BinaryOperator::Overlap: return " && ";
            case BinaryOperator::AtAt: return " @@ ";
            case BinaryOperator::AtQuestion: return " @? ";
            case BinaryOperator::Question: return " ? ";
            case BinaryOperator::QuestionPipe: return " ?| ";
            case BinaryOperator::QuestionAnd: return " ?& ";
            case BinaryOperator::RegexMatch: return " ~ ";
            case BinaryOperator::RegexIMatch: return " ~* ";
            case BinaryOperator::RegexNotMatch: return " !~ ";
            case BinaryOperator::RegexNotIMatch: return " !~* ";
            case BinaryOperator::LikeOp: return " ~~ ";
            case BinaryOperator::ILikeOp: return " ~~* ";
            case BinaryOperator::NotLikeOp: return " !~~ ";
            case BinaryOperator::NotILikeOp: return " !~~* ";
            case BinaryOperator::StartsWith: return " ^@ ";
            case BinaryOperator::Distance: return " <-> ";
        }
        // Reached only for an operator value not listed in the switch.
        return " ? ";
    }

    // Prints one node; `left_` and `right_` are the levels of the operators around it, for its first and
    // last operands.
    void single(const Expr& e, bool parens, Precedence left, Precedence right) {
        // left_ and right_ are set before the visit so that each node overload can read them.
        // Every child call runs single again and overwrites them, so overloads that need right_
        // after printing a child copy it first.
        if (parens) out_ += '(';
        left_ = parens ? Precedence::Lowest : left;
        right_ = parens ? Precedence::Lowest : right;
        // Dispatches to the node overload for the expression's alternative.
        std::visit([this](const auto& node) { this->node(node); }, static_cast<const ExprVariant&>(e));
        if (parens) out_ += ')';
    }

    // A null box prints nothing, so optional operands can be passed straight through.
    void child(const Box<Expr>& e, Precedence left = Precedence::Lowest, Precedence right = Precedence::Lowest) {
        if (e) expr(*e, left, right);
    }

    // Commas bound every item, so each prints with Lowest on both sides.
    void expr_list(const std::vector<Expr>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            expr(list[i]);
        }
    }

    void node(const Ident& e) { ident(e); }
    void node(const CompoundIdentifier& e) {
        for (std::size_t i = 0; i < e.parts.size(); ++i) {
            if (i > 0) out_ += '.';
            ident(e.parts[i]);
        }
    }
    void node(const NumberLit& e) {
        // The second argument tells whether this is the literal a minus sign was just printed
        // before. The check compares by address with negated_number_. The stored text is written
        // unchanged either way.
        if (detail::integer_literal_rounds(e.text, &e == negated_number_, d_)) {
            unprintable("an integer literal the database would read as another number");
        }
        out_ += e.text;
    }
    void node(const StringLit& e) { string_lit(e); }
    void node(const BoolLit& e) { out_ += e.value ? "true" : "false"; }
    void node(const NullLit&) { out_ += "NULL"; }
    // Prints the type's text, a blank, then the value as a plain string literal.
    void node(const TypedString& e) {
        out_ += e.type.text;
        out_ += ' ';
        plain_string(e.value);
    }
    void node(const Interval& e) {
        // Copied before child() overwrites right_.
        Precedence right = right_;
        out_ += "INTERVAL ";
        // The value is a unary operand on its left. When a unit word follows, that word ends it,
        // so its right side is Lowest. Otherwise the operator after the interval bounds it.
        child(e.value, Precedence::Unary, e.unit.empty() ? right : Precedence::Lowest);
        if (!e.unit.empty()) {
            out_ += ' ';
            out_ += e.unit;
        }
    }
    void node(const Parameter& e) {
        // Recorded before writing, in printed order; duplicates are kept.
        if (parameters_) parameters_->push_back(&e);
        out_ += e.text;
    }
    void node(const UnaryOp& e) {
        Precedence right = right_;
        // The operand takes every operator that binds tighter than the prefix operator's level.
        Precedence level = precedence(e.op, d_);
        // NOT is written as a word with a blank, so the spacing step below is not needed for it.
        if (e.op == UnaryOperator::Not) {
            out_ += "NOT ";
            child(e.expr, level, right);
            return;
        }
        // Records where the operand begins so its first character can be tested.
        out_ += operator_sql(e.op);
        std::size_t start = out_.size();
        // Set just before the operand prints, so node(NumberLit) can tell that it is the negated
        // literal. negated_number looks through Nested, so -(9) is matched too. The field is not
        // reset afterwards.
        if (e.op == UnaryOperator::Minus) negated_number_ = negated_number(*e.expr);
        child(e.expr, level, right);
        // Keep the operator apart from an operand that begins with an operator character: "- -x" would
        // start a comment, "-*" or "@-" would read as one operator.
        if (start < out_.size() && std::string_view("+-*/<>=~!@#%^&|`?").find(out_[start]) != std::string_view::npos) {
            // Example: Minus over an operand printed as -1 gives "--1", and the blank turns it
            // into "- -1".
            out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), ' ');
        }
    }
    // Prints recursively, with the outer levels from single() on its far sides and the operator's
    // binding between them.
    void node(const BinaryOp& e) {
        Precedence left = left_;
        Precedence right = right_;
        Binding sides = binding(e.op, d_);
        child(e.left, left, sides.left);
        out_ += binary_separator(e.op);
        child(e.right, sides.right, right);
    }
    void node(const IsCheck& e) {
        // is_level on the right stops operators weaker than IS from being read into the operand
        // before it.
        child(e.expr, left_, is_level(d_));
        out_ += e.negated ? " IS NOT " : " IS ";
        switch (e.kind) {
            case IsKind::Null: out_ += "NULL"; break;
            case IsKind::True: out_ += "TRUE"; break;
            case IsKind::False: out_ += "FALSE"; break;
            case IsKind::Unknown: out_ += "UNKNOWN"; break;
        }
    }
    void node(const IsDistinctFrom& e) {
        Precedence right = right_;
        // The left operand is bounded by is_level on its right, and the right operand by is_level
        // on its left, with the outer right level copied beforehand.
        child(e.left, left_, is_level(d_));
        out_ += e.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
        child(e.right, is_level(d_), right);
    }
    void node(const Like& e) {
        Precedence right = right_;
        // like_level on the right keeps weaker operators from being read into the tested
        // expression.
        child(e.expr, left_, like_level(d_));
        out_ += e.negated ? " NOT " : " ";
        switch (e.kind) {
            case LikeKind::Like: out_ += "LIKE "; break;
            case LikeKind::ILike: out_ += "ILIKE "; break;
            case LikeKind::SimilarTo: out_ += "SIMILAR TO "; break;
            case LikeKind::Glob: out_ += "GLOB "; break;
            case LikeKind::Regexp: out_ += "REGEXP "; break;
            case LikeKind::RLike: out_ += "RLIKE "; break;
            case LikeKind::Match: out_ += "MATCH "; break;
        }
        // With an ESCAPE clause the keyword ends the pattern, so its right side is Lowest.
        // Otherwise the outer operator bounds it.
        child(e.pattern, like_level(d_), e.escape ? Precedence::Lowest : right);
        if (e.escape) {
            out_ += " ESCAPE ";
            child(*e.escape, like_level(d_), right);
        }
    }
    void node(const InList& e) {
        // The list items sit inside parentheses, so expr_list prints each one at Lowest.
        child(e.expr, left_, like_level(d_));
        out_ += e.negated ? " NOT IN (" : " IN (";
        expr_list(e.list);
        out_ += ')';
    }
    void node(const InSubquery& e) {
        // The subquery is printed inside the IN parentheses; a null subquery leaves them empty.
        child(e.expr, left_, like_level(d_));
        out_ += e.negated ? " NOT IN (" : " IN (";
        if (e.subquery) query(*e.subquery);
        out_ += ')';
    }
    void node(const Between& e) {
        Precedence right = right_;
        child(e.expr, left_, like_level(d_));
        out_ += e.negated ? " NOT BETWEEN " : " BETWEEN ";
        if (e.symmetric) out_ += "SYMMETRIC ";
        // The AND keyword that follows is given as the low bound's right level, so an AND inside
        // it cannot read as the BETWEEN separator.
        child(e.low, like_level(d_), Precedence::And);
        out_ += " AND ";
        child(e.high, like_level(d_), right);
    }
    void node(const AnyAll& e) {
        // The left side is bounded by the comparison level, because a comparison operator follows
        // it.
        child(e.left, left_, Precedence::Comparison);
        out_ += binary_separator(e.op);
        // Any quantifier other than Any and All prints SOME.
        out_ += e.quantifier == Quantifier::Any ? "ANY " : e.quantifier == Quantifier::All ? "ALL " : "SOME ";
        // A subquery prints its own parentheses; any other operand is wrapped here so the
        // quantifier applies to one bracketed value.
        if (e.right && e.right->is<Subquery>()) {
            child(e.right);
        } else {
            out_ += '(';
            child(e.right);
            out_ += ')';
        }
    }
    void node(const Case& e) {
        // Every part is bounded by keywords (WHEN, THEN, ELSE, END), so all of them print at
        // Lowest.
        out_ += "CASE";
        if (e.operand) {
            out_ += ' ';
            child(*e.operand);
        }
        for (const CaseWhen& w : e.whens) {
            out_ += " WHEN ";
            expr(w.condition);
            out_ += " THEN ";
            expr(w.result);
        }
        if (e.else_result) {
            out_ += " ELSE ";
            child(*e.else_result);
        }
        out_ += " END";
    }
    void node(const Cast& e) {
        // The :: form is used only when the node asks for it and the dialect has it. Otherwise a
        // DoubleColon cast is printed as CAST(expr AS type).
        if (e.kind == CastKind::DoubleColon && d_.double_colon_cast) {
            // Postfix binds tightest, so any operand that is not a single term before :: gets
            // parentheses.
            child(e.expr, left_, Precedence::Postfix);
            out_ += "::";
            out_ += e.type.text;
            return;
        }
        // TryCast and SafeCast keep their own words; every other kind prints CAST.
        out_ += e.kind == CastKind::TryCast ? "TRY_CAST(" : e.kind == CastKind::SafeCast ? "SAFE_CAST(" : "CAST(";
        child(e.expr);
        out_ += " AS ";
        out_ += e.type.text;
        out_ += ')';
    }
    void node(const Extract& e) {
        out_ += "EXTRACT(";
        out_ += e.field;
        out_ += " FROM ";
        child(e.expr);
        out_ += ')';
    }
    void node(const Substring& e) {
        out_ += "SUBSTRING(";
        child(e.expr);
        if (e.from) {
            out_ += " FROM ";
            child(*e.from);
        }
        if (e.for_) {
            out_ += " FOR ";
            child(*e.for_);
        }
        out_ += ')';
    }
    void node(const Trim& e) {
        out_ += "TRIM(";
        // The side word is written only when set; an unset side prints nothing.
        if (e.where) {
            out_ += *e.where == TrimWhere::Both ? "BOTH " : *e.where == TrimWhere::Leading ? "LEADING " : "TRAILING ";
        }
        if (e.what) {
            child(*e.what);
            out_ += ' ';
        }
        out_ += "FROM ";
        child(e.expr);
        out_ += ')';
    }
    void node(const Position& e) {
        out_ += "POSITION(";
        // Like levels on both sides keep an operand with IN, or anything weaker, from merging with
        // the IN keyword.
        child(e.needle, Precedence::Like, Precedence::Like);
        out_ += " IN ";
        child(e.haystack);
        out_ += ')';
    }
    void node(const Overlay& e) {
        out_ += "OVERLAY(";
        child(e.expr);
        out_ += " PLACING ";
        child(e.what);
        out_ += " FROM ";
        child(e.from);
        if (e.for_) {
            out_ += " FOR ";
            child(*e.for_);
        }
        out_ += ')';
    }
    void node(const Collate& e) {
        // The Collate level on the right keeps weaker operators out of the collated operand.
        child(e.expr, left_, Precedence::Collate);
        out_ += " COLLATE ";
        object_name(e.collation);
    }
    void node(const AtTimeZone& e) {
        Precedence right = right_;
        // The zone is bounded on its left by AtTimeZone and on its right by the outer level,
        // copied before the first child overwrites right_.
        child(e.timestamp, left_, Precedence::AtTimeZone);
        out_ += " AT TIME ZONE ";
        child(e.zone, Precedence::AtTimeZone, right);
    }
    // A named argument prints its name and the operator that joins it to the value. The value is
    // an expression, * or qualifier.*, each with its wildcard options.
    void function_arg(const FunctionArg& arg) {
        if (arg.name) {
            ident(*arg.name);
            switch (arg.op) {
                case ArgOperator::ColonEquals: out_ += " := "; break;
                case ArgOperator::Equals: out_ += " = "; break;
                // Every operator other than := and = prints =>.
                default: out_ += " => "; break;
            }
        }
        std::visit([this](const auto& value) { arg_value(value); }, arg.value);
    }
    void arg_value(const Expr& e) { expr(e); }
    void arg_value(const Wildcard& w) {
        out_ += '*';
        wildcard_options(w.options);
    }
    void arg_value(const QualifiedWildcard& w) {
        object_name(w.qualifier);
        out_ += ".*";
        wildcard_options(w.options);
    }
    void null_treatment(NullTreatment n) { out_ += n == NullTreatment::IgnoreNulls ? "IGNORE NULLS" : "RESPECT NULLS"; }
    // DISTINCT or ALL goes first inside the parentheses. ORDER BY and IGNORE/RESPECT NULLS go
    // after the arguments, still inside them.
    void function_args(const FunctionArgList& list) {
        out_ += '(';
        if (list.duplicate == DuplicateTreatment::Distinct) out_ += "DISTINCT ";
        if (list.duplicate == DuplicateTreatment::All) out_ += "ALL ";
        for (std::size_t i = 0; i < list.args.size(); ++i) {
            if (i > 0) out_ += ", ";
            function_arg(list.args[i]);
        }
        if (!list.order_by.empty()) {
            out_ += " ORDER BY ";
            order_by_list(list.order_by);
        }
        if (list.null_treatment) {
            out_ += ' ';
            null_treatment(*list.null_treatment);
        }
        out_ += ')';
    }
    // The name is followed, in order, by an optional parameter list in its own parentheses and the
    // argument list. Then come WITHIN GROUP, FILTER, null treatment and OVER.
    void node(const Function& e) {
        object_name(e.name);
        if (e.parameters) {
            out_ += '(';
            expr_list(*e.parameters);
            out_ += ')';
        }
        if (e.args) function_args(*e.args);
        if (!e.within_group.empty()) {
            out_ += " WITHIN GROUP (ORDER BY ";
            order_by_list(e.within_group);
            out_ += ')';
        }
        if (e.filter) {
            out_ += " FILTER (WHERE ";
            child(*e.filter);
            out_ += ')';
        }
        if (e.null_treatment) {
            out_ += ' ';
            null_treatment(*e.null_treatment);
        }
        // OVER prints only when both the outer value and the pointer inside it are present.
        if (e.over && *e.over) {
            out_ += " OVER ";
            // The window is either a named window, printed bare, or an inline specification in
            // parentheses.
            if (const auto* name = std::get_if<Ident>(&**e.over)) {
                ident(*name);
            } else {
                window_spec(std::get<WindowSpec>(**e.over));
            }
        }
    }
    void node(const Exists& e) {
        // The NOT belongs to the keyword; a null subquery leaves empty parentheses.
        out_ += e.negated ? "NOT EXISTS (" : "EXISTS (";
        if (e.subquery) query(*e.subquery);
        out_ += ')';
    }
    void node(const Subquery& e) {
        out_ += '(';
        if (e.query) query(*e.query);
        out_ += ')';
    }
    void node(const Array& e) {
        // The ARRAY keyword is optional before the bracket list.
        if (e.keyword) out_ += "ARRAY";
        out_ += '[';
        expr_list(e.elems);
        out_ += ']';
    }
    void node(const ArraySubquery& e) {
        out_ += "ARRAY(";
        if (e.query) query(*e.query);
        out_ += ')';
    }
    void node(const Subscript& e) {
        // The subscripted value is bounded by Postfix, so anything but a single term gets
        // parentheses.
        child(e.expr, left_, Precedence::Postfix);
        out_ += '[';
        if (e.index) child(*e.index);
        // Slice form: index, colon, optional upper bound, and a second colon only when a step
        // exists. Example: [1:] has an index and no upper bound.
        if (e.slice) {
            out_ += ':';
            if (e.upper) child(*e.upper);
            if (e.step) {
                out_ += ':';
                child(*e.step);
            }
        }
        out_ += ']';
    }
    // The value before .field or .method(): a number is put in parentheses (1.x reads as 1. AS x).
    void receiver(const Box<Expr>& e) {
        // The number is printed at Lowest inside the added parentheses.
        if (e && e->is<NumberLit>()) {
            out_ += '(';
            child(e);
            out_ += ')';
        } else {
            // Postfix on the right, as for subscripts, keeps the dot attached to a single term.
            child(e, left_, Precedence::Postfix);
        }
    }
    void node(const FieldAccess& e) {
        receiver(e.expr);
        out_ += '.';
        ident(e.field);
    }
    void node(const MethodCall& e) {
        receiver(e.receiver);
        out_ += '.';
        // The call prints at Lowest after the dot.
        child(e.call);
    }
    // Keys and values each print at Lowest between the braces and separators.
    void dict_fields(const std::vector<DictField>& fields) {
        out_ += '{';
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out_ += ", ";
            expr(fields[i].key);
            out_ += ": ";
            expr(fields[i].value);
        }
        out_ += '}';
    }
    void node(const StructLit& e) { dict_fields(e.fields); }
    // The same braces as a struct literal, with a MAP prefix.
    void node(const MapLit& e) {
        out_ += "MAP ";
        dict_fields(e.entries);
    }
    // Keyword syntax is LAMBDA params: body; arrow syntax is params -> body. The body runs to the
    // next operator of the surrounding right level.
    void node(const Lambda& e) {
        Precedence right = right_;
        if (e.syntax == LambdaSyntax::Keyword) {
            out_ += "LAMBDA ";
            ident_list(e.params);
            out_ += ": ";
        } else {
            // Only one parameter is written bare. Zero or several get parentheses, so zero prints
            // "() -> ".
            if (e.params.size() == 1) {
                ident(e.params[0]);
            } else {
                out_ += '(';
                ident_list(e.params);
                out_ += ')';
            }
            out_ += " -> ";
        }
        child(e.body, Precedence::Lowest, right);
    }
    void node(const Tuple& e) {
        out_ += '(';
        expr_list(e.items);
        // The trailing comma makes a one-item tuple distinct from a parenthesised expression, e.g.
        // (x,).
        if (e.items.size() == 1) out_ += ',';
        out_ += ')';
    }
    void node(const Nested& e) {
        out_ += '(';
        child(e.expr);
        out_ += ')';
    }
    // Prints a parenthesised list of sets, where each set is itself parenthesised unless
    // bare_singletons lets a one-item set stand alone. All three callers here pass true. An empty
    // list prints ().
    void sets(const std::vector<std::vector<Expr>>& list, bool bare_singletons) {
        out_ += '(';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            if (bare_singletons && list[i].size() == 1) {
                // A lone expression that prints with an opening parenthesis would read as a set: it
                // keeps parentheses of its own.
                std::size_t start = out_.size();
                expr(list[i][0]);
                if (out_.size() > start && out_[start] == '(') {
                    // Example: a singleton printed as (a, b) becomes ((a, b)), so it stays one
                    // element and is not read as a two-item set.
                    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), '(');
                    out_ += ')';
                }
            } else {
                out_ += '(';
                expr_list(list[i]);
                out_ += ')';
            }
        }
        out_ += ')';
    }
    void node(const GroupingSets& e) {
        out_ += "GROUPING SETS ";
        sets(e.sets, true);
    }
    void node(const Cube& e) {
        out_ += "CUBE ";
        sets(e.sets, true);
    }
    void node(const Rollup& e) {
        out_ += "ROLLUP ";
        sets(e.sets, true);
    }
    void node(const DefaultValue&) { out_ += "DEFAULT"; }
    // options is dereferenced without a check, so it must be present.
    void node(const StarExpr& e) {
        out_ += '*';
        wildcard_options(*e.options);
    }
    void node(const ListComprehension& e) {
        // Prints [expr FOR var IN list] with an optional IF condition, each part at Lowest between
        // its keywords.
        out_ += '[';
        child(e.expr);
        out_ += " FOR ";
        ident(e.var);
        out_ += " IN ";
        child(e.list);
        if (e.condition) {
            out_ += " IF ";
            child(*e.condition);
        }
        out_ += ']';
    }

    // ---- windows, ORDER BY, wildcards ---------------------------------------------------------------

    void order_by_options(const std::optional<bool>& asc, const std::optional<bool>& nulls_first) {
        if (asc) out_ += *asc ? " ASC" : " DESC";
        if (nulls_first) out_ += *nulls_first ? " NULLS FIRST" : " NULLS LAST";
    }
    void order_by_expr(const OrderByExpr& o) {
        expr(o.expr);
        order_by_options(o.asc, o.nulls_first);
    }
    void order_by_list(const std::vector<OrderByExpr>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            order_by_expr(list[i]);
        }
    }
    // The ALL form takes the options of o.all; otherwise the expression list prints and o.all is
    // not read.
    void order_by(const OrderBy& o) {
        out_ += "ORDER BY ";
        if (o.all) {
            out_ += "ALL";
            order_by_options(o.all->asc, o.all->nulls_first);
        } else {
            order_by_list(o.exprs);
        }
    }
    void frame_bound(const FrameBound& b) {
        switch (b.kind) {
            case FrameBoundKind::CurrentRow: out_ += "CURRENT ROW"; return;
            case FrameBoundKind::UnboundedPreceding: out_ += "UNBOUNDED PRECEDING"; return;
            case FrameBoundKind::UnboundedFollowing: out_ += "UNBOUNDED FOLLOWING"; return;
            case FrameBoundKind::Preceding:
            case FrameBoundKind::Following:
                // The offset's left side is Like and its right is Lowest, because the PRECEDING or
                // FOLLOWING keyword ends it. A missing offset leaves only the keyword.
                if (b.offset) child(*b.offset, Precedence::Like);
                out_ += b.kind == FrameBoundKind::Preceding ? " PRECEDING" : " FOLLOWING";
                return;
        }
    }
    // Parts print in a fixed order: window name, PARTITION BY, ORDER BY, frame. sep() puts a blank
    // before every part but the first, so an empty specification prints ().
    void window_spec(const WindowSpec& w) {
        out_ += '(';
        bool space = false;
        auto sep = [&]() {
            if (space) out_ += ' ';
            space = true;
        };
        if (w.window_name) {
            sep();
            ident(*w.window_name);
        }
        if (!w.partition_by.empty()) {
            sep();
            out_ += "PARTITION BY ";
            expr_list(w.partition_by);
        }
        if (!w.order_by.empty()) {
            sep();
            out_ += "ORDER BY ";
            order_by_list(w.order_by);
        }
        if (w.frame) {
            sep();
            const WindowFrame& f = *w.frame;
            // Any unit other than Rows and Range prints GROUPS.
            out_ += f.units == FrameUnits::Rows ? "ROWS " : f.units == FrameUnits::Range ? "RANGE " : "GROUPS ";
            // With an end bound the frame prints as BETWEEN start AND end; otherwise the single
            // start bound stands alone.
            if (f.end) {
                out_ += "BETWEEN ";
                frame_bound(f.start);
                out_ += " AND ";
                frame_bound(*f.end);
            } else {
                frame_bound(f.start);
            }
            if (f.exclude) {
                switch (*f.exclude) {
                    case FrameExclude::CurrentRow: out_ += " EXCLUDE CURRENT ROW"; break;
                    case FrameExclude::Group: out_ += " EXCLUDE GROUP"; break;
                    case FrameExclude::Ties: out_ += " EXCLUDE TIES"; break;
                    case FrameExclude::NoOthers: out_ += " EXCLUDE NO OTHERS"; break;
                }
            }
        }
        out_ += ')';
    }
    // Options print in a fixed order: EXCLUDE, EXCEPT, REPLACE, RENAME. Empty lists print nothing.
    void wildcard_options(const WildcardOptions& o) {
        if (!o.exclude.empty()) {
            out_ += " EXCLUDE (";
            for (std::size_t i = 0; i < o.exclude.size(); ++i) {
                if (i > 0) out_ += ", ";
                object_name(o.exclude[i]);
            }
            out_ += ')';
        }
        if (!o.except.empty()) {
            out_ += " EXCEPT (";
            ident_list(o.except);
            out_ += ')';
        }
        if (!o.replace.empty()) {
            out_ += " REPLACE (";
            for (std::size_t i = 0; i < o.replace.size(); ++i) {
                if (i > 0) out_ += ", ";
                expr(o.replace[i].expr);
                out_ += " AS ";
                ident(o.replace[i].alias);
            }
            out_ += ')';
        }
        if (!o.rename.empty()) {
            out_ += " RENAME (";
            for (std::size_t i = 0; i < o.rename.size(); ++i) {
                if (i > 0) out_ += ", ";
                object_name(o.rename[i].from);
                out_ += " AS ";
                ident(o.rename[i].to);
            }
            out_ += ')';
        }
    }

    // ---- SELECT, FROM, queries ----------------------------------------------------------------------

    void select_item(const SelectItem& item) {
        // An aliased item always writes AS before the alias. Wildcards reuse the function-argument
        // printers, so they get the same options.
        if (const auto* e = std::get_if<UnnamedExpr>(&item)) {
            item_expr(e->expr);
        } else if (const auto* a = std::get_if<ExprWithAlias>(&item)) {
            item_expr(a->expr);
            out_ += " AS ";
            ident(a->alias);
        } else if (const auto* w = std::get_if<Wildcard>(&item)) {
            arg_value(*w);
        } else {
            arg_value(std::get<QualifiedWildcard>(item));
        }
    }
    // An expression of a SELECT item: one that begins with `*` (ORDER BY * + 1 moved into a SELECT list)
    // would read back as a wildcard item.
    void item_expr(const Expr& e) {
        // The check looks at the first byte this item printed, not at the tree, so any expression
        // whose text starts with * is flagged. The text is still written.
        const std::size_t start = out_.size();
        expr(e);
        if (out_.size() > start && out_[start] == '*') unprintable("a SELECT item expression that begins with *");
    }
    void select_items(const std::vector<SelectItem>& items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out_ += ", ";
            select_item(items[i]);
        }
    }
    void table_alias(const std::optional<TableAlias>& alias) {
        // With no alias nothing is written. Column names follow in parentheses only when given.
        if (!alias) return;
        out_ += " AS ";
        ident(alias->name);
        if (!alias->columns.empty()) {
            out_ += '(';
            ident_list(alias->columns);
            out_ += ')';
        }
    }
    // Each expression prints at Lowest, with AS and its alias only when one is set.
    void aliased_exprs(const std::vector<AliasedExpr>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            expr(list[i].expr);
            if (list[i].alias) {
                out_ += " AS ";
                ident(*list[i].alias);
            }
        }
    }
    void table_factor(const TableFactor& factor) {
        // Dispatches to the factor_node overload for the factor's alternative.
        std::visit([this](const auto& f) { factor_node(f); }, static_cast<const TableFactor::variant&>(factor));
    }
    // Clause order: name, argument list, WITH ORDINALITY, alias, FINAL, sample. The sample is
    // copied from its stored tokens, not printed from a tree.
    void factor_node(const Table& t) {
        object_name(t.name);
        if (t.args) {
            out_ += '(';
            for (std::size_t i = 0; i < t.args->size(); ++i) {
                if (i > 0) out_ += ", ";
                function_arg((*t.args)[i]);
            }
            out_ += ')';
        }
        if (t.with_ordinality) out_ += " WITH ORDINALITY";
        table_alias(t.alias);
        if (t.final) out_ += " FINAL";
        if (t.sample) {
            out_ += ' ';
            detail::append_raw_tokens(out_, t.sample->tokens, false);
        }
    }
    void factor_node(const Derived& t) {
        // LATERAL precedes the parenthesised subquery; a null subquery leaves empty parentheses.
        if (t.lateral) out_ += "LATERAL ";
        out_ += '(';
        if (t.subquery) query(*t.subquery);
        out_ += ')';
        table_alias(t.alias);
    }
    void factor_node(const TableFunction& t) {
        if (t.lateral) out_ += "LATERAL ";
        // The function prints as an ordinary expression, followed by its alias.
        expr(t.function);
        table_alias(t.alias);
    }
    void factor_node(const Unnest& t) {
        out_ += "UNNEST(";
        // The expressions go inside UNNEST(...), and WITH ORDINALITY comes before the alias.
        expr_list(t.exprs);
        out_ += ')';
        if (t.with_ordinality) out_ += " WITH ORDINALITY";
        table_alias(t.alias);
    }
    void factor_node(const NestedJoin& t) {
        // A parenthesised join tree; a null table leaves empty parentheses.
        out_ += '(';
        if (t.table) table_with_joins(*t.table);
        out_ += ')';
        table_alias(t.alias);
    }
    // The source factor comes first, then the parenthesised body. Each FOR column prints between
    // Like levels so that the following IN is not read into it.
    void factor_node(const Pivot& t) {
        if (t.table) table_factor(*t.table);
        out_ += " PIVOT (";
        aliased_exprs(t.aggregates);
        for (const PivotFor& f : t.fors) {
            out_ += " FOR ";
            expr(f.column, Precedence::Like, Precedence::Like);
            out_ += " IN (";
            aliased_exprs(f.values);
            out_ += ')';
        }
        out_ += ')';
        table_alias(t.alias);
    }
    void factor_node(const Unpivot& t) {
        if (t.table) table_factor(*t.table);
        out_ += " UNPIVOT ";
        if (t.include_nulls) out_ += *t.include_nulls ? "INCLUDE NULLS " : "EXCLUDE NULLS ";
        out_ += '(';
        // One value column prints bare; zero or several are parenthesised.
        if (t.value.size() == 1) {
            ident(t.value[0]);
        } else {
            out_ += '(';
            ident_list(t.value);
            out_ += ')';
        }
        out_ += " FOR ";
        ident(t.name);
        out_ += " IN (";
        aliased_exprs(t.columns);
        // Closes the IN list and then the UNPIVOT body.
        out_ += "))";
        table_alias(t.alias);
    }
    void factor_node(const ShowRef& t) {
        out_ += t.kind == ShowKind::Summarize ? "(SUMMARIZE " : t.kind == ShowKind::Show ? "(SHOW " : "(DESCRIBE ";
        // A present query wins over a table name; with neither, the stored raw tokens are copied.
        if (t.query && *t.query) {
            query(**t.query);
        } else if (t.table) {
            object_name(*t.table);
        } else {
            detail::append_raw_tokens(out_, t.tokens, false);
        }
        out_ += ')';
        table_alias(t.alias);
    }
    void pivot_statement(const PivotStatement& p) {
        out_ += "PIVOT ";
        table_with_joins(p.source);
        // Each ON column prints between Like levels so an IN list can follow it. USING and GROUP
        // BY print only when non-empty.
        if (!p.on.empty()) {
            out_ += " ON ";
            for (std::size_t i = 0; i < p.on.size(); ++i) {
                if (i > 0) out_ += ", ";
                expr(p.on[i].expr, Precedence::Like, Precedence::Like);
                if (p.on[i].in) {
                    out_ += " IN (";
                    aliased_exprs(*p.on[i].in);
                    out_ += ')';
                }
            }
        }
        if (!p.using_.empty()) {
            out_ += " USING ";
            aliased_exprs(p.using_);
        }
        if (!p.group_by.empty()) {
            out_ += " GROUP BY ";
            expr_list(p.group_by);
        }
    }
    void unpivot_statement(const UnpivotStatement& u) {
        out_ += "UNPIVOT ";
        table_with_joins(u.source);
        out_ += " ON ";
        aliased_exprs(u.on);
        // INTO NAME ... VALUE is written only when a name is set.
        if (u.name) {
            out_ += " INTO NAME ";
            ident(*u.name);
            out_ += " VALUE ";
            ident_list(u.value);
        }
    }
    static std::string_view join_keyword(JoinKind kind) {
        switch (kind) {
            case JoinKind::Inner: return "JOIN";
            case JoinKind::Left: return "LEFT JOIN";
            case JoinKind::Right: return "RIGHT JOIN";
            case JoinKind::Full: return "FULL JOIN";
            case JoinKind::Cross: return "CROSS JOIN";
            case JoinKind::Semi: return "SEMI JOIN";
            case JoinKind::Anti: return "ANTI JOIN";
            case JoinKind::LeftSemi: return "LEFT SEMI JOIN";
            case JoinKind::RightSemi: return "RIGHT SEMI JOIN";
            case JoinKind::LeftAnti: return "LEFT ANTI JOIN";
            case JoinKind::RightAnti: return "RIGHT ANTI JOIN";
            case JoinKind::Positional: return "POSITIONAL JOIN";
            case JoinKind::ArrayJoin: return "ARRAY JOIN";
            case JoinKind::LeftArrayJoin: return "LEFT ARRAY JOIN";
            case JoinKind::CrossApply: return "CROSS APPLY";
            case JoinKind::OuterApply: return "OUTER APPLY";
        }
        // Reached only for a kind not listed in the switch.
        return "JOIN";
    }
    void join(const Join& j) {
        if (j.global) out_ += "GLOBAL ";
        // NATURAL is chosen from the constraint's alternative and printed before the strictness
        // and join keywords.
        if (std::holds_alternative<JoinNatural>(j.constraint)) out_ += "NATURAL ";
        switch (j.strictness) {
            case JoinStrictness::None: break;
            case JoinStrictness::Asof: out_ += "ASOF "; break;
            case JoinStrictness::Any: out_ += "ANY "; break;
            case JoinStrictness::All: out_ += "ALL "; break;
        }
        out_ += join_keyword(j.kind);
        out_ += ' ';
        const auto* unnest = j.relation.get_if<Unnest>();
        // An ARRAY JOIN over an Unnest prints its expressions and alias bare, without UNNEST(...).
        // Any other relation prints as an ordinary factor.
        if ((j.kind == JoinKind::ArrayJoin || j.kind == JoinKind::LeftArrayJoin) && unnest != nullptr) {
            expr_list(unnest->exprs);
            table_alias(unnest->alias);
        } else {
            table_factor(j.relation);
        }
        if (j.match_condition) {
            out_ += " MATCH_CONDITION (";
            expr(*j.match_condition);
            out_ += ')';
        }
        // Only ON and USING write anything here; NATURAL was handled above and any other
        // constraint prints nothing.
        if (const auto* on = std::get_if<JoinOn>(&j.constraint)) {
            out_ += " ON ";
            expr(on->expr);
        } else if (const auto* using_ = std::get_if<JoinUsing>(&j.constraint)) {
            out_ += " USING (";
            ident_list(using_->columns);
            out_ += ')';
        }
    }
    void table_with_joins(const TableWithJoins& t) {
        table_factor(t.relation);
        // Each join follows its left side after a single blank.
        for (const Join& j : t.joins) {
            out_ += ' ';
            join(j);
        }
    }
    void from_list(const std::vector<TableWithJoins>& list) {
        // Comma-separated tables, each with its own joins.
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            table_with_joins(list[i]);
        }
    }
    // Clauses print in a fixed order: DISTINCT, projection, FROM, PREWHERE, WHERE, GROUP BY,
    // HAVING, WINDOW, QUALIFY, sample. Absent or empty ones are skipped.
    void select(const Select& s) {
        out_ += "SELECT";
        if (s.distinct) {
            out_ += " DISTINCT";
            // ON (...) is written only for the ON form, even when the list is empty.
            if (s.distinct->on_form) {
                out_ += " ON (";
                expr_list(s.distinct->on);
                out_ += ')';
            }
        }
        if (!s.projection.empty()) {
            out_ += ' ';
            select_items(s.projection);
        }
        if (!s.from.empty()) {
            out_ += " FROM ";
            from_list(s.from);
        }
        if (s.prewhere) {
            out_ += " PREWHERE ";
            expr(*s.prewhere);
        }
        if (s.selection) {
            out_ += " WHERE ";
            expr(*s.selection);
        }
        if (!s.group_by.empty()) {
            out_ += " GROUP BY";
            // ALL takes the place of the expression list. Modifiers follow in stored order, and
            // any modifier other than Rollup and Cube prints WITH TOTALS.
            if (s.group_by.all) {
                out_ += " ALL";
            } else if (!s.group_by.exprs.empty()) {
                out_ += ' ';
                expr_list(s.group_by.exprs);
            }
            for (GroupByModifier m : s.group_by.modifiers) {
                out_ += m == GroupByModifier::Rollup ? " WITH ROLLUP" : m == GroupByModifier::Cube ? " WITH CUBE" : " WITH TOTALS";
            }
        }
        if (s.having) {
            out_ += " HAVING ";
            expr(*s.having);
        }
        if (!s.windows.empty()) {
            out_ += " WINDOW ";
            for (std::size_t i = 0; i < s.windows.size(); ++i) {
                if (i > 0) out_ += ", ";
                ident(s.windows[i].name);
                out_ += " AS ";
                window_spec(s.windows[i].spec);
            }
        }
        if (s.qualify) {
            out_ += " QUALIFY ";
            expr(*s.qualify);
        }
        if (s.sample) {
            out_ += ' ';
            // The sample is copied from its raw tokens.
            detail::append_raw_tokens(out_, s.sample->tokens, false);
        }
    }
    // Larger numbers bind tighter. A plain query body is 3, INTERSECT is 2, and UNION and EXCEPT
    // are both 1.
    static int set_level(const SetExpr& s) {
        const auto* op = s.get_if<SetOperation>();
        if (op == nullptr) return 3;
        return op->op == SetOperator::Intersect ? 2 : 1;
    }
    void set_operand(const Box<SetExpr>& operand, int min_level) {
        if (!operand) return;
        // An operand looser than the required level gets parentheses.
        bool parens = set_level(*operand) < min_level;
        if (parens) out_ += '(';
        set_expr(*operand);
        if (parens) out_ += ')';
    }
    void set_expr(const SetExpr& s) {
        if (const auto* select_node = s.get_if<Select>()) {
            select(*select_node);
        } else if (const auto* op = s.get_if<SetOperation>()) {
            int level = set_level(s);
            // The left operand may share the operation's level, which makes the chains
            // left-associative.
            set_operand(op->left, level);
            out_ += op->op == SetOperator::Union ? " UNION" : op->op == SetOperator::Except ? " EXCEPT" : " INTERSECT";
            switch (op->quantifier) {
                case SetQuantifier::None: break;
                case SetQuantifier::All: out_ += " ALL"; break;
                case SetQuantifier::Distinct: out_ += " DISTINCT"; break;
                case SetQuantifier::ByName: out_ += " BY NAME"; break;
                case SetQuantifier::AllByName: out_ += " ALL BY NAME"; break;
                case SetQuantifier::DistinctByName: out_ += " DISTINCT BY NAME"; break;
            }
            out_ += ' ';
            // The right operand needs a strictly tighter level. Example: a UNION (b UNION c) has
            // right level 1 < 2, so the parentheses stay; (a UNION b) UNION c has left level 1,
            // not below 1, so it prints bare.
            set_operand(op->right, level + 1);
        } else if (const auto* nested = s.get_if<NestedQuery>()) {
            // A nested query always keeps its own parentheses.
            out_ += '(';
            if (nested->query) query(*nested->query);
            out_ += ')';
        } else if (const auto* values_node = s.get_if<Values>()) {
            values(*values_node);
        } else if (const auto* table = s.get_if<TableQuery>()) {
            out_ += "TABLE ";
            object_name(table->name);
        } else if (const auto* pivot = s.get_if<PivotStatement>()) {
            pivot_statement(*pivot);
        } else if (const auto* unpivot = s.get_if<UnpivotStatement>()) {
            unpivot_statement(*unpivot);
        }
    }
    void values(const Values& v) {
        out_ += "VALUES ";
        // Each row is parenthesised, and rows are comma-separated.
        for (std::size_t i = 0; i < v.rows.size(); ++i) {
            if (i > 0) out_ += ", ";
            out_ += '(';
            expr_list(v.rows[i]);
            out_ += ')';
        }
    }
    // Prints name, optional column list, AS, an optional [NOT] MATERIALIZED, then the
    // parenthesised query.
    void cte(const Cte& c) {
        ident(c.alias.name);
        if (!c.alias.columns.empty()) {
            out_ += '(';
            ident_list(c.alias.columns);
            out_ += ')';
        }
        out_ += " AS ";
        if (c.materialized) out_ += *c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ";
        out_ += '(';
        if (c.query) query(*c.query);
        out_ += ')';
    }
    void with(const std::optional<With>& w) {
        if (!w) return;
        // The trailing blank separates the CTE list from the body that follows.
        out_ += w->recursive ? "WITH RECURSIVE " : "WITH ";
        for (std::size_t i = 0; i < w->ctes.size(); ++i) {
            if (i > 0) out_ += ", ";
            cte(w->ctes[i]);
        }
        out_ += ' ';
    }
    // Clause order: WITH, body, ORDER BY, LIMIT ... BY, LIMIT/OFFSET, FETCH, locks, SETTINGS,
    // FORMAT.
    void query(const Query& q) {
        with(q.with);
        if (q.body) set_expr(*q.body);
        if (q.order_by) {
            out_ += ' ';
            order_by(*q.order_by);
        }
        if (q.limit_by) {
            out_ += " LIMIT ";
            expr(q.limit_by->limit);
            if (q.limit_by->offset) {
                out_ += " OFFSET ";
                expr(*q.limit_by->offset);
            }
            out_ += " BY ";
            expr_list(q.limit_by->by);
        }
        // The comma form LIMIT offset, count is used only when the flag, the limit and the offset
        // are all present; otherwise the keyword forms are written.
        if (q.limit_comma && q.limit && q.offset) {
            out_ += " LIMIT ";
            expr(q.offset->value);
            out_ += ", ";
            expr(*q.limit);
        } else {
            if (q.limit) {
                out_ += " LIMIT ";
                expr(*q.limit);
                if (q.limit_percent) out_ += '%';
            }
            if (q.offset) {
                out_ += " OFFSET ";
                expr(q.offset->value);
                if (q.offset->rows == OffsetRows::Row) out_ += " ROW";
                if (q.offset->rows == OffsetRows::Rows) out_ += " ROWS";
            }
        }
        if (q.fetch) {
            out_ += q.fetch->next ? " FETCH NEXT " : " FETCH FIRST ";
            if (q.fetch->quantity) {
                // The quantity's left side is Like and its right is Lowest, since PERCENT or
                // ROW/ROWS follows it.
                expr(*q.fetch->quantity, Precedence::Like);
                if (q.fetch->percent) out_ += " PERCENT";
                out_ += ' ';
            }
            out_ += q.fetch->row ? "ROW" : "ROWS";
            out_ += q.fetch->with_ties ? " WITH TIES" : " ONLY";
        }
        // Each lock clause prints its strength, optional OF table list, and wait policy, in stored
        // order.
        for (const LockClause& lock : q.locks) {
            switch (lock.strength) {
                case LockStrength::Update: out_ += " FOR UPDATE"; break;
                case LockStrength::NoKeyUpdate: out_ += " FOR NO KEY UPDATE"; break;
                case LockStrength::Share: out_ += " FOR SHARE"; break;
                case LockStrength::KeyShare: out_ += " FOR KEY SHARE"; break;
            }
            if (!lock.of.empty()) {
                out_ += " OF ";
                for (std::size_t i = 0; i < lock.of.size(); ++i) {
                    if (i > 0) out_ += ", ";
                    object_name(lock.of[i]);
                }
            }
            if (lock.wait == LockWait::Nowait) out_ += " NOWAIT";
            if (lock.wait == LockWait::SkipLocked) out_ += " SKIP LOCKED";
        }
        if (!q.settings.empty()) {
            // Each setting is written as name = value.
            out_ += " SETTINGS ";
            for (std::size_t i = 0; i < q.settings.size(); ++i) {
                if (i > 0) out_ += ", ";
                ident(q.settings[i].name);
                out_ += " = ";
                expr(q.settings[i].value);
            }
        }
        if (q.format) {
            out_ += " FORMAT ";
            ident(*q.format);
        }
    }

    // ---- statements -----------------------------------------------------------------------------

    void assignment(const Assignment& a) {
        // With the tuple flag the targets are parenthesised, e.g. (a, b) = value.
        if (a.tuple) out_ += '(';
        for (std::size_t i = 0; i < a.target.size(); ++i) {
            if (i > 0) out_ += ", ";
            object_name(a.target[i]);
        }
        if (a.tuple) out_ += ')';
        out_ += " = ";
        expr(a.value);
    }
    void assignments(const std::vector<Assignment>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            assignment(list[i]);
        }
    }
    void returning(const std::vector<SelectItem>& items) {
        if (items.empty()) return;
        out_ += " RETURNING ";
        select_items(items);
    }
    static std::string_view or_word(InsertOr o) {
        switch (o) {
            case InsertOr::Replace: return " OR REPLACE";
            case InsertOr::Ignore: return " OR IGNORE";
            case InsertOr::Abort: return " OR ABORT";
            case InsertOr::Fail: return " OR FAIL";
            case InsertOr::Rollback: return " OR ROLLBACK";
        }
        // Reached only for a value not listed in the switch; it adds nothing.
        return "";
    }
    void statement_node(const Query& q) { query(q); }
    void statement_node(const Insert& s) {
        with(s.with);
        // REPLACE INTO takes the place of INSERT INTO; an OR clause follows the verb.
        out_ += s.replace_into ? "REPLACE" : "INSERT";
        if (s.or_) out_ += or_word(*s.or_);
        out_ += " INTO ";
        object_name(s.table);
        if (s.alias) {
            out_ += " AS ";
            ident(*s.alias);
        }
        if (!s.columns.empty()) {
            out_ += " (";
            ident_list(s.columns);
            out_ += ')';
        }
        if (s.column_order == InsertColumnOrder::ByName) out_ += " BY NAME";
        if (s.column_order == InsertColumnOrder::ByPosition) out_ += " BY POSITION";
        // DEFAULT VALUES takes precedence, so a source query is not printed when both are set.
        if (s.default_values) {
            out_ += " DEFAULT VALUES";
        } else if (s.source) {
            out_ += ' ';
            query(*s.source);
        }
        if (s.on_conflict) {
            const OnConflict& c = *s.on_conflict;
            out_ += " ON CONFLICT";
            // The conflict target is either a column list with an optional WHERE or a named
            // constraint. With neither, ON CONFLICT is bare.
            if (!c.columns.empty()) {
                out_ += " (";
                ident_list(c.columns);
                out_ += ')';
                if (c.target_selection) {
                    out_ += " WHERE ";
                    expr(*c.target_selection);
                }
            } else if (c.constraint) {
                out_ += " ON CONSTRAINT ";
                object_name(*c.constraint);
            }
            // Any action other than DO UPDATE prints DO NOTHING.
            if (const auto* update = std::get_if<OnConflictDoUpdate>(&c.action)) {
                out_ += " DO UPDATE SET ";
                assignments(update->assignments);
                if (update->selection) {
                    out_ += " WHERE ";
                    expr(*update->selection);
                }
            } else {
                out_ += " DO NOTHING";
            }
        }
        returning(s.returning);
    }
    void statement_node(const Update& s) {
        with(s.with);
        // The target prints as a table with joins, followed by SET, optional FROM, WHERE and
        // RETURNING.
        out_ += "UPDATE";
        if (s.or_) out_ += or_word(*s.or_);
        out_ += ' ';
        table_with_joins(s.table);
        out_ += " SET ";
        assignments(s.assignments);
        if (!s.from.empty()) {
            out_ += " FROM ";
            from_list(s.from);
        }
        if (s.selection) {
            out_ += " WHERE ";
            expr(*s.selection);
        }
        returning(s.returning);
    }
    void statement_node(const Delete& s) {
        with(s.with);
        // Prints DELETE FROM target, then optional USING, WHERE and RETURNING.
        out_ += "DELETE FROM ";
        table_factor(s.table);
        if (!s.using_.empty()) {
            out_ += " USING ";
            from_list(s.using_);
        }
        if (s.selection) {
            out_ += " WHERE ";
            expr(*s.selection);
        }
        returning(s.returning);
    }
    void statement_node(const Merge& s) {
        with(s.with);
        // Prints target, source and ON condition, then each WHEN clause in stored order, then
        // RETURNING.
        out_ += "MERGE INTO ";
        table_factor(s.target);
        out_ += " USING ";
        table_factor(s.source);
        out_ += " ON ";
        expr(s.on);
        for (const MergeClause& c : s.clauses) {
            switch (c.match) {
                case MergeMatch::Matched: out_ += " WHEN MATCHED"; break;
                case MergeMatch::NotMatched: out_ += " WHEN NOT MATCHED"; break;
                case MergeMatch::NotMatchedByTarget: out_ += " WHEN NOT MATCHED BY TARGET"; break;
                case MergeMatch::NotMatchedBySource: out_ += " WHEN NOT MATCHED BY SOURCE"; break;
            }
            if (c.predicate) {
                out_ += " AND ";
                expr(*c.predicate);
            }
            out_ += " THEN ";
            // The update and insert actions may use * in place of explicit lists. Any alternative
            // other than update, delete and insert prints DO NOTHING.
            if (const auto* update = std::get_if<MergeUpdate>(&c.action)) {
                if (update->star) {
                    out_ += "UPDATE SET *";
                } else {
                    out_ += "UPDATE SET ";
                    assignments(update->assignments);
                }
            } else if (std::holds_alternative<MergeDelete>(c.action)) {
                out_ += "DELETE";
            } else if (const auto* insert = std::get_if<MergeInsert>(&c.action)) {
                out_ += "INSERT";
                if (insert->star) {
                    out_ += " *";
                } else if (insert->default_values) {
                    out_ += " DEFAULT VALUES";
                } else {
                    if (!insert->columns.empty()) {
                        out_ += " (";
                        ident_list(insert->columns);
                        out_ += ')';
                    }
                    out_ += " VALUES (";
                    expr_list(insert->values);
                    out_ += ')';
                }
            } else {
                out_ += "DO NOTHING";
            }
        }
        returning(s.returning);
    }
    void statement_node(const OtherStatement& s) {
        // Stored tokens come first, then an optional inner statement, then the tail tokens. The
        // inner statement is preceded by a blank only when tokens precede it.
        detail::append_raw_tokens(out_, s.tokens, false);
        if (s.inner && *s.inner) {
            if (!s.tokens.empty()) out_ += ' ';
            if (s.inner_parens) out_ += '(';
            statement(**s.inner);
            if (s.inner_parens) out_ += ')';
        }
        if (!s.tail.empty()) {
            out_ += ' ';
            detail::append_raw_tokens(out_, s.tail, false);
        }
    }
    void statement(const Statement& s) {
        // Dispatches to the statement_node overload for the statement's alternative.
        std::visit([this](const auto& node) { statement_node(node); }, static_cast<const Statement::variant&>(s));
    }

private:
    // The caller's string; every method appends to it, and nothing here clears it.
    std::string& out_;
    const Dialect& d_;
    // The first problem only; empty means none was found.
    std::string problem_;
    // A null recorder means nothing is recorded; these pointers are set only through the record_
    // methods.
    std::vector<std::string>* names_ = nullptr;
    std::vector<const Ident*>* ident_nodes_ = nullptr;
    std::vector<const Parameter*>* parameters_ = nullptr;
    const NumberLit* negated_number_ = nullptr;  // the number a minus sign was printed before
    Precedence left_ = Precedence::Lowest;  // see single()
    Precedence right_ = Precedence::Lowest;

    // The number that `e` is, written parentheses aside, or null.
    static const NumberLit* negated_number(const Expr& e) {
        // Follows nested parentheses down to the number inside, so -((5)) still finds the literal.
        if (const auto* nested = e.get_if<Nested>()) return negated_number(*nested->expr);
        return e.get_if<NumberLit>();
    }

    void unprintable(std::string_view what) {
        // Only the first problem is kept. Later calls are ignored, and printing carries on in
        // every case.
        if (problem_.empty()) problem_ = what;
    }
};

// Prints with the given body and returns the text. Problems are not checked, so unprintable nodes
// still yield text.
template <class F>
std::string print(const Dialect& dialect, F&& body) {
    std::string out;
    out.reserve(256);
    Printer printer(out, dialect);
    body(printer);
    return out;
}

template <class F>
std::expected<std::string, PrintError> print_checked(const Dialect& dialect, F&& body) {
    std::string out;
    out.reserve(256);
    Printer printer(out, dialect);
    body(printer);
    // Three checks run in order: the first recorded problem, any NUL byte left in the text, and
    // DuckDB's blanks over the whole output.
    if (!printer.problem().empty()) return std::unexpected(PrintError{"cannot print " + printer.problem()});
    // A NUL can reach the output through forms that copy text unchanged, such as bare or bracketed
    // identifiers, so the whole string is searched.
    if (out.find('\0') != std::string::npos) return std::unexpected(PrintError{"cannot print a NUL character"});
    // DuckDB blanks are judged on the full text because reads_as_one_word accepts every value for
    // this dialect.
    if (dialect.unicode_blanks == UnicodeBlanks::DuckDb && !detail::duckdb_replaced_blanks(out).empty()) {
        return std::unexpected(
            PrintError{"cannot print a Unicode blank character where DuckDB would read it as a plain blank"});
    }
    return out;
}

}  // namespace

std::expected<std::string, PrintError> to_sql_checked(const Statement& node, const Dialect& d) {
    // Returns the text or the first reason it cannot be read back.
    return print_checked(d, [&](Printer& p) { p.statement(node); });
}
std::expected<std::string, PrintError> to_sql_checked(const Expr& node, const Dialect& d) {
    return print_checked(d, [&](Printer& p) { p.expr(node); });
}

// The identifiers `body` prints, in printed order.
template <class F>
std::vector<std::string> printed_identifiers(F&& body) {
    std::vector<std::string> names;
    // The DuckDB dialect is used, and the text and problems are discarded. Names come back in
    // printed order, with duplicates.
    print(Dialect::duckdb(), [&](Printer& p) {
        p.record_names(&names);
        body(p);
    });
    return names;
}

std::vector<std::string> identifiers(const Statement& node) {
    return printed_identifiers([&](Printer& p) { p.statement(node); });
}
std::vector<std::string> identifiers(const Query& node) {
    return printed_identifiers([&](Printer& p) { p.query(node); });
}
std::vector<std::string> identifiers(const Select& node) {
    return printed_identifiers([&](Printer& p) { p.select(node); });
}
std::vector<std::string> identifiers(const TableWithJoins& node) {
    return printed_identifiers([&](Printer& p) { p.table_with_joins(node); });
}
std::vector<std::string> identifiers(const Expr& node) {
    return printed_identifiers([&](Printer& p) { p.expr(node); });
}

std::vector<Parameter*> parameters(Statement& node) {
    // Filled through the recorder in printed order while the statement prints; the text is
    // dropped.
    std::vector<const Parameter*> seen;
    print(Dialect::duckdb(), [&](Printer& p) {
        p.record_parameters(&seen);
        p.statement(node);
    });
    // The printer only reads; the nodes belong to `node`, which the caller may change.
    std::vector<Parameter*> out;
    out.reserve(seen.size());
    // The cast is valid because `node` came in non-const, so every recorded node is a mutable
    // object inside it.
    for (const Parameter* parameter : seen) out.push_back(const_cast<Parameter*>(parameter));
    return out;
}

std::vector<Ident*> identifier_nodes(Statement& node) {
    std::vector<const Ident*> seen;
    // The DuckDB dialect is used only to walk the tree; the printed text is dropped.
    print(Dialect::duckdb(), [&](Printer& p) {
        p.record_ident_nodes(&seen);
        p.statement(node);
    });
    // As for parameters: the printer only reads, the nodes belong to `node`.
    std::vector<Ident*> out;
    out.reserve(seen.size());
    for (const Ident* ident : seen) out.push_back(const_cast<Ident*>(ident));
    return out;
}

// Unchecked printing: any problem found is ignored and the text is returned as is.
std::string to_sql(const Statement& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.statement(node); });
}
std::string to_sql(const Query& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.query(node); });
}
std::string to_sql(const SetExpr& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.set_expr(node); });
}
std::string to_sql(const Select& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.select(node); });
}
std::string to_sql(const Expr& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.expr(node); });
}
std::string to_sql(const SelectItem& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.select_item(node); });
}
std::string to_sql(const TableFactor& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.table_factor(node); });
}
std::string to_sql(const TableWithJoins& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.table_with_joins(node); });
}
std::string to_sql(const Join& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.join(node); });
}
std::string to_sql(const OrderBy& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.order_by(node); });
}
std::string to_sql(const OrderByExpr& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.order_by_expr(node); });
}
std::string to_sql(const Assignment& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.assignment(node); });
}
std::string to_sql(const Cte& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.cte(node); });
}
std::string to_sql(const ObjectName& node, const Dialect& d) {
    // Prints parts directly, so unlike object_name this ignores printed_as.
    return print(d, [&](Printer& p) { p.dotted(node.parts); });
}
std::string to_sql(const Ident& node, const Dialect& d) {
    return print(d, [&](Printer& p) { p.ident(node); });
}
// The type's stored text is returned as is; the dialect is not used.
std::string to_sql(const DataType& node, const Dialect&) { return node.text; }

std::string debug_string(const SetExpr& node) {
    static constexpr std::string_view kNames[] = {"Select", "SetOperation", "Query", "Values", "Table",
                                                  "PivotStatement", "UnpivotStatement"};
    // The names are looked up by the node's alternative index, so their order must follow
    // SetExpr's alternatives.
    return std::string(kNames[node.index()]) + " { " + to_sql(node) + " }";
}

std::string debug_string(const TableFactor& node) {
    static constexpr std::string_view kNames[] = {"Table", "Derived", "Function", "UNNEST",
                                                  "NestedJoin", "Pivot", "Unpivot", "ShowRef"};
    // As above, the names are looked up by alternative index, so their order must follow
    // TableFactor's alternatives.
    return std::string(kNames[node.index()]) + " { " + to_sql(node) + " }";
}

}  // namespace sqlkit
