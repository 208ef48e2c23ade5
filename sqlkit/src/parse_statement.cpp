// Statements: the entry points, names and aliases, errors, INSERT / UPDATE / DELETE / MERGE, and every
// other statement kept as its kind and tokens.

#include <fmt/format.h>

#include "parser_impl.hpp"
#include "sqlkit/printer.hpp"
#include "quoted_text.hpp"

namespace sqlkit::detail {

namespace {

// Uppercases ASCII letters only. Every other byte passes through unchanged, including the bytes of
// multi-byte UTF-8 characters, so comparisons built on it ignore case for ASCII letters alone.
char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the first argument is folded, so the second must already be uppercase: ("Fail", "FAIL") is
// true, but ("FAIL", "Fail") is false. Words of different byte length never match.
bool equals_upper(std::string_view word, std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (upper_char(word[i]) != upper[i]) return false;
    }
    return true;
}

std::string_view token_kind_name(Tok kind) {
    switch (kind) {
        case Tok::Eof: return "end of input";
        case Tok::String: return "a string";
        case Tok::Number: return "a number";
        default: return "";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Errors

bool Parser::at_word(std::string_view upper, std::size_t ahead) const {
    // Matches a bare word by its spelling rather than by t.kw, so it works whether or not the word
    // has a keyword code. A quoted identifier with the same text never matches, because only
    // Tok::Word is accepted.
    const Token& t = peek(ahead);
    return t.kind == Tok::Word && equals_upper(text(t), upper);
}

// Builds the text shown after "found:" in messages. End of input gets a fixed phrase; any other
// token is shown as written, and if it is longer than 40 bytes it is shortened and "..." is added.
std::string Parser::describe(const Token& t) const {
    if (t.kind == Tok::Eof) return "end of input";
    std::string_view s = text(t);
    // Example: with a 60-byte token whose byte 40 is the second byte of a two-byte character, cut
    // steps back to 39, so the first 39 bytes are kept and the split character is dropped whole
    // before "..." is added.
    if (s.size() > 40) {
        // Cut at a character boundary: the message stays valid UTF-8.
        std::size_t cut = 40;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        return fmt::format("{}...", s.substr(0, cut));
    }
    (void)token_kind_name;
    return std::string(s);
}

// Takes both the text and the position from the current, unconsumed token, so the reported place
// is where parsing stopped. A typical result reads "Expected: ')', found: end of input".
Failure Parser::error_expected(std::string_view what) const {
    return Failure{ParserErrorKind::Parser, fmt::format("Expected: {}, found: {}", what, describe(peek())), peek().pos};
}

Failure Parser::error_at(std::string_view message, const Token& t) const {
    return Failure{ParserErrorKind::Parser, std::string(message), t.pos};
}

// accept consumes only on a match. On failure nothing is consumed and the error names the token
// still at the front.
Result<void> Parser::expect(Tok kind, std::string_view what) {
    if (accept(kind)) return {};
    return std::unexpected(error_expected(what));
}

Result<void> Parser::expect_kw(Kw kw) {
    if (accept_kw(kw)) return {};
    return std::unexpected(error_expected(keyword_text(kw)));
}

// Reports a failed depth check in one of two ways, chosen by depth_. Above kMaxNestingDepth the
// message names the limit; otherwise it puts the failure down to the stack space of the calling
// thread. Both use ParserErrorKind::NestingLimit at the current token.
Result<void> Parser::nesting_failure() const {
    std::string message = depth_ > kMaxNestingDepth
                              ? fmt::format("nesting deeper than {} levels", kMaxNestingDepth)
                              : std::string("nesting too deep for the stack of the calling thread");
    return std::unexpected(Failure{ParserErrorKind::NestingLimit, std::move(message), peek().pos});
}

// ---------------------------------------------------------------------------------------------------
// Names

bool Parser::at_identifier(std::size_t ahead) const {
    // Reserved words may not stand as bare identifiers, but a quoted identifier is accepted
    // whatever its text.
    const Token& t = peek(ahead);
    return t.kind == Tok::QuotedIdent || (t.kind == Tok::Word && !is_reserved(t.kw));
}

// Decides whether a name may follow without AS. It tests is_no_alias rather than is_reserved, so
// the words refused here are a separate set from those at_identifier refuses.
bool Parser::at_implicit_alias() const {
    const Token& t = peek();
    return t.kind == Tok::QuotedIdent || (t.kind == Tok::Word && !is_no_alias(t.kw));
}

// Bare words keep their spelling, case included. For quoted identifiers, t.sub holds the quote
// style, and the two outer quote characters are stripped. decode_quoted runs only when the body
// contains the closing quote or a backslash; otherwise the body is copied as it is. For example, a
// plain quoted abc becomes abc with no decoding.
Ident Parser::make_ident(const Token& t) const {
    std::string_view raw = text(t);
    if (t.kind != Tok::QuotedIdent) return Ident{std::string(raw), QuoteStyle::None};
    auto style = static_cast<QuoteStyle>(t.sub);
    QuoteRules rules = identifier_rules(style, d_);
    std::string_view body = raw.substr(1, raw.size() - 2);
    if (body.find(rules.close) == std::string_view::npos && body.find('\\') == std::string_view::npos) {
        return Ident{std::string(body), style};
    }
    return Ident{decode_quoted(raw, rules), style};
}

Result<Ident> Parser::parse_identifier() {
    if (!at_identifier()) return std::unexpected(error_expected("an identifier"));
    return make_ident(advance());
}

// Reads a dotted name such as db.schema.table. After a dot, any word is taken, reserved or not,
// because make_ident is called without at_identifier. A dot followed by anything else, such as
// '*', ends the name and is left unconsumed.
Result<ObjectName> Parser::parse_object_name() {
    ObjectName name;
    TRY_REF(first, parse_identifier());
    // Only names with a dot reserve space, so single-part names allocate just once.
    if (at(Tok::Dot)) name.parts.reserve(3);
    name.parts.push_back(std::move(first));
    while (at(Tok::Dot) && (at(Tok::Word, 1) || at(Tok::QuotedIdent, 1))) {
        advance();
        name.parts.push_back(make_ident(advance()));
    }
    return name;
}

// Requires at least one identifier: both "()" and a trailing comma, as in "(a,)", fail with
// "Expected: an identifier".
Result<std::vector<Ident>> Parser::parse_parenthesized_idents() {
    CHECK(expect(Tok::LParen, "'('"));
    std::vector<Ident> list;
    while (true) {
        TRY_REF(ident, parse_identifier());
        list.push_back(std::move(ident));
        if (!accept(Tok::Comma)) break;
    }
    CHECK(expect(Tok::RParen, "')'"));
    return list;
}

// Has three outcomes: an alias, an empty optional when none follows, or an error when AS is
// followed by something that cannot be a name.
Result<std::optional<Ident>> Parser::parse_optional_alias() {
    if (accept_kw(Kw::AS)) {
        // A string is taken as an alias only when the dialect sets string_aliases; otherwise a
        // string after AS falls through to the "an alias after AS" error.
        if (at(Tok::String) && d_.string_aliases) {
            // A name written as a string is a name: it is kept double-quoted, so that wherever it is
            // used again it reads as one.
            const Token& t = advance();
            Expr lit = make_string(t);
            std::string& name = std::get<StringLit>(lit).value;
            // An empty string literal after AS is refused, since it would give a name with no
            // characters.
            if (name.empty()) return std::unexpected(error_at("zero-length alias", t));
            return std::optional<Ident>(Ident{std::move(name), QuoteStyle::Double});
        }
        // After AS any word is a name.
        if (at(Tok::Word) || at(Tok::QuotedIdent)) return std::optional<Ident>(make_ident(advance()));
        return std::unexpected(error_expected("an alias after AS"));
    }
    if (at_implicit_alias()) return std::optional<Ident>(make_ident(advance()));
    return std::optional<Ident>{};
}

// A column list after the alias is taken only when '(' is followed by an identifier, so any other
// parenthesis is left for the caller.
Result<std::optional<TableAlias>> Parser::parse_optional_table_alias() {
    TRY_REF(name, parse_optional_alias());
    if (!name) return std::optional<TableAlias>{};
    TableAlias alias{std::move(*name), {}};
    if (at(Tok::LParen) && at_identifier(1)) {
        TRY(alias.columns, parse_parenthesized_idents());
    }
    return std::optional<TableAlias>(std::move(alias));
}

// ---------------------------------------------------------------------------------------------------
// Entry points

Result<std::vector<Statement>> Parser::parse_statements() {
    // Any run of semicolons is skipped before each statement, so empty input, or input made only
    // of ";", gives an empty list. Each statement must be followed by ';' or end of input, or the
    // whole parse fails.
    std::vector<Statement> statements;
    while (true) {
        while (accept(Tok::Semicolon)) {
        }
        if (at_eof()) break;
        chain_stack_ = 0;  // each statement is walked apart
        TRY_REF(statement, parse_statement());
        statements.push_back(std::move(statement));
        if (!at_eof() && !at(Tok::Semicolon)) return std::unexpected(error_expected("end of statement"));
    }
    return statements;
}

// The expression must use up all the input; any leftover token is an error at that token.
Result<Expr> Parser::parse_standalone_expr() {
    TRY_REF(e, parse_expr());
    if (!at_eof()) return std::unexpected(error_expected("end of expression"));
    return std::move(e);
}

// EXPLAIN comes back here through parse_other_statement, so every nested statement goes through
// the same depth check.
Result<Statement> Parser::parse_statement() {
    DepthGuard guard(*this);
    CHECK(check_depth());
    const Token& t = peek();
    if (t.kind == Tok::LParen) {
        TRY_REF(query, parse_query());
        return Statement{std::move(query)};
    }
    // A statement must start with '(' or a word; anything else fails at once.
    if (t.kind != Tok::Word) return std::unexpected(error_expected("an SQL statement"));
    switch (t.kw) {
        case Kw::WITH: {
            TRY_REF(with, parse_with());
            // After a WITH clause, the next keyword picks the statement that owns it. For example,
            // "WITH x AS (...) DELETE FROM t" becomes a Delete with x attached; otherwise the rest
            // is read as a query.
            if (at_kw(Kw::INSERT) || at_kw(Kw::REPLACE)) return parse_insert(std::move(with));
            if (at_kw(Kw::UPDATE)) return parse_update(std::move(with));
            if (at_kw(Kw::DELETE)) return parse_delete(std::move(with));
            if (at_kw(Kw::MERGE)) return parse_merge(std::move(with));
            TRY_REF(query, parse_query_after_with(std::move(with)));
            return Statement{std::move(query)};
        }
        case Kw::SELECT:
        case Kw::VALUES: {
            TRY_REF(query, parse_query());
            return Statement{std::move(query)};
        }
        case Kw::FROM:
            // A query starting with FROM is accepted only with duckdb_extensions. Otherwise it
            // falls to parse_other_statement, whose word table has no FROM entry, so it fails
            // there.
            if (d_.duckdb_extensions) {
                TRY_REF(query, parse_query());
                return Statement{std::move(query)};
            }
            break;
        case Kw::TABLE:
            // TABLE is a query only when a name follows it; otherwise it falls to
            // parse_other_statement, whose word table has no TABLE entry.
            if (at_identifier(1)) {
                TRY_REF(query, parse_query());
                return Statement{std::move(query)};
            }
            break;
        case Kw::PIVOT:
        case Kw::UNPIVOT:
            if (at_pivot_statement()) {
                TRY_REF(query, parse_query());
                return Statement{std::move(query)};
            }
            break;
        case Kw::INSERT: return parse_insert(std::nullopt);
        case Kw::REPLACE:
            // REPLACE behaves like INSERT only when INTO follows.
            if (at_kw(Kw::INTO, 1)) return parse_insert(std::nullopt);
            break;
        case Kw::UPDATE:
            // "UPDATE EXTENSIONS" is not an UPDATE. It is kept as tokens under
            // StatementKind::Other.
            if (!at_word("EXTENSIONS", 1)) return parse_update(std::nullopt);
            break;
        case Kw::DELETE: return parse_delete(std::nullopt);
        case Kw::MERGE:
            // MERGE without INTO is kept as tokens under StatementKind::Merge instead of being
            // parsed.
            if (at_kw(Kw::INTO, 1)) return parse_merge(std::nullopt);
            break;
        default:
            if (at_pivot_statement()) {  // PIVOT_WIDER, PIVOT_LONGER
                TRY_REF(query, parse_query());
                return Statement{std::move(query)};
            }
            break;
    }
    return parse_other_statement();
}

// ---------------------------------------------------------------------------------------------------
// Data-changing statements

namespace {

// Maps the keyword after OR to an action. FAIL is matched by its spelling in the callers.
std::optional<InsertOr> insert_or_action(Kw kw) {
    switch (kw) {
        case Kw::REPLACE: return InsertOr::Replace;
        case Kw::IGNORE: return InsertOr::Ignore;
        case Kw::ABORT: return InsertOr::Abort;
        case Kw::ROLLBACK: return InsertOr::Rollback;
        default: return std::nullopt;
    }
}

}  // namespace

// The first advance consumes either INSERT or REPLACE. REPLACE INTO sets replace_into and does not
// look for OR.
Result<Statement> Parser::parse_insert(std::optional<With> with) {
    Insert insert;
    insert.with = std::move(with);
    if (advance().kw == Kw::REPLACE) {
        insert.replace_into = true;
    } else if (accept_kw(Kw::OR)) {
        auto action = insert_or_action(peek().kw);
        if (!action && at_word("FAIL")) action = InsertOr::Fail;
        // The action word must also be a bare word token; any other token fails with the list of
        // allowed words.
        if (!action || peek().kind != Tok::Word) return std::unexpected(error_expected("REPLACE, IGNORE, ABORT, FAIL or ROLLBACK"));
        advance();
        insert.or_ = action;
    }
    CHECK(expect_kw(Kw::INTO));
    TRY(insert.table, parse_object_name());
    // An explicit alias here requires AS and must be a non-reserved identifier.
    if (accept_kw(Kw::AS)) {
        TRY_REF(alias, parse_identifier());
        insert.alias = std::move(alias);
    }
    // A '(' that opens a query, such as "(SELECT ...)", is the source, not a column list.
    if (at(Tok::LParen) && !at_query_start()) {
        TRY(insert.columns, parse_parenthesized_idents());
    }
    // Both words are checked by lookahead before p_ moves past them, so a lone BY is left in
    // place.
    if (at_kw(Kw::BY) && at_kw(Kw::NAME, 1)) {
        p_ += 2;
        insert.column_order = InsertColumnOrder::ByName;
    } else if (at_kw(Kw::BY) && at_word("POSITION", 1)) {
        p_ += 2;
        insert.column_order = InsertColumnOrder::ByPosition;
    }
    // Without DEFAULT VALUES, a query is required as the source.
    if (at_kw(Kw::DEFAULT) && at_kw(Kw::VALUES, 1)) {
        p_ += 2;
        insert.default_values = true;
    } else {
        TRY_REF(source, parse_query());
        insert.source = std::move(source);
    }
    if (at_kw(Kw::ON) && at_kw(Kw::CONFLICT, 1)) {
        p_ += 2;
        OnConflict conflict;
        // The conflict target is optional. When neither '(' nor ON CONSTRAINT follows, both stay
        // empty and DO is expected next.
        if (at(Tok::LParen)) {
            TRY(conflict.columns, parse_parenthesized_idents());
            if (accept_kw(Kw::WHERE)) {
                TRY_REF(where, parse_expr());
                conflict.target_selection = std::move(where);
            }
        } else if (at_kw(Kw::ON) && at_kw(Kw::CONSTRAINT, 1)) {
            p_ += 2;
            TRY_REF(name, parse_object_name());
            conflict.constraint = std::move(name);
        }
        CHECK(expect_kw(Kw::DO));
        if (accept_kw(Kw::NOTHING)) {
            conflict.action = OnConflictDoNothing{};
        } else {
            CHECK(expect_kw(Kw::UPDATE));
            CHECK(expect_kw(Kw::SET));
            OnConflictDoUpdate update;
            TRY(update.assignments, parse_assignments());
            if (accept_kw(Kw::WHERE)) {
                TRY_REF(where, parse_expr());
                update.selection = std::move(where);
            }
            conflict.action = std::move(update);
        }
        insert.on_conflict = std::move(conflict);
    }
    if (at_kw(Kw::RETURNING)) {
        TRY(insert.returning, parse_returning());
    }
    return Statement{std::move(insert)};
}

// Handles both "col = expr" and the tuple form "(a, b) = expr". Targets are object names, so
// qualified columns such as t.col are accepted.
Result<Assignment> Parser::parse_assignment() {
    Assignment assignment;
    if (at(Tok::LParen)) {
        advance();
        assignment.tuple = true;
        while (true) {
            TRY_REF(name, parse_object_name());
            assignment.target.push_back(std::move(name));
            if (!accept(Tok::Comma)) break;
        }
        CHECK(expect(Tok::RParen, "')'"));
    } else {
        TRY_REF(name, parse_object_name());
        assignment.target.push_back(std::move(name));
    }
    // Only '=' can separate the target from its value.
    CHECK(expect(Tok::Eq, "'='"));
    TRY(assignment.value, parse_expr());
    return assignment;
}

// A comma after which at_list_end reports the end of the list is consumed and ends the list,
// instead of requiring another assignment.
Result<std::vector<Assignment>> Parser::parse_assignments() {
    std::vector<Assignment> list;
    while (true) {
        TRY_REF(assignment, parse_assignment());
        list.push_back(std::move(assignment));
        if (!accept(Tok::Comma) || at_list_end()) break;
    }
    return list;
}

// The caller has already checked for UPDATE. Unlike parse_insert, the action word after OR is not
// checked to be a bare word.
Result<Statement> Parser::parse_update(std::optional<With> with) {
    advance();  // UPDATE
    Update update;
    update.with = std::move(with);
    if (accept_kw(Kw::OR)) {
        auto action = insert_or_action(peek().kw);
        if (!action && at_word("FAIL")) action = InsertOr::Fail;
        if (!action) return std::unexpected(error_expected("REPLACE, IGNORE, ABORT, FAIL or ROLLBACK"));
        advance();
        update.or_ = action;
    }
    // The clauses are read in a fixed order: SET, FROM, WHERE, RETURNING.
    TRY(update.table, parse_table_with_joins());
    CHECK(expect_kw(Kw::SET));
    TRY(update.assignments, parse_assignments());
    if (accept_kw(Kw::FROM)) {
        TRY(update.from, parse_from_list());
    }
    if (accept_kw(Kw::WHERE)) {
        TRY_REF(where, parse_expr());
        update.selection = std::move(where);
    }
    if (at_kw(Kw::RETURNING)) {
        TRY(update.returning, parse_returning());
    }
    return Statement{std::move(update)};
}

// FROM is required, and the target is a single table factor; further tables come only through
// USING.
Result<Statement> Parser::parse_delete(std::optional<With> with) {
    advance();  // DELETE
    Delete del;
    del.with = std::move(with);
    CHECK(expect_kw(Kw::FROM));
    TRY(del.table, parse_table_factor());
    if (accept_kw(Kw::USING)) {
        TRY(del.using_, parse_from_list());
    }
    if (accept_kw(Kw::WHERE)) {
        TRY_REF(where, parse_expr());
        del.selection = std::move(where);
    }
    if (at_kw(Kw::RETURNING)) {
        TRY(del.returning, parse_returning());
    }
    return Statement{std::move(del)};
}

// MERGE INTO target USING source ON condition, followed by one or more WHEN clauses, read in the
// order written.
Result<Statement> Parser::parse_merge(std::optional<With> with) {
    advance();  // MERGE
    CHECK(expect_kw(Kw::INTO));
    Merge merge;
    merge.with = std::move(with);
    TRY(merge.target, parse_table_factor());
    CHECK(expect_kw(Kw::USING));
    TRY(merge.source, parse_table_factor());
    CHECK(expect_kw(Kw::ON));
    TRY(merge.on, parse_expr());
    while (accept_kw(Kw::WHEN)) {
        MergeClause clause;
        // The forms accepted are MATCHED, NOT MATCHED, NOT MATCHED BY TARGET and NOT MATCHED BY
        // SOURCE. A BY followed by any other word is an error.
        if (accept_kw(Kw::MATCHED)) {
            clause.match = MergeMatch::Matched;
        } else {
            CHECK(expect_kw(Kw::NOT));
            CHECK(expect_kw(Kw::MATCHED));
            clause.match = MergeMatch::NotMatched;
            if (at_kw(Kw::BY)) {
                advance();
                if (accept_kw(Kw::TARGET)) {
                    clause.match = MergeMatch::NotMatchedByTarget;
                } else if (accept_kw(Kw::SOURCE)) {
                    clause.match = MergeMatch::NotMatchedBySource;
                } else {
                    return std::unexpected(error_expected("TARGET or SOURCE"));
                }
            }
        }
        if (accept_kw(Kw::AND)) {
            TRY_REF(predicate, parse_expr());
            clause.predicate = std::move(predicate);
        }
        CHECK(expect_kw(Kw::THEN));
        if (accept_kw(Kw::UPDATE)) {
            MergeUpdate update;
            // UPDATE alone and UPDATE SET * both set star; otherwise a list of assignments follows
            // SET.
            if (accept_kw(Kw::SET)) {
                if (accept(Tok::Star)) {
                    update.star = true;
                } else {
                    TRY(update.assignments, parse_assignments());
                }
            } else {
                update.star = true;
            }
            clause.action = std::move(update);
        } else if (accept_kw(Kw::DELETE)) {
            clause.action = MergeDelete{};
        } else if (accept_kw(Kw::INSERT)) {
            MergeInsert insert;
            // INSERT takes one of four forms: "*", "DEFAULT VALUES", an optional column list with
            // VALUES (...), or nothing at all.
            if (accept(Tok::Star)) {
                insert.star = true;
            } else if (at_kw(Kw::DEFAULT) && at_kw(Kw::VALUES, 1)) {
                p_ += 2;
                insert.default_values = true;
            } else {
                if (at(Tok::LParen)) {
                    TRY(insert.columns, parse_parenthesized_idents());
                }
                if (accept_kw(Kw::VALUES)) {
                    TRY(insert.values, parse_paren_expr_list(false));
                } else {
                    // A bare "THEN INSERT" with no columns and no VALUES becomes star. "THEN
                    // INSERT (a, b)" without VALUES fails with "Expected: VALUES".
                    insert.star = insert.columns.empty();
                    if (!insert.star) return std::unexpected(error_expected("VALUES"));
                }
            }
            clause.action = std::move(insert);
        } else if (at_kw(Kw::DO) && at_kw(Kw::NOTHING, 1)) {
            p_ += 2;
            clause.action = MergeDoNothing{};
        } else {
            return std::unexpected(error_expected("UPDATE, DELETE, INSERT or DO NOTHING"));
        }
        merge.clauses.push_back(std::move(clause));
    }
    // A MERGE with no WHEN clause fails at the token where WHEN was expected.
    if (merge.clauses.empty()) return std::unexpected(error_expected("WHEN"));
    if (at_kw(Kw::RETURNING)) {
        TRY(merge.returning, parse_returning());
    }
    return Statement{std::move(merge)};
}

// ---------------------------------------------------------------------------------------------------
// Other statements

namespace {

// One entry of the table that maps a statement's first word, already uppercased, to its kind; the
// word must match exactly.
struct KindWord {
    std::string_view word;
    StatementKind kind;
};

// Searched in order, and the first exact match wins. Several spellings can share a kind, for
// example DESC and DESCRIBE, or END and COMMIT.
constexpr KindWord kStatementWords[] = {
    {"DROP", StatementKind::Drop},         {"ALTER", StatementKind::Alter},
    {"COPY", StatementKind::Copy},         {"EXPLAIN", StatementKind::Explain},
    {"SET", StatementKind::Set},           {"RESET", StatementKind::Reset},
    {"SHOW", StatementKind::Show},         {"DESCRIBE", StatementKind::Describe},
    {"DESC", StatementKind::Describe},     {"SUMMARIZE", StatementKind::Summarize},
    {"PRAGMA", StatementKind::Pragma},     {"ATTACH", StatementKind::Attach},
    {"DETACH", StatementKind::Detach},     {"USE", StatementKind::Use},
    {"BEGIN", StatementKind::Begin},       {"START", StatementKind::Begin},
    {"COMMIT", StatementKind::Commit},     {"END", StatementKind::Commit},
    {"ROLLBACK", StatementKind::Rollback}, {"ABORT", StatementKind::Rollback},
    {"SAVEPOINT", StatementKind::Savepoint}, {"RELEASE", StatementKind::Release},
    {"GRANT", StatementKind::Grant},       {"REVOKE", StatementKind::Revoke},
    {"TRUNCATE", StatementKind::Truncate}, {"VACUUM", StatementKind::Vacuum},
    {"ANALYZE", StatementKind::Analyze},   {"ANALYSE", StatementKind::Analyze},
    {"CALL", StatementKind::Call},         {"PREPARE", StatementKind::Prepare},
    {"EXECUTE", StatementKind::Execute},   {"DEALLOCATE", StatementKind::Deallocate},
    {"LOAD", StatementKind::Load},         {"INSTALL", StatementKind::Install},
    {"EXPORT", StatementKind::Export},
    {"IMPORT", StatementKind::Import},     {"CHECKPOINT", StatementKind::Checkpoint},
    {"COMMENT", StatementKind::Comment},   {"PIVOT", StatementKind::Pivot},
    {"UNPIVOT", StatementKind::Pivot},     {"PIVOT_WIDER", StatementKind::Pivot},
    {"PIVOT_LONGER", StatementKind::Pivot}, {"OPTIMIZE", StatementKind::Optimize},
    {"SYSTEM", StatementKind::System},     {"UPDATE", StatementKind::Other},
    {"REINDEX", StatementKind::Other},     {"CLUSTER", StatementKind::Other},
    {"DISCARD", StatementKind::Other},     {"LOCK", StatementKind::Other},
    {"LISTEN", StatementKind::Other},      {"NOTIFY", StatementKind::Other},
    {"UNLISTEN", StatementKind::Other},    {"RENAME", StatementKind::Other},
    {"EXCHANGE", StatementKind::Other},    {"KILL", StatementKind::Other},
    {"WATCH", StatementKind::Other},       {"UNINSTALL", StatementKind::Other},
    {"REFRESH", StatementKind::Other},     {"DECLARE", StatementKind::Other},
    {"CLOSE", StatementKind::Other},       {"MOVE", StatementKind::Other},
    {"REGISTER", StatementKind::Other},    {"DESTROY", StatementKind::Other},
    {"MERGE", StatementKind::Merge},       {"FETCH", StatementKind::Other},
    {"DO", StatementKind::Other},          {"EXISTS", StatementKind::Other},
    {"CHECK", StatementKind::Other},       {"UNDROP", StatementKind::Other},
    {"REASSIGN", StatementKind::Other},    {"SECURITY", StatementKind::Other},
};

// One entry of the table that maps the object word after CREATE and its modifiers to a statement
// kind.
struct CreateWord {
    std::string_view word;
    StatementKind kind;
};

constexpr CreateWord kCreateObjects[] = {
    {"TABLE", StatementKind::CreateTable},       {"VIEW", StatementKind::CreateView},
    {"INDEX", StatementKind::CreateIndex},       {"SCHEMA", StatementKind::CreateSchema},
    {"DATABASE", StatementKind::CreateSchema},   {"SEQUENCE", StatementKind::CreateSequence},
    {"FUNCTION", StatementKind::CreateFunction}, {"MACRO", StatementKind::CreateFunction},
    {"TYPE", StatementKind::CreateType},
};

// Words allowed between CREATE and the kind of object.
constexpr std::string_view kCreateModifiers[] = {"OR",       "REPLACE",      "TEMP",      "TEMPORARY", "UNIQUE",
                                                 "GLOBAL",   "LOCAL",        "UNLOGGED",  "MATERIALIZED",
                                                 "RECURSIVE", "PERSISTENT",  "TRANSIENT", "EXTERNAL", "VOLATILE"};

}  // namespace

// Turns a token into its kept form. Keywords are spelled as keyword_text gives them, except for
// ClickHouse; words without a keyword code, quoted identifiers, strings, numbers and parameters
// keep their source text. Brackets, commas, dots, semicolons and colons count as punctuation, and
// every other token kind counts as an operator.
RawToken Parser::raw_token(const Token& t) const {
    std::string_view s = text(t);
    switch (t.kind) {
        case Tok::Word:
            if (t.kw != Kw::None) {
                // ClickHouse names are case-sensitive; keep its words as written.
                if (d_.kind == DialectKind::ClickHouse) return RawToken{RawTokenKind::Keyword, std::string(s)};
                return RawToken{RawTokenKind::Keyword, std::string(keyword_text(t.kw))};
            }
            return RawToken{RawTokenKind::Word, std::string(s)};
        case Tok::QuotedIdent: return RawToken{RawTokenKind::QuotedIdent, std::string(s)};
        case Tok::String: return RawToken{RawTokenKind::String, std::string(s)};
        case Tok::Number: return RawToken{RawTokenKind::Number, std::string(s)};
        case Tok::Param: return RawToken{RawTokenKind::Parameter, std::string(s)};
        case Tok::LParen:
        case Tok::RParen:
        case Tok::LBracket:
        case Tok::RBracket:
        case Tok::LBrace:
        case Tok::RBrace:
        case Tok::Comma:
        case Tok::Dot:
        case Tok::Semicolon:
        case Tok::Colon: return RawToken{RawTokenKind::Punct, std::string(s)};
        default: return RawToken{RawTokenKind::Operator, std::string(s)};
    }
}

// Classifies a statement by its first word, then keeps its tokens up to a semicolon at the top
// level. Any statement it embeds is parsed as a tree and stored in inner, with the tokens after it
// stored in tail.
Result<Statement> Parser::parse_other_statement() {
    const Token& first = peek();
    if (first.kind != Tok::Word) return std::unexpected(error_expected("an SQL statement"));
    OtherStatement statement;
    // The comparisons below use an uppercased copy; the token itself is kept as written.
    std::string upper(text(first));
    for (char& c : upper) c = upper_char(c);

    bool known = false;
    if (upper == "CREATE") {
        known = true;
        statement.kind = StatementKind::CreateOther;
        // Walks the words after CREATE, skipping modifiers until an object word is found. "CREATE
        // OR REPLACE TEMP VIEW" reaches VIEW at i = 4 and gives CreateView. "CREATE TRIGGER" stops
        // at TRIGGER, which is neither kind of word, and stays CreateOther.
        for (std::size_t i = 1;; ++i) {
            const Token& t = peek(i);
            if (t.kind != Tok::Word) break;
            bool modifier = false;
            for (std::string_view m : kCreateModifiers) modifier = modifier || equals_upper(text(t), m);
            bool found = false;
            for (const CreateWord& w : kCreateObjects) {
                if (equals_upper(text(t), w.word)) {
                    statement.kind = w.kind;
                    found = true;
                    break;
                }
            }
            if (found || !modifier) break;
        }
    } else if (upper == "FORCE") {
        // FORCE INSTALL x, FORCE CHECKPOINT
        known = true;
        // After FORCE, every word other than CHECKPOINT counts as Install.
        statement.kind = at_word("CHECKPOINT", 1) ? StatementKind::Checkpoint : StatementKind::Install;
    } else {
        for (const KindWord& w : kStatementWords) {
            if (upper == w.word) {
                statement.kind = w.kind;
                known = true;
                break;
            }
        }
    }
    // A first word not found in the tables fails with "Expected: an SQL statement".
    if (!known) return std::unexpected(error_expected("an SQL statement"));

    // Where a statement embeds another one, that one is parsed: EXPLAIN <statement>,
    // CREATE TABLE / VIEW ... AS <query>, COPY (<query>) TO ..., DESCRIBE / SUMMARIZE <query>.
    auto take = [&]() { statement.tokens.push_back(raw_token(advance())); };
    take();
    if (statement.kind == StatementKind::Explain) {
        // EXPLAIN options are kept as tokens: ANALYZE, VERBOSE, or a parenthesized list copied
        // whole with depth counting. For "(FORMAT JSON)", depth goes to 1 and back to 0 at ')'.
        // The wrapped statement is then parsed recursively, and nothing is added to tail.
        while (at_word("ANALYZE") || at_word("VERBOSE") || at(Tok::LParen)) {
            if (at(Tok::LParen)) {
                int depth = 0;
                do {
                    if (at_eof()) return std::unexpected(error_expected("')'"));
                    if (at(Tok::LParen)) ++depth;
                    if (at(Tok::RParen)) --depth;
                    take();
                } while (depth > 0);
            } else {
                take();
            }
        }
        TRY_REF(inner, parse_statement());
        statement.inner = Box<Statement>(std::move(inner));
        return Statement{std::move(statement)};
    }
    // DESCRIBE or SUMMARIZE followed by a query stores that query as inner; "DESCRIBE t" stays as
    // plain tokens.
    if ((statement.kind == StatementKind::Describe || statement.kind == StatementKind::Summarize) &&
        at_query_start()) {
        TRY_REF(query, parse_query());
        statement.inner = Box<Statement>(Statement{std::move(query)});
        return Statement{std::move(statement)};
    }
    // COPY (query) consumes its own parentheses and records them in inner_parens. The tokens after
    // the query, such as "TO ...", go to tail.
    if (statement.kind == StatementKind::Copy && at(Tok::LParen) && at_query_start(1)) {
        advance();
        TRY_REF(query, parse_query());
        CHECK(expect(Tok::RParen, "')'"));
        statement.inner = Box<Statement>(Statement{std::move(query)});
        statement.inner_parens = true;
    }
    bool embeds_query = statement.kind == StatementKind::CreateTable || statement.kind == StatementKind::CreateView;
    // Bodies of triggers and routines (BEGIN ... END, with CASE ... END inside) hold semicolons of their own.
    bool has_blocks = statement.kind == StatementKind::CreateOther || statement.kind == StatementKind::CreateFunction;
    int blocks = 0;
    int depth = 0;
    // Tokens go to tokens until an inner statement exists, and to tail from then on.
    std::vector<RawToken>* out = statement.inner ? &statement.tail : &statement.tokens;
    // A semicolon ends the statement only at bracket depth 0 and outside every BEGIN block.
    while (!at_eof() && !(depth == 0 && blocks == 0 && at(Tok::Semicolon))) {
        // BEGIN always opens a block, while CASE opens one only inside a block, so that its END is
        // matched. Example: BEGIN (1) CASE (2) END (1) ';' END (0); only the next ';' ends the
        // statement.
        if (has_blocks && (at_kw(Kw::BEGIN) || (blocks > 0 && at_kw(Kw::CASE)))) ++blocks;
        if (has_blocks && blocks > 0 && at_kw(Kw::END)) --blocks;
        // For CREATE TABLE/VIEW, only the first AS at depth 0 that is followed by a query starts
        // the inner query. An AS inside parentheses, such as in a column definition, is kept as a
        // token.
        if (embeds_query && !statement.inner && depth == 0 && at_kw(Kw::AS) && at_query_start(1)) {
            take();
            TRY_REF(query, parse_query());
            statement.inner = Box<Statement>(Statement{std::move(query)});
            out = &statement.tail;
            continue;
        }
        const Token& t = peek();
        if (t.kind == Tok::LParen || t.kind == Tok::LBracket || t.kind == Tok::LBrace) ++depth;
        if (t.kind == Tok::RParen || t.kind == Tok::RBracket || t.kind == Tok::RBrace) {
            // A closing bracket with no opener fails at that token.
            if (--depth < 0) return std::unexpected(error_at("Expected: end of statement, found: )", t));
        }
        out->push_back(raw_token(advance()));
    }
    // Reaching end of input with brackets still open fails, naming ')'.
    if (depth != 0) return std::unexpected(error_expected("')'"));
    return Statement{std::move(statement)};
}

}  // namespace sqlkit::detail

// ---------------------------------------------------------------------------------------------------
// Public API

namespace sqlkit {

namespace {

// Converts the byte offset into a line and column. The prefixed text becomes the full message, and
// the bare message is kept in the last field.
ParserError to_parser_error(std::string_view sql, const detail::Failure& failure) {
    detail::LineColumn lc = detail::line_column(sql, failure.pos);
    return ParserError{failure.kind,
                       fmt::format("sql parser error: {} at line {}, column {}", failure.message, lc.line, lc.column),
                       lc.line, lc.column, failure.message};
}

// Prints each statement followed by ";\n"; this text is what the second reading of run_parser
// parses.
std::string printed(const std::vector<Statement>& statements, const Dialect& dialect) {
    std::string text;
    for (const Statement& statement : statements) {
        text += to_sql(statement, dialect);
        text += ";\n";
    }
    return text;
}
std::string printed(const Expr& expr, const Dialect& dialect) { return to_sql(expr, dialect); }

// A generic operator that prints at a level of its own (see Parser::parse_infix) makes the text be read
// a second time, from the printed tree, where its grouping is written in parentheses; that reading
// meets no such operator again.
template <class T, class F>
std::expected<T, ParserError> run_parser(std::string_view sql, const Dialect& dialect, F&& body, bool first = true) {
    // Tokenizer errors are reported with the Tokenizer kind, at the position the tokenizer gave.
    auto tokens = detail::tokenize(sql, dialect);
    if (!tokens) {
        return std::unexpected(to_parser_error(
            sql, detail::Failure{ParserErrorKind::Tokenizer, std::string(tokens.error().message), tokens.error().pos}));
    }
    detail::Parser parser(sql, dialect, std::move(*tokens));
    auto result = body(parser);
    if (!result) return std::unexpected(to_parser_error(sql, result.error()));
    // reread_ is set by the parser; the same body is used again for the second reading.
    if (!parser.reread_) return std::move(*result);
    if (!first) {
        return std::unexpected(ParserError{ParserErrorKind::Parser,
                                           "sql parser error: operators whose grouping cannot be printed", 1, 1,
                                           "operators whose grouping cannot be printed"});
    }
    // Recursion stops after one level, since first is false on the second call.
    return run_parser<T>(printed(*result, dialect), dialect, body, false);
}

}  // namespace

// Parses every statement in sql; the result is either the whole list or a single error.
std::expected<std::vector<Statement>, ParserError> parse_sql(std::string_view sql, const Dialect& dialect) {
    return run_parser<std::vector<Statement>>(sql, dialect, [](detail::Parser& p) { return p.parse_statements(); });
}

std::expected<Expr, ParserError> parse_expr(std::string_view sql, const Dialect& dialect) {
    return run_parser<Expr>(sql, dialect, [](detail::Parser& p) { return p.parse_standalone_expr(); });
}

}  // namespace sqlkit
