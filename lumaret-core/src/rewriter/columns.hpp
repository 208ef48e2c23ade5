// Column references of policy constraints rewritten into the language of one query: policy-level source
// aliases become table names, references to the sink table or to `_OUTPUT_` become the projected
// expressions they stand for, and table names become the aliases the query gives them.
//
// Every pass walks every expression form (operators, IS tests, casts, IN lists, BETWEEN, LIKE, CASE, call
// arguments, FILTER and window clauses, ...) and never walks into an expression it has just put in place.
// The qualifier passes (source aliases, scope aliases) enter subqueries; the others do not. Operator chains of
// any length are walked without recursion.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy.hpp"
#include "rewriter/projection.hpp"

namespace lumaret::rewriter {

struct RewriteContext;

// The pseudo-table of a statement's projected output.
inline constexpr std::string_view OUTPUT_MARKER = "_OUTPUT_";

// Whether the expression reads the statement's output: `_OUTPUT_` (ASCII case-insensitively) as a bare
// identifier or as the first part of a qualified name, anywhere in the tree, subqueries included. Column
// and string texts that merely contain the word do not count.
bool expr_contains_output_marker(const sqlkit::Expr& expr);

// Pre-order walk over `root` and every expression below it, up to (not into) subqueries. Where `visit`
// returns false the node's children are not visited (a node it replaced is thus left alone).
void walk_exprs_pruned(sqlkit::Expr& root, absl::FunctionRef<bool(sqlkit::Expr&)> visit);
void walk_exprs_pruned(const sqlkit::Expr& root, absl::FunctionRef<bool(const sqlkit::Expr&)> visit);

// One identifier holding an alias text the query uses (its name, without quotes): unquoted when every
// dialect reads it bare as itself (`sql::reads_bare_everywhere`), else double-quoted, so that the text can
// never read as several names nor, folded, as another one.
sqlkit::Ident alias_ident(std::string_view alias);

// Column references whose qualifier, ASCII lower-cased, is one of the policy's source aliases become the
// aliased table's name (as written, one identifier) and the column; in subqueries too, where they read the
// relation outside (`rename_outer_references`). Fails where a subquery binds that table name itself.
std::expected<sqlkit::Expr, RewriteError> replace_source_alias_qualifiers(sqlkit::Expr expr,
                                                                          const PolicyNameMap& source_aliases);

// Every reference marker.c (the marker compared by `normalize_key`) becomes a copy of the projected
// expression named c. Fails, with code "invalid_sink_column", for a name two projected expressions share
// ("ambiguous _OUTPUT_ column ..."), for a name bound after a wildcard ("{marker}.{c} follows a wildcard
// ...") or whose column is not known ("{marker}.{c} cannot be resolved: ..."), and for a name the output
// does not have ("{marker}.{c} is not a projected output column", a catalog error).
std::expected<sqlkit::Expr, RewriteError> replace_sink_columns_strict(sqlkit::Expr expr, std::string_view marker,
                                                                      const OutputColumnMapping& output);

// Every reference table.c (compared by `normalize_key`) whose column the output maps becomes a copy of
// the projected expression. Fails for a name bound after a wildcard or not known; with a complete mapping,
// also for a column the statement does not write (ambiguous or not projected), unless `unwritten_stay`,
// where such references stay as they are.
std::expected<sqlkit::Expr, RewriteError> replace_sink_columns(sqlkit::Expr expr, std::string_view table,
                                                               const OutputColumnMapping& output,
                                                               bool unwritten_stay = false);

// Whether the sink table the statement writes is one of the policy's sources (ASCII case ignored): its columns
// the statement does not write are then the source's.
bool sink_is_source(std::string_view sink_table, const std::vector<std::string>& sources);

// The sink passes of a policy's constraint in a statement that writes `sink_table`: `_OUTPUT_` (strict),
// then the policy's sink alias, then the sink table itself unless the policy also reads the sink table as a
// source and has a sink alias. Where the policy reads the sink table as a source, its columns that the
// statement does not write stay (they are the source's).
std::expected<sqlkit::Expr, RewriteError> apply_policy_sink_column_replacements(
    sqlkit::Expr expr, std::string_view sink_table, const std::optional<std::string>& sink_alias,
    const std::vector<std::string>& sources, const OutputColumnMapping& output);

// Every column reference whose qualifier names a base table of the map becomes alias.column (two parts,
// the column keeping its quoting); in subqueries too, where the reference reads the relation outside them
// (`rename_outer_references`). Fails where a subquery binds the alias itself: the reference would read the
// subquery's relation.
// With `field_columns` (where the database reads a column's field before an outer relation), an alias that
// names a column that catalog lists for a table of such a subquery fails too.
[[nodiscard]] std::optional<RewriteError> rewrite_column_qualifiers(sqlkit::Expr& expr, const AliasByBase& aliases,
                                                                    const TableCatalog* field_columns = nullptr);

// `rewrite_column_qualifiers` for the statement of `context`: the columns of a constraint's subquery tables are
// asked of its loaded catalog where its database reads a column's field before an outer relation.
[[nodiscard]] std::optional<RewriteError> rewrite_column_qualifiers(sqlkit::Expr& expr, const AliasByBase& aliases,
                                                                    const RewriteContext& context);

// The catalog's type of the column `column` of what `qualifier` names in a scope: an alias of `bases` (an
// inverted `AliasByBase`, alias to base table) reads as its table, any other qualifier as a table name.
// None without a catalog, or where the catalog gives no type.
std::optional<std::string> scope_column_type(const TableCatalog* catalog, const AliasByBase& bases,
                                             std::string_view qualifier, std::string_view column);

// Every column reference becomes a bare identifier: its last part, quoting kept.
void unqualify_columns(sqlkit::Expr& expr);

// Every bare identifier whose text, ASCII lower-cased, is a key of `replacements` becomes one identifier
// holding the mapped text, written as `alias_ident` writes it (quoted unless it is a plain, unreserved
// identifier), so that a replacement always stays one name. Column references are left alone.
void replace_identifiers(sqlkit::Expr& expr, const absl::flat_hash_map<std::string, std::string>& replacements);

// Enters a copy of every column reference under `normalize_key` of its last part, unless the key is
// already there: the first reference in walk order wins.
void collect_compound_columns_by_name(const sqlkit::Expr& expr,
                                      absl::flat_hash_map<std::string, sqlkit::Expr>& columns);

}  // namespace lumaret::rewriter
