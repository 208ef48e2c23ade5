#pragma once

// The recursive-descent parser shared by parse_expr.cpp, parse_query.cpp and parse_statement.cpp.
// Statements and clauses are parsed top-down; expressions by precedence climbing over the table in
// precedence.hpp. Every function returns Result<T>: the node, or the first error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "keywords.hpp"
#include "sqlkit/ast.hpp"
#include "sqlkit/dialect.hpp"
#include "sqlkit/parser.hpp"
#include "sqlkit/precedence.hpp"
#include "sqlkit/stack.hpp"
#include "tokenizer.hpp"

namespace sqlkit::detail {

struct Failure {
    ParserErrorKind kind = ParserErrorKind::Parser;
    std::string message;  // without the "sql parser error: " prefix and the position
    std::uint32_t pos = 0;
};

template <class T>
using Result = std::expected<T, Failure>;

#define SQLKIT_CAT2(a, b) a##b
#define SQLKIT_CAT(a, b) SQLKIT_CAT2(a, b)
// TRY(decl, expr): evaluates expr (a Result); returns its error, or binds its value to decl.
#define TRY(decl, expr)                                                                   \
    auto SQLKIT_CAT(try_result_, __LINE__) = (expr);                                      \
    if (!SQLKIT_CAT(try_result_, __LINE__))                                               \
        return std::unexpected(std::move(SQLKIT_CAT(try_result_, __LINE__).error()));      \
    decl = std::move(*SQLKIT_CAT(try_result_, __LINE__))
// TRY_REF(name, expr): evaluates expr (a Result); returns its error, or names its value in place
// (no move out of the result).
#define TRY_REF(name, expr)                                                               \
    auto SQLKIT_CAT(try_ref_, __LINE__) = (expr);                                         \
    if (!SQLKIT_CAT(try_ref_, __LINE__))                                                  \
        return std::unexpected(std::move(SQLKIT_CAT(try_ref_, __LINE__).error()));         \
    auto& name = *SQLKIT_CAT(try_ref_, __LINE__)
// CHECK(expr): evaluates a Result<void> and returns its error.
#define CHECK(expr)                                                                       \
    do {                                                                                  \
        auto check_result_ = (expr);                                                      \
        if (!check_result_) return std::unexpected(std::move(check_result_.error()));     \
    } while (0)

// A successful expression result with the node built in place (the finished node is not moved again).
template <class Node>
Result<Expr> expr_result(Node&& node) {
    return Result<Expr>(std::in_place, std::forward<Node>(node));
}

inline constexpr std::uint32_t kNoClose = 0xFFFFFFFFu;

// The walks that follow a parse (the rewrite, printing, copies, comparisons, destruction) recurse as
// deep as the tree; the parser keeps this many times the stack it has used itself free for them.
inline constexpr std::size_t kStackForLaterWalks = 3;

// A chain of set operations is flat to the parser but a left-deep tree to those walks, which recurse once
// per operator: each operator keeps this much stack free for them.
inline constexpr std::size_t kStackPerChainedOperation = std::size_t{4} << 10;
// What the chains may keep in all where the thread's stack cannot be measured: a default 8 MiB stack.
inline constexpr std::size_t kMaxChainStack = std::size_t{8} << 20;

class Parser {
public:
    Parser(std::string_view text, const Dialect& dialect, std::vector<Token> tokens);
    std::size_t stack_used() const {
        auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        return here < stack_base_ ? stack_base_ - here : here - stack_base_;
    }

    Result<std::vector<Statement>> parse_statements();
    Result<Expr> parse_standalone_expr();

    // ---- token access -------------------------------------------------------------------------
    const Token& peek(std::size_t ahead = 0) const {
        std::size_t i = p_ + ahead;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    std::string_view text(const Token& t) const { return src_.substr(t.pos, t.len); }
    bool at(Tok kind, std::size_t ahead = 0) const { return peek(ahead).kind == kind; }
    bool at_kw(Kw kw, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.kind == Tok::Word && t.kw == kw;
    }
    bool at_eof() const { return at(Tok::Eof); }
    const Token& advance() { return toks_[p_ < toks_.size() - 1 ? p_++ : p_]; }
    bool accept(Tok kind) {
        if (!at(kind)) return false;
        ++p_;
        return true;
    }
    bool accept_kw(Kw kw) {
        if (!at_kw(kw)) return false;
        ++p_;
        return true;
    }
    bool accept_kws(Kw a, Kw b) {
        if (!at_kw(a) || !at_kw(b, 1)) return false;
        p_ += 2;
        return true;
    }
    // A word (keyword or not) spelled `upper` in any case.
    bool at_word(std::string_view upper, std::size_t ahead = 0) const;
    bool accept_word(std::string_view upper) {
        if (!at_word(upper)) return false;
        ++p_;
        return true;
    }

    Result<void> expect(Tok kind, std::string_view what);
    Result<void> expect_kw(Kw kw);
    Failure error_expected(std::string_view what) const;
    Failure error_at(std::string_view message, const Token& t) const;
    std::string describe(const Token& t) const;

    // ---- nesting ------------------------------------------------------------------------------
    struct DepthGuard {
        Parser& parser;
        explicit DepthGuard(Parser& p) : parser(p) { ++parser.depth_; }
        ~DepthGuard() { --parser.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
    };
    Result<void> check_depth(std::size_t extra = 0) const {
        auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (depth_ + extra <= kMaxNestingDepth &&
            stack_left(here, stack_limit_) > kStackReserve + kStackForLaterWalks * stack_used() + chain_stack_)
            [[likely]] {
            return {};
        }
        return nesting_failure();
    }
    Result<void> nesting_failure() const;

    // ---- names ----------------------------------------------------------------------------------
    bool at_identifier(std::size_t ahead = 0) const;   // a quoted identifier or an unreserved word
    bool at_implicit_alias() const;                     // an identifier that may follow without AS
    Result<Ident> parse_identifier();
    Ident make_ident(const Token& t) const;
    Result<ObjectName> parse_object_name();
    Result<std::vector<Ident>> parse_parenthesized_idents();
    Result<std::optional<Ident>> parse_optional_alias();  // [AS] alias
    Result<std::optional<TableAlias>> parse_optional_table_alias();

    // ---- expressions (parse_expr.cpp) ------------------------------------------------------------
    Result<Expr> parse_expr() { return parse_subexpr(Precedence::Lowest); }
    Result<Expr> parse_subexpr(Precedence min);
    Result<Expr> parse_prefix();
    Result<void> parse_infix(Expr& left, Precedence prec);  // builds the node on `left` in place
    Precedence next_precedence() const;
    Result<Expr> parse_parenthesized_expr();
    Result<Expr> parse_word_prefix();
    Result<Expr> parse_name_or_call();
    Result<Expr> parse_function_call(ObjectName name);
    Result<FunctionArgList> parse_function_args();
    Result<FunctionArg> parse_function_arg();
    Result<WindowSpec> parse_window_spec();
    Result<WindowFrame> parse_window_frame();
    Result<FrameBound> parse_frame_bound();
    Result<Expr> parse_case();
    Result<Expr> parse_cast(CastKind kind);
    Result<Expr> parse_interval();
    Result<Expr> parse_array_literal(bool keyword);
    Result<Expr> parse_struct_literal();
    Result<Expr> parse_map_literal();
    Result<Expr> parse_lambda_keyword();
    Result<Expr> parse_special_call(Kw kw);
    Result<void> parse_subscript(Expr& base);
    Result<void> parse_in(Expr& left, bool negated);
    Result<std::vector<Expr>> parse_expr_list();  // e1, e2, ... (at least one)
    Result<std::vector<Expr>> parse_paren_expr_list(bool allow_empty);
    Result<DataType> parse_data_type();
    Result<std::vector<OrderByExpr>> parse_order_by_list();
    Result<OrderByExpr> parse_order_by_expr();
    Result<OrderByOptions> parse_order_options();
    Result<WildcardOptions> parse_wildcard_options();
    Expr make_string(const Token& t) const;
    bool at_query_start(std::size_t ahead = 0) const;
    std::size_t matching_close(std::size_t open) const;  // index of the token closing toks_[open]
    void pair_brackets() const;
    bool at_list_end() const;                            // after a trailing comma (DuckDB)
    Result<std::optional<TableSample>> parse_table_sample();
    // The sample's tokens after its `keywords` leading keywords.
    Result<std::optional<TableSample>> parse_sample_tokens(std::size_t keywords);
    bool paren_group_has(std::size_t open, Kw kw) const;
    bool at_qualified_wildcard() const;
    bool at_unpack() const;  // *COLUMNS(...)
    Result<QualifiedWildcard> parse_qualified_wildcard();

    // ---- queries (parse_query.cpp) ---------------------------------------------------------------
    Result<Query> parse_query();
    Result<Box<Query>> parse_boxed_query();
    Result<Query> parse_query_after_with(std::optional<With> with);
    Result<Box<Query>> parse_boxed_query_after_with(std::optional<With> with);
    Result<Box<Query>> continue_query(Box<SetExpr> first);
    Result<void> parse_query_tail(Query& query);
    Result<With> parse_with();
    Result<Box<SetExpr>> parse_set_expr();
    Result<Box<SetExpr>> continue_set_expr(Box<SetExpr> left);
    Result<Box<SetExpr>> parse_set_operand();
    SetQuantifier parse_set_quantifier();
    Result<void> parse_select(Select& out);
    Result<void> parse_select_rest(Select& select);
    Result<std::vector<SelectItem>> parse_projection();
    Result<SelectItem> parse_select_item();
    Result<std::vector<TableWithJoins>> parse_from_list();
    Result<TableWithJoins> parse_table_with_joins();
    Result<TableFactor> parse_table_factor();
    Result<TableFactor> parse_table_factor_suffixes(TableFactor factor);
    Result<std::optional<Join>> parse_join();
    Result<GroupBy> parse_group_by();
    Result<Expr> parse_group_by_item();
    Result<std::vector<std::vector<Expr>>> parse_grouping_sets_list(bool bare_singletons);
    Result<Values> parse_values();
    Result<std::vector<SelectItem>> parse_returning();
    Result<std::vector<AliasedExpr>> parse_aliased_exprs();
    bool at_pivot_statement(std::size_t ahead = 0) const;  // PIVOT / UNPIVOT statement (DuckDB)
    Result<Box<SetExpr>> parse_pivot_statement();
    Result<TableFactor> parse_show_ref();

    // ---- statements (parse_statement.cpp) --------------------------------------------------------
    Result<Statement> parse_statement();
    Result<Statement> parse_insert(std::optional<With> with);
    Result<Statement> parse_update(std::optional<With> with);
    Result<Statement> parse_delete(std::optional<With> with);
    Result<Statement> parse_merge(std::optional<With> with);
    Result<Assignment> parse_assignment();
    Result<std::vector<Assignment>> parse_assignments();
    Result<Statement> parse_other_statement();
    RawToken raw_token(const Token& t) const;

    std::string_view src_;
    const Dialect& d_;
    std::vector<Token> toks_;
    std::size_t p_ = 0;
    std::size_t depth_ = 0;
    std::size_t chain_stack_ = 0;  // kept for the operators of every set-operation chain read so far
    bool reread_ = false;  // a generic operator was read that prints at another level: read the printed text again
    std::uintptr_t stack_base_ = 0;
    std::uintptr_t stack_limit_ = 0;  // the lowest address of the thread's stack (0: unknown)
    mutable std::vector<std::uint32_t> close_;  // for each opening bracket, the index of its closing one
};

}  // namespace sqlkit::detail
