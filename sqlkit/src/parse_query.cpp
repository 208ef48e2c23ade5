// Queries: WITH, set operations, SELECT and its clauses, FROM items and joins, query tails.

#include "parser_impl.hpp"

namespace sqlkit::detail {

namespace {

// Words that end a SELECT list (so that a trailing comma before them is allowed).
bool ends_select_list(Kw kw) {
    // Shared by parse_projection, which in every dialect allows a comma right before one of these
    // words, and by at_list_end, which under DuckDB lets VALUES rows, FROM items and GROUP BY
    // items end on a comma before them too.
    switch (kw) {
        case Kw::FROM:
        case Kw::WHERE:
        case Kw::GROUP:
        case Kw::HAVING:
        case Kw::ORDER:
        case Kw::LIMIT:
        case Kw::OFFSET:
        case Kw::UNION:
        case Kw::EXCEPT:
        case Kw::INTERSECT:
        case Kw::WINDOW:
        case Kw::QUALIFY:
        case Kw::FETCH:
        case Kw::PREWHERE:
        case Kw::SETTINGS:
        case Kw::FORMAT: return true;
        default: return false;
    }
}

}  // namespace

Parser::Parser(std::string_view text, const Dialect& dialect, std::vector<Token> tokens)
    : src_(text), d_(dialect), toks_(std::move(tokens)) {
    // The frame address of the constructor is kept in stack_base_, next to stack_limit_ from
    // stack_limit(), as the point from which later stack use can be measured.
    stack_base_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    stack_limit_ = stack_limit();
}

// Pairs the brackets once, on first need.
void Parser::pair_brackets() const {
    // Every entry starts as kNoClose and only an opening bracket that finds its partner gets an
    // index. For `( [ ) ]` the ')' at 2 meets '[' on top and is skipped, the ']' at 3 pairs with
    // index 1, and index 0 stays kNoClose.
    close_.assign(toks_.size(), kNoClose);
    std::vector<std::uint32_t> open;
    for (std::uint32_t i = 0; i < toks_.size(); ++i) {
        Tok kind = toks_[i].kind;
        if (kind == Tok::LParen || kind == Tok::LBracket || kind == Tok::LBrace) {
            open.push_back(i);
        } else if (kind == Tok::RParen || kind == Tok::RBracket || kind == Tok::RBrace) {
            // A closer with nothing open is ignored rather than failing, so an unbalanced list
            // still gets a table for the pairs it has.
            if (open.empty()) continue;
            Tok expected = kind == Tok::RParen ? Tok::LParen : kind == Tok::RBracket ? Tok::LBracket : Tok::LBrace;
            // A mismatched closer leaves the opener on the stack, so a later closer of the right
            // kind can still pair with it.
            if (toks_[open.back()].kind != expected) continue;
            close_[open.back()] = i;
            open.pop_back();
        }
    }
}

std::size_t Parser::matching_close(std::size_t open) const {
    // close_ is filled lazily on the first lookup; it is empty only before pair_brackets has run
    // for a non-empty token list.
    if (close_.empty()) pair_brackets();
    return open < close_.size() ? close_[open] : kNoClose;
}

bool Parser::at_query_start(std::size_t ahead) const {
    // A parenthesised query begins a query only when what follows the parentheses continues one:
    // ((SELECT 1) UNION (SELECT 2)) is a query, ((SELECT 1) + 1) and ((SELECT 1), 2) are not. Nested
    // parentheses are looked through in a loop, as they may nest deeply.
    for (; peek(ahead).kind == Tok::LParen; ++ahead) {
        // matching_close takes an absolute token index, so the lookahead offset is added to the
        // current position.
        std::size_t close = matching_close(p_ + ahead);
        if (close == kNoClose) return false;
        // When the close is the last token, the close itself is inspected; being an RParen, it
        // counts as continuing.
        const Token& after = toks_[close + 1 < toks_.size() ? close + 1 : close];
        bool continues = after.kind == Tok::RParen || after.kind == Tok::Eof || after.kind == Tok::Semicolon ||
                         (after.kind == Tok::Word &&
                          (after.kw == Kw::UNION || after.kw == Kw::EXCEPT || after.kw == Kw::INTERSECT ||
                           after.kw == Kw::ORDER || after.kw == Kw::LIMIT || after.kw == Kw::OFFSET ||
                           after.kw == Kw::FETCH));
        if (!continues) return false;
    }
    // After every leading parenthesis has been looked through, the first token inside them
    // decides.
    const Token& t = peek(ahead);
    if (t.kind != Tok::Word) return false;
    // Checked before the keyword switch because PIVOT_WIDER and PIVOT_LONGER are plain words, not
    // keywords.
    if (at_pivot_statement(ahead)) return true;
    switch (t.kw) {
        case Kw::SELECT:
        case Kw::WITH:
        case Kw::VALUES: return true;
        // FROM-first queries such as `FROM t` exist only in the DuckDB dialect.
        case Kw::FROM: return d_.duckdb_extensions;
        // TABLE starts a query only in the `TABLE name` form, so a TABLE not followed by an
        // identifier is not taken as one.
        case Kw::TABLE: return at_identifier(ahead + 1);
        default: return false;
    }
}

bool Parser::at_list_end() const {
    // Without DuckDB extensions no trailing comma is allowed in these lists, so the comma always
    // demands another item.
    if (!d_.duckdb_extensions) return false;
    const Token& t = peek();
    if (t.kind == Tok::Eof || t.kind == Tok::Semicolon || t.kind == Tok::RParen) return true;
    // ON and RETURNING are included so that a list ended by a comma can be followed by those
    // clauses.
    return t.kind == Tok::Word && (ends_select_list(t.kw) || t.kw == Kw::RETURNING || t.kw == Kw::ON);
}

// Queries are built straight into their boxes, so that the frames on the nesting path hold pointers
// rather than whole nodes.
Result<Box<Query>> Parser::parse_boxed_query() {
    // The guard spans the whole call and check_depth runs before any token is consumed, so too
    // deep a nesting of queries fails at the start of the nested query.
    DepthGuard guard(*this);
    CHECK(check_depth());
    std::optional<With> with;
    if (at_kw(Kw::WITH)) {
        TRY_REF(w, parse_with());
        with = std::move(w);
    }
    return parse_boxed_query_after_with(std::move(with));
}

Result<Box<Query>> Parser::parse_boxed_query_after_with(std::optional<With> with) {
    // The tail parsed next belongs to the whole set expression. In `SELECT 1 UNION SELECT 2 ORDER
    // BY 1` the ORDER BY lands on the Query, because parse_select_rest never consumes ORDER, LIMIT
    // or OFFSET.
    TRY_REF(body, parse_set_expr());
    // The Query is built in its box first and the tail is then written into it through the box.
    Box<Query> query(std::in_place, std::move(with), std::move(body));
    CHECK(parse_query_tail(*query));
    return query;
}

Result<Query> Parser::parse_query() {
    TRY_REF(query, parse_boxed_query());
    // The unboxed form moves the node out of its box, for callers that hold a Query by value.
    return std::move(*query);
}

Result<Query> Parser::parse_query_after_with(std::optional<With> with) {
    TRY_REF(query, parse_boxed_query_after_with(std::move(with)));
    return std::move(*query);
}

// For callers that have already parsed the first operand themselves. The query gets no WITH, but
// the operators and tail that follow are still read.
Result<Box<Query>> Parser::continue_query(Box<SetExpr> first) {
    TRY_REF(body, continue_set_expr(std::move(first)));
    Box<Query> query(std::in_place, std::optional<With>{}, std::move(body));
    CHECK(parse_query_tail(*query));
    return query;
}

Result<With> Parser::parse_with() {
    advance();  // WITH
    With with;
    // RECURSIVE is read once and applies to the whole list of CTEs.
    with.recursive = accept_kw(Kw::RECURSIVE);
    while (true) {
        // The query box starts null and is filled at the assignment below. If parsing fails in
        // between, the CTE is dropped with the error.
        Cte cte{.query = Box<Query>(nullptr)};  // filled below
        TRY(cte.alias.name, parse_identifier());
        if (at(Tok::LParen)) {
            TRY(cte.alias.columns, parse_parenthesized_idents());
        }
        CHECK(expect_kw(Kw::AS));
        // `AS MATERIALIZED` and `AS NOT MATERIALIZED` set the flag. With neither, the field keeps
        // its default.
        if (accept_kw(Kw::MATERIALIZED)) {
            cte.materialized = true;
        } else if (at_kw(Kw::NOT) && at_kw(Kw::MATERIALIZED, 1)) {
            // Both tokens are checked before either is consumed. A NOT not followed by
            // MATERIALIZED stays in place, and the expect of '(' then reports it.
            p_ += 2;
            cte.materialized = false;
        }
        CHECK(expect(Tok::LParen, "'('"));
        TRY_REF(query, parse_boxed_query());
        cte.query = std::move(query);
        CHECK(expect(Tok::RParen, "')'"));
        with.ctes.push_back(std::move(cte));
        // A comma after the closing parenthesis starts another CTE, as in `WITH a AS (...), b AS
        // (...)`.
        if (!accept(Tok::Comma)) break;
    }
    return with;
}

Result<Box<SetExpr>> Parser::parse_set_expr() {
    // The first operand is parsed here and every operator after it is left to continue_set_expr,
    // shared with continue_query.
    TRY_REF(first, parse_set_operand());
    return continue_set_expr(std::move(first));
}

namespace {

// Wraps two operands into one SetOperation node. The left operand is the tree built so far, which
// keeps chains left-associative.
Box<SetExpr> set_operation(Box<SetExpr> left, SetOperator op, SetQuantifier quantifier, Box<SetExpr> right) {
    return Box<SetExpr>(std::in_place, std::in_place_type<SetOperation>,
                        SetOperation{std::move(left), op, quantifier, std::move(right)});
}

}  // namespace

SetQuantifier Parser::parse_set_quantifier() {
    // ALL or DISTINCT may be followed by BY NAME. `UNION ALL BY NAME` yields AllByName, `UNION BY
    // NAME` yields ByName, and a bare `UNION` yields None.
    SetQuantifier q = SetQuantifier::None;
    if (accept_kw(Kw::ALL)) {
        q = SetQuantifier::All;
    } else if (accept_kw(Kw::DISTINCT)) {
        q = SetQuantifier::Distinct;
    }
    // BY is taken only when NAME follows, so that a lone BY is left for the caller.
    if (at_kw(Kw::BY) && at_kw(Kw::NAME, 1)) {
        p_ += 2;
        q = q == SetQuantifier::All        ? SetQuantifier::AllByName
            : q == SetQuantifier::Distinct ? SetQuantifier::DistinctByName
                                           : SetQuantifier::ByName;
    }
    return q;
}

// Set operations are left-associative; INTERSECT binds tighter than UNION and EXCEPT. A chain is one
// level of nesting however long; the stack its tree will take is kept free as it grows.
Result<Box<SetExpr>> Parser::continue_set_expr(Box<SetExpr> left) {
    // Each operator node built adds kStackPerChainedOperation to chain_stack_, so a chain of three
    // UNIONs adds three times that amount. Passing kMaxChainStack fails as a nesting failure, and
    // check_depth is run as well.
    auto chain_link = [&]() -> Result<void> {
        chain_stack_ += kStackPerChainedOperation;
        if (chain_stack_ > kMaxChainStack) return nesting_failure();
        return check_depth();
    };
    // INTERSECT binds tighter. `A UNION B INTERSECT C` makes B INTERSECT C the right operand,
    // giving Union(A, Intersect(B, C)), while `A INTERSECT B UNION C` gives Union(Intersect(A, B),
    // C).
    auto intersect_tail = [&](Box<SetExpr> operand) -> Result<Box<SetExpr>> {
        while (accept_kw(Kw::INTERSECT)) {
            SetQuantifier q = parse_set_quantifier();
            TRY_REF(right, parse_set_operand());
            // The chain is charged only after the right operand has parsed, just before the node
            // that will hold it is made.
            CHECK(chain_link());
            operand = set_operation(std::move(operand), SetOperator::Intersect, q, std::move(right));
        }
        return operand;
    };
    TRY(left, intersect_tail(std::move(left)));
    while (at_kw(Kw::UNION) || at_kw(Kw::EXCEPT)) {
        // advance returns the consumed token, whose keyword picks the operator.
        SetOperator op = advance().kw == Kw::UNION ? SetOperator::Union : SetOperator::Except;
        SetQuantifier q = parse_set_quantifier();
        TRY_REF(right, parse_set_operand());
        // The right operand first absorbs any INTERSECTs that follow it, before the UNION or
        // EXCEPT node is formed.
        TRY(right, intersect_tail(std::move(right)));
        CHECK(chain_link());
        // The tree grows to the left, so `A EXCEPT B UNION C` becomes Union(Except(A, B), C).
        left = set_operation(std::move(left), op, q, std::move(right));
    }
    return left;
}

Result<Box<SetExpr>> Parser::parse_set_operand() {
    // The pivot check comes first because PIVOT_WIDER and PIVOT_LONGER are words that no later
    // branch would recognise.
    if (at_pivot_statement()) return parse_pivot_statement();
    if (at_kw(Kw::SELECT) || (at_kw(Kw::FROM) && d_.duckdb_extensions)) {
        // The Select is constructed inside its box and filled through a reference, so no whole
        // Select is moved afterwards.
        Box<SetExpr> body(std::in_place, std::in_place_type<Select>);
        CHECK(parse_select(std::get<Select>(*body)));
        return body;
    }
    if (at_kw(Kw::VALUES)) {
        TRY_REF(values, parse_values());
        return Box<SetExpr>(std::in_place, std::move(values));
    }
    // `TABLE name` is shorthand for reading the whole table and is kept as a TableQuery.
    if (at_kw(Kw::TABLE)) {
        advance();
        TRY_REF(name, parse_object_name());
        return Box<SetExpr>(std::in_place, TableQuery{std::move(name)});
    }
    // A parenthesised operand is a full query, so it may carry its own WITH and its own ORDER BY
    // or LIMIT. `(SELECT 1 LIMIT 1) UNION SELECT 2` keeps that LIMIT inside the NestedQuery.
    if (at(Tok::LParen)) {
        advance();
        TRY_REF(query, parse_boxed_query());
        CHECK(expect(Tok::RParen, "')'"));
        return Box<SetExpr>(std::in_place, NestedQuery{std::move(query)});
    }
    return std::unexpected(error_expected("SELECT, VALUES or a parenthesised query"));
}

bool Parser::at_pivot_statement(std::size_t ahead) const {
    // PIVOT and UNPIVOT are keywords, while their two alternative names are matched as plain
    // words. Any of them counts only with DuckDB extensions.
    return d_.duckdb_extensions && (at_kw(Kw::PIVOT, ahead) || at_kw(Kw::UNPIVOT, ahead) ||
                                    at_word("PIVOT_WIDER", ahead) || at_word("PIVOT_LONGER", ahead));
}

// PIVOT source [ON expr [IN (...)], ...] [USING agg [AS a], ...] [GROUP BY ...], and
// UNPIVOT source ON col, ... [INTO NAME name VALUE value, ...]; PIVOT_WIDER and PIVOT_LONGER are the same
// statements under other names.
Result<Box<SetExpr>> Parser::parse_pivot_statement() {
    DepthGuard guard(*this);
    CHECK(check_depth());
    // UNPIVOT and PIVOT_LONGER both take the unpivot path, and PIVOT and PIVOT_WIDER the pivot
    // path. The leading word is consumed right after.
    bool unpivot = at_kw(Kw::UNPIVOT) || at_word("PIVOT_LONGER");
    advance();
    // The source is a full table with joins, so `PIVOT a JOIN b USING (k) ON x` pivots the joined
    // result.
    TRY_REF(source, parse_table_with_joins());
    if (unpivot) {
        UnpivotStatement statement{std::move(source), {}, std::nullopt, {}};
        // Unlike the pivot form, ON is required here, and INTO NAME ... VALUE ... is optional.
        CHECK(expect_kw(Kw::ON));
        TRY(statement.on, parse_aliased_exprs());
        if (accept_kw(Kw::INTO)) {
            CHECK(expect_kw(Kw::NAME));
            TRY_REF(name, parse_identifier());
            statement.name = std::move(name);
            // VALUE is matched as a word, not a keyword, and it must follow the NAME identifier.
            if (!accept_word("VALUE")) return std::unexpected(error_expected("VALUE"));
            while (true) {
                TRY_REF(value, parse_identifier());
                statement.value.push_back(std::move(value));
                if (!accept(Tok::Comma)) break;
            }
        }
        return Box<SetExpr>(std::in_place, std::move(statement));
    }
    PivotStatement statement{std::move(source), {}, {}, {}};
    if (accept_kw(Kw::ON)) {
        while (true) {
            PivotOn item;
            // The expression is parsed at Like precedence so that the IN after it is read here as
            // the clause's value list rather than as part of the expression.
            TRY(item.expr, parse_subexpr(Precedence::Like));
            if (accept_kw(Kw::IN)) {
                CHECK(expect(Tok::LParen, "'('"));
                TRY_REF(values, parse_aliased_exprs());
                CHECK(expect(Tok::RParen, "')'"));
                item.in = std::move(values);
            }
            statement.on.push_back(std::move(item));
            if (!accept(Tok::Comma)) break;
        }
    }
    if (accept_kw(Kw::USING)) {
        TRY(statement.using_, parse_aliased_exprs());
    }
    if (at_kw(Kw::GROUP) && at_kw(Kw::BY, 1)) {
        p_ += 2;
        TRY(statement.group_by, parse_expr_list());
    }
    // All three clauses are optional, but one must be present: `PIVOT t` alone is rejected.
    if (statement.on.empty() && statement.using_.empty() && statement.group_by.empty())
        return std::unexpected(error_expected("ON, USING or GROUP BY"));
    return Box<SetExpr>(std::in_place, std::move(statement));
}

// (DESCRIBE ...), (SHOW ...) or (SUMMARIZE table | query) in FROM, after its opening parenthesis.
Result<TableFactor> Parser::parse_show_ref() {
    ShowRef ref;
    // Any kind other than SUMMARIZE or SHOW is Describe. parse_table_factor calls this only when
    // one of the three words follows the '('.
    ref.kind = at_word("SUMMARIZE") ? ShowKind::Summarize : at_word("SHOW") ? ShowKind::Show : ShowKind::Describe;
    advance();
    if (ref.kind == ShowKind::Summarize) {
        // SUMMARIZE takes either a query or a table name, and the query test comes first since a
        // name could not start with SELECT.
        if (at_query_start()) {
            TRY_REF(query, parse_boxed_query());
            ref.query = std::move(query);
        } else {
            TRY_REF(name, parse_object_name());
            ref.table = std::move(name);
        }
    } else {
        // DESCRIBE and SHOW keep their contents as raw tokens up to the ')' that closes the
        // reference. All three bracket kinds share one depth, so in `(DESCRIBE SELECT f(x))` the
        // inner pair goes to depth 1 and back, and the loop stops at the outer ')'.
        int depth = 0;
        while (!at_eof() && !(depth == 0 && at(Tok::RParen))) {
            const Token& t = peek();
            if (t.kind == Tok::LParen || t.kind == Tok::LBracket || t.kind == Tok::LBrace) ++depth;
            if (t.kind == Tok::RParen || t.kind == Tok::RBracket || t.kind == Tok::RBrace) --depth;
            ref.tokens.push_back(raw_token(advance()));
        }
        // `(DESCRIBE)` with nothing inside is rejected.
        if (ref.tokens.empty()) return std::unexpected(error_expected("what to describe"));
    }
    CHECK(expect(Tok::RParen, "')'"));
    TRY(ref.alias, parse_optional_table_alias());
    // Going through the suffix parser lets a PIVOT or UNPIVOT follow the reference and its alias.
    return parse_table_factor_suffixes(TableFactor{std::move(ref)});
}

Result<Values> Parser::parse_values() {
    advance();  // VALUES
    Values values;
    while (true) {
        TRY_REF(row, parse_paren_expr_list(true));
        values.rows.push_back(std::move(row));
        // Under DuckDB a trailing comma is allowed, so in `VALUES (1), (2),` followed by ')' the
        // loop ends after two rows.
        if (!accept(Tok::Comma) || at_list_end()) break;
    }
    return values;
}

Result<void> Parser::parse_select(Select& select) {
    // Reached with FROM only under DuckDB, since parse_set_operand sends FROM here only then.
    if (accept_kw(Kw::FROM)) {
        // FROM-first: FROM t [SELECT ...] ...
        TRY(select.from, parse_from_list());
        // Without a SELECT after the FROM list, the projection is a bare wildcard: `FROM t WHERE
        // x` reads as `SELECT * FROM t WHERE x`.
        if (!accept_kw(Kw::SELECT)) {
            select.projection.push_back(SelectItem{Wildcard{}});
            return parse_select_rest(select);
        }
    } else {
        advance();  // SELECT
    }
    if (accept_kw(Kw::DISTINCT)) {
        Distinct distinct;
        if (accept_kw(Kw::ON)) {
            distinct.on_form = true;
            // DISTINCT ON takes a parenthesised expression list, and on_form records that the ON
            // form was written.
            TRY(distinct.on, parse_paren_expr_list(false));
        }
        select.distinct = std::move(distinct);
    } else {
        // An explicit ALL is consumed and not recorded, so it reads the same as no quantifier.
        accept_kw(Kw::ALL);
    }
    TRY(select.projection, parse_projection());
    // A FROM after the projection is read only when no FROM came first. In a FROM-first query a
    // second FROM is left unconsumed here.
    if (select.from.empty() && accept_kw(Kw::FROM)) {
        TRY(select.from, parse_from_list());
    }
    return parse_select_rest(select);
}

Result<void> Parser::parse_select_rest(Select& select) {
    // The clause order is fixed: PREWHERE (ClickHouse only), WHERE, GROUP BY, HAVING, then WINDOW
    // and QUALIFY.
    if (d_.clickhouse_extensions && accept_kw(Kw::PREWHERE)) {
        TRY_REF(prewhere, parse_expr());
        select.prewhere = std::move(prewhere);
    }
    if (accept_kw(Kw::WHERE)) {
        TRY_REF(where, parse_expr());
        select.selection = std::move(where);
    }
    // GROUP is taken only with BY right after it, so a lone GROUP is left for the caller.
    if (at_kw(Kw::GROUP) && at_kw(Kw::BY, 1)) {
        p_ += 2;
        TRY(select.group_by, parse_group_by());
    }
    if (accept_kw(Kw::HAVING)) {
        TRY_REF(having, parse_expr());
        select.having = std::move(having);
    }
    // Two rounds let WINDOW and QUALIFY come in either order, as in `QUALIFY r = 1 WINDOW w AS
    // (...)`. QUALIFY is read at most once, while each WINDOW clause read appends its windows.
    for (int round = 0; round < 2; ++round) {
        if (accept_kw(Kw::WINDOW)) {
            while (true) {
                NamedWindow window;
                TRY(window.name, parse_identifier());
                CHECK(expect_kw(Kw::AS));
                TRY(window.spec, parse_window_spec());
                select.windows.push_back(std::move(window));
                if (!accept(Tok::Comma)) break;
            }
        }
        if (!select.qualify && accept_kw(Kw::QUALIFY)) {
            TRY_REF(qualify, parse_expr());
            select.qualify = std::move(qualify);
        }
    }
    // DuckDB samples the rows of the SELECT after every filter of it, whatever FROM item it follows.
    if (d_.duckdb_extensions && at_kw(Kw::USING) && at_kw(Kw::SAMPLE, 1)) {
        // Both USING and SAMPLE are copied into the sample's raw tokens, together with what
        // follows them.
        TRY(select.sample, parse_sample_tokens(2));
    }
    return {};
}

Result<std::vector<SelectItem>> Parser::parse_projection() {
    std::vector<SelectItem> items;
    // A rough initial capacity; projections longer than this simply grow the vector.
    items.reserve(8);
    while (true) {
        TRY_REF(item, parse_select_item());
        items.push_back(std::move(item));
        if (!accept(Tok::Comma)) break;
        // A trailing comma before the next clause.
        const Token& t = peek();
        // This trailing-comma check has no dialect test, so `SELECT a, b, FROM t` is accepted in
        // every dialect.
        if (t.kind == Tok::Eof || t.kind == Tok::RParen || t.kind == Tok::Semicolon ||
            (t.kind == Tok::Word && ends_select_list(t.kw))) {
            break;
        }
    }
    return items;
}

Result<SelectItem> Parser::parse_select_item() {
    // A star that at_unpack recognises is not taken as a wildcard; it falls through to expression
    // parsing. A plain star may carry wildcard options after it.
    if (at(Tok::Star) && !at_unpack()) {
        advance();
        TRY_REF(options, parse_wildcard_options());
        return Result<SelectItem>(std::in_place, std::in_place_type<Wildcard>, std::move(options));
    }
    // A qualified wildcard such as `t.*` is tested before expressions, so it is not parsed as a
    // column reference.
    if (at_qualified_wildcard()) {
        TRY_REF(wildcard, parse_qualified_wildcard());
        return Result<SelectItem>(std::in_place, std::in_place_type<QualifiedWildcard>, std::move(wildcard));
    }
    // DuckDB prefix alias: SELECT name: expr
    if (d_.duckdb_extensions && (at(Tok::Word) || at(Tok::QuotedIdent)) && at(Tok::Colon, 1) &&
        !(at(Tok::Word) && is_reserved(peek().kw))) {
        Ident alias = make_ident(advance());
        advance();  // :
        TRY_REF(e, parse_expr());
        return Result<SelectItem>(std::in_place, std::in_place_type<ExprWithAlias>, std::move(e), std::move(alias));
    }
    TRY_REF(e, parse_expr());
    TRY_REF(alias, parse_optional_alias());
    // An item with an alias becomes ExprWithAlias, and one without becomes UnnamedExpr.
    if (alias) return Result<SelectItem>(std::in_place, std::in_place_type<ExprWithAlias>, std::move(e), std::move(*alias));
    return Result<SelectItem>(std::in_place, std::in_place_type<UnnamedExpr>, std::move(e));
}

Result<std::vector<TableWithJoins>> Parser::parse_from_list() {
    std::vector<TableWithJoins> list;
    list.reserve(4);
    while (true) {
        TRY_REF(item, parse_table_with_joins());
        list.push_back(std::move(item));
        // Items are separated by commas, and under DuckDB the list may end on a trailing comma
        // before a clause word.
        if (!accept(Tok::Comma) || at_list_end()) break;
    }
    return list;
}

Result<TableWithJoins> Parser::parse_table_with_joins() {
    TableWithJoins item;
    TRY(item.relation, parse_table_factor());
    while (true) {
        // parse_join returns an empty optional when no join follows, which ends the loop without
        // consuming anything.
        TRY_REF(join, parse_join());
        if (!join) break;
        item.joins.push_back(std::move(*join));
    }
    return item;
}

Result<TableFactor> Parser::parse_table_factor() {
    DepthGuard guard(*this);
    CHECK(check_depth());
    // LATERAL must be followed by a parenthesised subquery or by a function call. A bare LATERAL
    // name is rejected.
    if (at_kw(Kw::LATERAL)) {
        advance();
        if (at(Tok::LParen)) {
            advance();
            TRY_REF(query, parse_boxed_query());
            CHECK(expect(Tok::RParen, "')'"));
            Derived derived{true, std::move(query), std::nullopt};
            TRY(derived.alias, parse_optional_table_alias());
            return parse_table_factor_suffixes(TableFactor{std::move(derived)});
        }
        TRY_REF(name, parse_object_name());
        if (!at(Tok::LParen)) return std::unexpected(error_expected("'(' after the function name"));
        TRY_REF(call, parse_function_call(std::move(name)));
        TableFunction function{true, std::move(call), std::nullopt};
        TRY(function.alias, parse_optional_table_alias());
        return parse_table_factor_suffixes(TableFactor{std::move(function)});
    }
    if (at(Tok::LParen)) {
        // DESCRIBE, SHOW and SUMMARIZE are not query starts, so they are caught before the query
        // test, under DuckDB only.
        if (d_.duckdb_extensions && (at_word("DESCRIBE", 1) || at_word("SHOW", 1) || at_word("SUMMARIZE", 1))) {
            advance();
            return parse_show_ref();
        }
        // The lookahead starts past this '('. `((SELECT 1) UNION (SELECT 2))` becomes a derived
        // table, while `(a JOIN b ON x)` fails the test and is read below as a nested join.
        if (at_query_start(1)) {
            advance();
            TRY_REF(query, parse_boxed_query());
            CHECK(expect(Tok::RParen, "')'"));
            Derived derived{false, std::move(query), std::nullopt};
            TRY(derived.alias, parse_optional_table_alias());
            return parse_table_factor_suffixes(TableFactor{std::move(derived)});
        }
        // Anything else in parentheses is a table with joins, kept as a NestedJoin with its own
        // optional alias.
        advance();
        TRY_REF(inner, parse_table_with_joins());
        CHECK(expect(Tok::RParen, "')'"));
        NestedJoin nested{std::move(inner), std::nullopt};
        TRY(nested.alias, parse_optional_table_alias());
        return parse_table_factor_suffixes(TableFactor{std::move(nested)});
    }
    if (at_kw(Kw::UNNEST) && at(Tok::LParen, 1)) {
        // UNNEST and its '(' are consumed together, and the list holds one or more expressions.
        p_ += 2;
        Unnest unnest;
        TRY(unnest.exprs, parse_expr_list());
        CHECK(expect(Tok::RParen, "')'"));
        if (at_kw(Kw::WITH) && at_kw(Kw::ORDINALITY, 1)) {
            p_ += 2;
            unnest.with_ordinality = true;
        }
        TRY(unnest.alias, parse_optional_table_alias());
        return parse_table_factor_suffixes(TableFactor{std::move(unnest)});
    }
    if (at_kw(Kw::VALUES) && at(Tok::LParen, 1)) {
        // parse_values consumes VALUES itself. The rows are wrapped in a Query with no WITH and no
        // tail, so the FROM item is the same Derived shape as a parenthesised query.
        TRY_REF(values, parse_values());
        Box<Query> query(std::in_place, std::optional<With>{}, Box<SetExpr>(std::in_place, std::move(values)));
        Derived derived{false, std::move(query), std::nullopt};
        TRY(derived.alias, parse_optional_table_alias());
        return parse_table_factor_suffixes(TableFactor{std::move(derived)});
    }
    Table table;
    if (at(Tok::String) && d_.duckdb_extensions) {
        // FROM 'file.csv'
        Expr lit = make_string(advance());
        // The string's value becomes a one-part name with single-quote style, so it is kept as a
        // quoted name and not as a literal.
        table.name.parts.push_back(Ident{std::move(std::get<StringLit>(lit).value), QuoteStyle::Single});
    } else {
        // PostgreSQL and DuckDB read `ONLY t` and `ONLY (t)` as the table t, where another reading would take
        // a table named ONLY (aliased t) or a function ONLY(t); an unquoted ONLY never names a table here.
        if (at_kw(Kw::ONLY)) return std::unexpected(error_at("ONLY before a table name is not supported", peek()));
        // An object name may be dotted; a '(' after it makes the table a table function.
        TRY(table.name, parse_object_name());
    }
    if (at(Tok::LParen)) {
        // The position of '(' is kept so that a rejected argument list is reported there.
        std::size_t open = p_;
        TRY_REF(args, parse_function_args());
        // The table keeps only the arguments: a list with more could not be printed back.
        if (args.duplicate != DuplicateTreatment::None || !args.order_by.empty() || args.null_treatment) {
            return std::unexpected(error_at("DISTINCT, ORDER BY or NULLS in the arguments of a table function are not supported", toks_[open]));
        }
        // Only the plain arguments are kept, which the check above makes lossless.
        table.args = std::move(args.args);
        // WITH ORDINALITY is recognised only after an argument list.
        if (at_kw(Kw::WITH) && at_kw(Kw::ORDINALITY, 1)) {
            p_ += 2;
            table.with_ordinality = true;
        }
    }
    // ClickHouse FINAL may come before the sample and alias, as in `t FINAL SAMPLE 0.1`.
    if (d_.clickhouse_extensions && accept_kw(Kw::FINAL)) table.final = true;
    TRY(table.sample, parse_table_sample());
    // A sample found before the alias leaves the alias unread. Otherwise the alias is read, then
    // FINAL if not seen yet, then a sample, so `t AS x FINAL SAMPLE 0.1` is read in that order.
    if (!table.sample) {
        TRY(table.alias, parse_optional_table_alias());
        if (d_.clickhouse_extensions && !table.final && accept_kw(Kw::FINAL)) table.final = true;
        TRY(table.sample, parse_table_sample());
    }
    // Most tables have no PIVOT or UNPIVOT after them and return at once. A PIVOT word without the
    // rest of the suffix still returns the factor unchanged from the suffix loop.
    if (!at_kw(Kw::PIVOT) && !at_kw(Kw::UNPIVOT)) {
        return Result<TableFactor>(std::in_place, std::in_place_type<Table>, std::move(table));  // no suffix
    }
    return parse_table_factor_suffixes(TableFactor{std::move(table)});
}

Result<std::optional<TableSample>> Parser::parse_table_sample() {
    std::size_t keywords = 0;
    if (at_kw(Kw::TABLESAMPLE)) {
        keywords = 1;
    } else if (d_.clickhouse_extensions && at_kw(Kw::SAMPLE)) {
        keywords = 1;
    }
    // Neither keyword present means no sample, and no token is consumed.
    if (keywords == 0) return std::optional<TableSample>{};
    return parse_sample_tokens(keywords);
}

Result<std::optional<TableSample>> Parser::parse_sample_tokens(std::size_t keywords) {
    TableSample sample;
    // The leading keywords are copied without checking, since the callers have already matched
    // them.
    for (std::size_t i = 0; i < keywords; ++i) sample.tokens.push_back(raw_token(advance()));
    while (true) {
        const Token& t = peek();
        if (t.kind == Tok::LParen) {
            std::size_t close = matching_close(p_);
            // A '(' is copied whole up to its matching close, nested brackets included. An
            // unmatched '(' is an error.
            if (close == kNoClose) return std::unexpected(error_expected("')'"));
            while (p_ <= close) sample.tokens.push_back(raw_token(advance()));
        } else if (t.kind == Tok::Number || t.kind == Tok::String || t.kind == Tok::Percent || t.kind == Tok::Param ||
                   t.kind == Tok::Slash || (t.kind == Tok::Word && !is_no_alias(t.kw))) {
            // Bare size tokens such as `SAMPLE 1/10` are copied one at a time as Number, Slash and
            // Number. A word stops the loop only if is_no_alias holds for it.
            sample.tokens.push_back(raw_token(advance()));
        } else {
            break;
        }
    }
    // Nothing after the keywords, as in `TABLESAMPLE` followed by ')', is rejected.
    if (sample.tokens.size() == keywords) return std::unexpected(error_expected("a sample size"));
    return std::optional<TableSample>(std::move(sample));
}

Result<std::vector<AliasedExpr>> Parser::parse_aliased_exprs() {
    std::vector<AliasedExpr> list;
    while (true) {
        // The list holds at least one item, and each item may have its own alias.
        TRY_REF(e, parse_expr());
        TRY_REF(alias, parse_optional_alias());
        list.push_back(AliasedExpr{std::move(e), std::move(alias)});
        if (!accept(Tok::Comma)) break;
    }
    return list;
}

Result<TableFactor> Parser::parse_table_factor_suffixes(TableFactor factor) {
    while (true) {
        // The loop lets suffixes stack: `t PIVOT (...) UNPIVOT (...)` wraps the pivot inside the
        // unpivot, each new node taking the previous factor as its table.
        if (at_kw(Kw::PIVOT) && at(Tok::LParen, 1)) {
            p_ += 2;
            Pivot pivot{.table = Box<TableFactor>(nullptr)};
            pivot.table = std::move(factor);
            // The aggregates come first, then one or more `FOR column IN (values)` clauses before
            // the closing ')'.
            TRY(pivot.aggregates, parse_aliased_exprs());
            while (accept_kw(Kw::FOR)) {
                PivotFor pivot_for;
                TRY(pivot_for.column, parse_subexpr(Precedence::Like));
                CHECK(expect_kw(Kw::IN));
                CHECK(expect(Tok::LParen, "'('"));
                TRY(pivot_for.values, parse_aliased_exprs());
                CHECK(expect(Tok::RParen, "')'"));
                pivot.fors.push_back(std::move(pivot_for));
            }
            // A PIVOT with aggregates but no FOR is rejected.
            if (pivot.fors.empty()) return std::unexpected(error_expected("FOR"));
            CHECK(expect(Tok::RParen, "')'"));
            TRY(pivot.alias, parse_optional_table_alias());
            factor = std::move(pivot);
            continue;
        }
        // UNPIVOT counts as a suffix only when '(' or INCLUDE or EXCLUDE follows, and INCLUDE or
        // EXCLUDE must then be followed by NULLS.
        if (at_kw(Kw::UNPIVOT) && (at(Tok::LParen, 1) || at_kw(Kw::INCLUDE, 1) || at_kw(Kw::EXCLUDE, 1))) {
            advance();
            Unpivot unpivot{.table = Box<TableFactor>(nullptr)};
            unpivot.table = std::move(factor);
            if (at_kw(Kw::INCLUDE) || at_kw(Kw::EXCLUDE)) {
                unpivot.include_nulls = advance().kw == Kw::INCLUDE;
                CHECK(expect_kw(Kw::NULLS));
            }
            CHECK(expect(Tok::LParen, "'('"));
            // The value columns are either one identifier or a parenthesised list of identifiers.
            if (at(Tok::LParen)) {
                TRY(unpivot.value, parse_parenthesized_idents());
            } else {
                TRY_REF(value, parse_identifier());
                unpivot.value.push_back(std::move(value));
            }
            CHECK(expect_kw(Kw::FOR));
            TRY(unpivot.name, parse_identifier());
            CHECK(expect_kw(Kw::IN));
            CHECK(expect(Tok::LParen, "'('"));
            TRY(unpivot.columns, parse_aliased_exprs());
            CHECK(expect(Tok::RParen, "')'"));
            // The first ')' closes the IN list, and the second closes the UNPIVOT.
            CHECK(expect(Tok::RParen, "')'"));
            TRY(unpivot.alias, parse_optional_table_alias());
            factor = std::move(unpivot);
            continue;
        }
        return factor;
    }
}

namespace {

// Words that may begin a join (the dialect decides on some of them below).
bool may_start_join(Kw kw) {
    // A quick first filter; parse_join makes the full decision and rewinds when these words lead
    // to no join.
    switch (kw) {
        case Kw::GLOBAL:
        case Kw::NATURAL:
        case Kw::ASOF:
        case Kw::ANY:
        case Kw::ALL:
        case Kw::JOIN:
        case Kw::INNER:
        case Kw::CROSS:
        case Kw::OUTER:
        case Kw::POSITIONAL:
        case Kw::SEMI:
        case Kw::ANTI:
        case Kw::ARRAY:
        case Kw::LEFT:
        case Kw::RIGHT:
        case Kw::FULL: return true;
        default: return false;
    }
}

}  // namespace

Result<std::optional<Join>> Parser::parse_join() {
    // Any word outside the filter means no join, with nothing consumed.
    if (!at(Tok::Word) || !may_start_join(peek().kw)) return std::optional<Join>{};
    std::size_t start = p_;
    Join join;
    bool natural = false;
    // GLOBAL is read only under ClickHouse, so elsewhere it stays in place, no join kind matches,
    // and the parser rewinds.
    if (d_.clickhouse_extensions && accept_kw(Kw::GLOBAL)) join.global = true;
    if (accept_kw(Kw::NATURAL)) natural = true;
    // Strictness may come before the join kind or after LEFT, RIGHT or FULL [OUTER], so `ASOF LEFT
    // JOIN` and `LEFT ASOF JOIN` both parse. ANY and ALL count only under ClickHouse.
    auto strictness = [&]() {
        if (accept_kw(Kw::ASOF)) {
            join.strictness = JoinStrictness::Asof;
        } else if (d_.clickhouse_extensions && accept_kw(Kw::ANY)) {
            join.strictness = JoinStrictness::Any;
        } else if (d_.clickhouse_extensions && accept_kw(Kw::ALL)) {
            join.strictness = JoinStrictness::All;
        }
    };
    strictness();
    // Bare JOIN, CROSS APPLY and OUTER APPLY carry no following JOIN, while every other kind must
    // be followed by one.
    bool needs_join_keyword = true;
    if (accept_kw(Kw::JOIN)) {
        join.kind = JoinKind::Inner;
        needs_join_keyword = false;
    } else if (accept_kw(Kw::INNER)) {
        join.kind = JoinKind::Inner;
    } else if (accept_kw(Kw::CROSS)) {
        if (accept_word("APPLY")) {
            join.kind = JoinKind::CrossApply;
            needs_join_keyword = false;
        } else {
            join.kind = JoinKind::Cross;
        }
    } else if (at_kw(Kw::OUTER) && at_word("APPLY", 1)) {
        p_ += 2;
        join.kind = JoinKind::OuterApply;
        needs_join_keyword = false;
    } else if (accept_kw(Kw::POSITIONAL)) {
        join.kind = JoinKind::Positional;
    } else if (accept_kw(Kw::SEMI)) {
        join.kind = JoinKind::Semi;
    } else if (accept_kw(Kw::ANTI)) {
        join.kind = JoinKind::Anti;
    } else if (at_kw(Kw::ARRAY) && at_kw(Kw::JOIN, 1) && d_.clickhouse_extensions) {
        // Only ARRAY is consumed here; its JOIN is taken by the expect below.
        advance();
        join.kind = JoinKind::ArrayJoin;
    } else if (at_kw(Kw::LEFT) || at_kw(Kw::RIGHT) || at_kw(Kw::FULL)) {
        Kw side = advance().kw;
        if (side == Kw::LEFT && at_kw(Kw::ARRAY) && at_kw(Kw::JOIN, 1) && d_.clickhouse_extensions) {
            advance();
            join.kind = JoinKind::LeftArrayJoin;
        } else if (side != Kw::FULL && accept_kw(Kw::SEMI)) {
            join.kind = side == Kw::LEFT ? JoinKind::LeftSemi : JoinKind::RightSemi;
        } else if (side != Kw::FULL && accept_kw(Kw::ANTI)) {
            join.kind = side == Kw::LEFT ? JoinKind::LeftAnti : JoinKind::RightAnti;
        } else {
            accept_kw(Kw::OUTER);
            join.kind = side == Kw::LEFT ? JoinKind::Left : side == Kw::RIGHT ? JoinKind::Right : JoinKind::Full;
            // A second chance for strictness, used only when none came before the side keyword.
            if (join.strictness == JoinStrictness::None) strictness();
        }
    } else {
        // Rewinds over any GLOBAL, NATURAL or strictness already taken. With no ClickHouse
        // extensions, `ALL` is not consumed, matches no kind, and is left for the caller.
        p_ = start;
        return std::optional<Join>{};
    }
    if (needs_join_keyword) CHECK(expect_kw(Kw::JOIN));
    // An array join takes one expression as an Unnest with an optional alias and has no ON or
    // USING.
    if (join.kind == JoinKind::ArrayJoin || join.kind == JoinKind::LeftArrayJoin) {
        TRY_REF(e, parse_expr());
        Unnest unnest;
        unnest.exprs.push_back(std::move(e));
        TRY(unnest.alias, parse_optional_table_alias());
        join.relation = std::move(unnest);
        return std::optional<Join>(std::move(join));
    }
    TRY(join.relation, parse_table_factor());
    // A natural join takes its columns from the tables, so no MATCH_CONDITION, ON or USING is read
    // after it.
    if (natural) {
        join.constraint = JoinNatural{};
        return std::optional<Join>(std::move(join));
    }
    // MATCH_CONDITION (expr) comes before any ON or USING.
    if (accept_kw(Kw::MATCH_CONDITION)) {
        CHECK(expect(Tok::LParen, "'('"));
        TRY_REF(condition, parse_expr());
        CHECK(expect(Tok::RParen, "')'"));
        join.match_condition = std::move(condition);
    }
    // The constraint is optional, so a CROSS or POSITIONAL join simply has none parsed.
    if (accept_kw(Kw::ON)) {
        TRY_REF(on, parse_expr());
        join.constraint = JoinOn{std::move(on)};
    } else if (accept_kw(Kw::USING)) {
        TRY_REF(columns, parse_parenthesized_idents());
        join.constraint = JoinUsing{std::move(columns)};
    }
    return std::optional<Join>(std::move(join));
}

Result<GroupBy> Parser::parse_group_by() {
    GroupBy group_by;
    // `GROUP BY ALL` means grouping by all, but `ALL(` is left to be parsed as an ordinary
    // expression.
    if (at_kw(Kw::ALL) && !at(Tok::LParen, 1)) {
        advance();
        group_by.all = true;
    } else {
        while (true) {
            TRY_REF(item, parse_group_by_item());
            group_by.exprs.push_back(std::move(item));
            if (!accept(Tok::Comma) || at_list_end()) break;
        }
    }
    // Each `WITH ROLLUP`, `WITH CUBE` or `WITH TOTALS` appends a modifier. A WITH followed by
    // anything else is left in place.
    while (at_kw(Kw::WITH)) {
        if (at_kw(Kw::ROLLUP, 1)) {
            group_by.modifiers.push_back(GroupByModifier::Rollup);
        } else if (at_kw(Kw::CUBE, 1)) {
            group_by.modifiers.push_back(GroupByModifier::Cube);
        } else if (at_kw(Kw::TOTALS, 1)) {
            group_by.modifiers.push_back(GroupByModifier::Totals);
        } else {
            break;
        }
        p_ += 2;
    }
    return group_by;
}

Result<Expr> Parser::parse_group_by_item() {
    // GROUPING SETS always takes a list. CUBE and ROLLUP are group items only when '(' follows, so
    // a bare CUBE is read as an ordinary expression.
    if (at_kw(Kw::GROUPING) && at_kw(Kw::SETS, 1)) {
        p_ += 2;
        TRY_REF(sets, parse_grouping_sets_list(false));
        return expr_result(GroupingSets{std::move(sets)});
    }
    if ((at_kw(Kw::CUBE) || at_kw(Kw::ROLLUP)) && at(Tok::LParen, 1)) {
        bool cube = advance().kw == Kw::CUBE;
        TRY_REF(sets, parse_grouping_sets_list(true));
        if (cube) return expr_result(Cube{std::move(sets)});
        return expr_result(Rollup{std::move(sets)});
    }
    return parse_expr();
}

Result<std::vector<std::vector<Expr>>> Parser::parse_grouping_sets_list(bool /*bare_singletons*/) {
    // A guard is needed because elements may themselves be CUBE, ROLLUP or GROUPING SETS, which
    // recurse back here.
    DepthGuard guard(*this);
    CHECK(check_depth());
    CHECK(expect(Tok::LParen, "'('"));
    std::vector<std::vector<Expr>> sets;
    while (true) {
        // A parenthesised element is a set, and any other element is a one-item set: `GROUPING
        // SETS ((a, b), c)` gives [[a, b], [c]].
        if (at(Tok::LParen)) {
            TRY_REF(set, parse_paren_expr_list(true));
            sets.push_back(std::move(set));
        } else {
            TRY_REF(e, parse_group_by_item());
            std::vector<Expr> single;
            single.push_back(std::move(e));
            sets.push_back(std::move(single));
        }
        if (!accept(Tok::Comma)) break;
    }
    CHECK(expect(Tok::RParen, "')'"));
    return sets;
}

Result<void> Parser::parse_query_tail(Query& query) {
    // ORDER BY may come only first in the tail. The clauses in the loop after it may come in any
    // order.
    if (at_kw(Kw::ORDER) && at_kw(Kw::BY, 1)) {
        p_ += 2;
        OrderBy order_by;
        // DuckDB's ORDER BY ALL keeps only its ordering options, in place of an expression list.
        if (at_kw(Kw::ALL) && d_.duckdb_extensions) {
            advance();
            TRY_REF(options, parse_order_options());
            order_by.all = options;
        } else {
            TRY(order_by.exprs, parse_order_by_list());
        }
        query.order_by = std::move(order_by);
    }
    while (true) {
        if (at_kw(Kw::LIMIT)) {
            advance();
            // `LIMIT ALL` sets nothing, while `ALL(` is read as a function call giving the limit.
            if (at_kw(Kw::ALL) && !at(Tok::LParen, 1)) {
                advance();  // LIMIT ALL: no limit
                continue;
            }
            TRY_REF(first, parse_expr());
            // `LIMIT 10 %` and `LIMIT 10 PERCENT` both mark the limit as a percentage.
            if (accept(Tok::Percent) || accept_kw(Kw::PERCENT)) {
                query.limit = std::move(first);
                query.limit_percent = true;
                continue;
            }
            // In the comma form the first number is the offset: `LIMIT 5, 10` skips 5 rows and
            // returns 10, with limit_comma set so the form is kept.
            if (d_.limit_comma && accept(Tok::Comma)) {
                TRY_REF(count, parse_expr());
                query.offset = Offset{std::move(first), OffsetRows::None};
                query.limit = std::move(count);
                query.limit_comma = true;
                continue;
            }
            if (d_.clickhouse_extensions && (at_kw(Kw::BY) || at_kw(Kw::OFFSET))) {
                // ClickHouse `LIMIT 2 OFFSET 1 BY a` gives limit_by {2, 1, [a]}. When BY does not
                // follow, as in `LIMIT 2 OFFSET 1`, the position is rewound, the offset just
                // parsed is dropped, 2 becomes the plain limit, and the OFFSET branch reads the
                // offset again.
                std::size_t save = p_;
                std::optional<Expr> offset;
                if (accept_kw(Kw::OFFSET)) {
                    TRY_REF(o, parse_expr());
                    offset = std::move(o);
                }
                if (accept_kw(Kw::BY)) {
                    LimitBy limit_by{std::move(first), std::move(offset), {}};
                    TRY(limit_by.by, parse_expr_list());
                    query.limit_by = std::move(limit_by);
                    continue;
                }
                p_ = save;
            }
            query.limit = std::move(first);
            continue;
        }
        // OFFSET is taken only while no offset is set, so after `LIMIT 5, 10` or an earlier OFFSET
        // the word ends the tail.
        if (at_kw(Kw::OFFSET) && !query.offset) {
            advance();
            TRY_REF(value, parse_expr());
            OffsetRows rows = OffsetRows::None;
            // ROW and ROWS are both optional and recorded, so the written form is kept.
            if (accept_kw(Kw::ROW)) {
                rows = OffsetRows::Row;
            } else if (accept_kw(Kw::ROWS)) {
                rows = OffsetRows::Rows;
            }
            query.offset = Offset{std::move(value), rows};
            continue;
        }
        // FETCH {FIRST | NEXT} [n [PERCENT]] {ROW | ROWS} {ONLY | WITH TIES}, read at most once.
        // The count may be left out, as in `FETCH FIRST ROW ONLY`.
        if (at_kw(Kw::FETCH) && !query.fetch) {
            advance();
            Fetch fetch;
            if (accept_kw(Kw::NEXT)) {
                fetch.next = true;
            } else {
                CHECK(expect_kw(Kw::FIRST));
            }
            if (!at_kw(Kw::ROW) && !at_kw(Kw::ROWS)) {
                TRY_REF(quantity, parse_subexpr(Precedence::Like));
                fetch.quantity = std::move(quantity);
                if (accept_kw(Kw::PERCENT)) fetch.percent = true;
            }
            if (accept_kw(Kw::ROW)) {
                fetch.row = true;
            } else {
                CHECK(expect_kw(Kw::ROWS));
            }
            if (accept_kw(Kw::ONLY)) {
                fetch.with_ties = false;
            } else if (at_kw(Kw::WITH) && at_kw(Kw::TIES, 1)) {
                p_ += 2;
                fetch.with_ties = true;
            } else {
                // One of ONLY or WITH TIES is required. A FETCH ending after ROWS is an error.
                return std::unexpected(error_expected("ONLY or WITH TIES"));
            }
            query.fetch = std::move(fetch);
            continue;
        }
        // The second token is checked first, so a FOR that starts no lock clause is left for the
        // caller. Several lock clauses may follow one another, and each is appended.
        if (at_kw(Kw::FOR) && (at_kw(Kw::UPDATE, 1) || at_kw(Kw::SHARE, 1) || at_kw(Kw::NO, 1) || at_kw(Kw::KEY, 1))) {
            advance();
            LockClause lock;
            if (accept_kw(Kw::UPDATE)) {
                lock.strength = LockStrength::Update;
            } else if (accept_kw(Kw::SHARE)) {
                lock.strength = LockStrength::Share;
            } else if (accept_kw(Kw::NO)) {
                CHECK(expect_kw(Kw::KEY));
                CHECK(expect_kw(Kw::UPDATE));
                lock.strength = LockStrength::NoKeyUpdate;
            } else {
                // Only KEY can be here, since the check at the top of this branch allowed just
                // UPDATE, SHARE, NO or KEY.
                advance();  // KEY
                CHECK(expect_kw(Kw::SHARE));
                lock.strength = LockStrength::KeyShare;
            }
            // `OF a, b` limits the lock to the named tables, and NOWAIT or SKIP LOCKED may follow.
            if (accept_kw(Kw::OF)) {
                while (true) {
                    TRY_REF(name, parse_object_name());
                    lock.of.push_back(std::move(name));
                    if (!accept(Tok::Comma)) break;
                }
            }
            if (accept_kw(Kw::NOWAIT)) {
                lock.wait = LockWait::Nowait;
            } else if (at_kw(Kw::SKIP) && at_kw(Kw::LOCKED, 1)) {
                p_ += 2;
                lock.wait = LockWait::SkipLocked;
            }
            query.locks.push_back(std::move(lock));
            continue;
        }
        // ClickHouse `SETTINGS name = expr, ...`. A later SETTINGS clause appends to the same
        // list.
        if (d_.clickhouse_extensions && accept_kw(Kw::SETTINGS)) {
            while (true) {
                Setting setting;
                TRY(setting.name, parse_identifier());
                CHECK(expect(Tok::Eq, "'='"));
                TRY(setting.value, parse_expr());
                query.settings.push_back(std::move(setting));
                if (!accept(Tok::Comma)) break;
            }
            continue;
        }
        // FORMAT takes one identifier and is read at most once.
        if (d_.clickhouse_extensions && !query.format && accept_kw(Kw::FORMAT)) {
            TRY_REF(format, parse_identifier());
            query.format = std::move(format);
            continue;
        }
        // Any other token ends the tail and is left for the caller.
        break;
    }
    return {};
}

Result<std::vector<SelectItem>> Parser::parse_returning() {
    advance();  // RETURNING
    // RETURNING shares the projection grammar, so wildcards, aliases and a trailing comma before a
    // clause word are allowed there too.
    return parse_projection();
}

}  // namespace sqlkit::detail
