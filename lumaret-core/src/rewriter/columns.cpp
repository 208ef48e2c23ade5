/*
 * Rewrites the column references in a policy constraint's expression. Every pass is built on one
 * iterative pre-order walk whose visitor decides, node by node, whether to descend, so a node it
 * has just replaced is never revisited. The sink passes share one replacement routine: it takes a
 * lookup into the statement's projected output and stops at the first error. The qualifier passes
 * hand a renaming callback to rename_outer_references instead. A separate mutually recursive check
 * goes through CTEs, derived tables, set operations and VALUES rows to tell whether anything reads
 * the output marker.
 */
#include "rewriter/columns.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "rewriter/context.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/reference_scopes.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// Children are gathered into a scratch vector and pushed in reverse, so the first child is popped
// next. This gives the same pre-order as recursion while long operator chains cost stack entries,
// not call frames. A visit answering false keeps the node's children off the stack.
template <class E, class Visit>
void walk_pruned(E& root, Visit& visit) {
  std::vector<E*> stack{&root};
  std::vector<E*> children;
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (!visit(*e)) continue;
    children.clear();
    sql::for_each_child_expr(*e, [&children](E& child) { children.push_back(&child); });
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// The reference split into its qualifier text and column text (both printed, quotes kept), for column
// references of two or more parts.
std::optional<QualifiedColumn> column_reference(const sqlkit::Expr& e) {
  const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
  if (!compound) return std::nullopt;
  return QualifiedColumn::from_compound_identifier(compound->parts);
}

bool is_output_marker(const sqlkit::Ident& ident) { return ascii_iequals(ident.value, OUTPUT_MARKER); }

// Declared ahead because it and body_reads_output call each other for nested queries, CTEs and
// derived tables.
bool query_reads_output(const sqlkit::Query& query);

// Once `found` is true, `||` skips the remaining calls. A SELECT covers its own expressions and
// the subqueries of its derived tables in FROM; a VALUES body checks every cell of every row.
bool body_reads_output(const sqlkit::SetExpr& body) {
  bool found = false;
  auto expr = [&](const sqlkit::Expr& e) { found = found || expr_contains_output_marker(e); };
  if (const auto* select = body.get_if<sqlkit::Select>()) {
    for_each_select_expr(*select, expr);
    for_each_from_factor(*select, [&](const sqlkit::TableFactor& factor) {
      if (const auto* derived = factor.get_if<sqlkit::Derived>()) found = found || query_reads_output(*derived->subquery);
    });
  } else if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
    found = body_reads_output(*operation->left) || body_reads_output(*operation->right);
  } else if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) {
    found = query_reads_output(*nested->query);
  } else if (const auto* values = body.get_if<sqlkit::Values>()) {
    for (const auto& row : values->rows) std::ranges::for_each(row, expr);
  }
  return found;
}

// CTEs are checked first and any hit returns at once; then the body, then the query's own clause
// expressions.
bool query_reads_output(const sqlkit::Query& query) {
  if (query.with && std::ranges::any_of(query.with->ctes, [](const sqlkit::Cte& cte) {
        return query_reads_output(*cte.query);
      }))
    return true;
  bool found = body_reads_output(*query.body);
  for_each_query_clause_expr(query, [&](const sqlkit::Expr& e) { found = found || expr_contains_output_marker(e); });
  return found;
}

}  // namespace

void walk_exprs_pruned(sqlkit::Expr& root, absl::FunctionRef<bool(sqlkit::Expr&)> visit) { walk_pruned(root, visit); }

void walk_exprs_pruned(const sqlkit::Expr& root, absl::FunctionRef<bool(const sqlkit::Expr&)> visit) {
  walk_pruned(root, visit);
}

sqlkit::Ident alias_ident(std::string_view alias) {
  return sqlkit::Ident{std::string(alias),
                       sql::reads_bare_everywhere(alias) ? sqlkit::QuoteStyle::None : sqlkit::QuoteStyle::Double};
}

std::expected<sqlkit::Expr, RewriteError> replace_source_alias_qualifiers(sqlkit::Expr expr,
                                                                          const PolicyNameMap& source_aliases) {
  // With no source aliases the walk is skipped and the expression comes back as given.
  if (source_aliases.empty()) return expr;
  auto error = rename_outer_references(expr, [&](const std::vector<sqlkit::Ident>& parts) {
    std::optional<std::vector<sqlkit::Ident>> renamed;
    auto column = QualifiedColumn::from_compound_identifier(parts);
    // The qualifier text is ASCII lower-cased before the lookup, so a qualifier `S` finds a key
    // `s` and only lower-case keys can match.
    auto found = column ? source_aliases.find(ascii_lower(column->table)) : source_aliases.end();
    // The qualifier parts give way to the table's name, written as one (possibly dotted) name.
    if (found != source_aliases.end())
      renamed = std::vector<sqlkit::Ident>{sql::name_ident(found->second), parts.back()};
    return renamed;
  });
  if (error) return std::unexpected(std::move(*error));
  return expr;
}

namespace {

// What a reference table.c stands for: the expression to put in its place, none to leave it, or an error.
using OutputLookup = std::expected<const sqlkit::Expr*, RewriteError>;

// Replaces every reference whose qualifier matches `table` (by `normalize_key`) with what `lookup` gives
// for it; the first error ends the pass.
std::expected<sqlkit::Expr, RewriteError> replace_output_references(
    sqlkit::Expr expr, std::string_view table, absl::FunctionRef<OutputLookup(const QualifiedColumn&)> lookup) {
  // The table name is trimmed once, before the walk; each qualifier is then compared with it
  // through TableName::matches_name.
  std::string_view trimmed = trim_unicode(table);
  std::optional<RewriteError> error;
  walk_exprs_pruned(expr, [&](sqlkit::Expr& e) {
    // After the first error no node is entered, so lookup is not called again.
    if (error) return false;
    auto column = column_reference(e);
    if (!column) return true;
    // A reference to another table is left alone. Neither it nor a matched reference is descended
    // into, so a projected expression put in place is never rewritten again, even if it names the
    // same table.
    if (!TableName(column->table).matches_name(trimmed)) return false;
    OutputLookup found = lookup(*column);
    // A null pointer leaves the reference as written; a non-null one copies the projected
    // expression over it.
    if (!found) error = std::move(found.error());
    else if (*found) e = **found;
    return false;
  });
  if (error) return std::unexpected(std::move(*error));
  return expr;
}

// A name bound after a wildcard has no known expression, and none has a known expression when the
// written columns are not known: resolving it must fail rather than guess.
std::optional<RewriteError> unknown_column_error(const OutputColumnMapping& output, std::string_view table,
                                                 const QualifiedColumn& column) {
  // With `unknown` set, every reference to the table fails whatever its column. Otherwise only a
  // column listed in `after_wildcard` (by normalize_key) fails.
  if (output.unknown)
    return RewriteError::unsupported(
        ErrorKind::InvalidSinkColumn,
        fmt::format("{}.{} cannot be resolved: {}", trim_unicode(table), column.column, *output.unknown));
  if (!output.after_wildcard.contains(normalize_key(column.column))) return std::nullopt;
  return RewriteError::unsupported(
      ErrorKind::InvalidSinkColumn,
      fmt::format("{}.{} follows a wildcard in the projection, so its projected expression is unknown",
                  trim_unicode(table), column.column));
}

RewriteError ambiguous_column_error(const QualifiedColumn& column) {
  return RewriteError::unsupported(
      ErrorKind::InvalidSinkColumn,
      fmt::format("ambiguous _OUTPUT_ column '{}': multiple projected expressions share this output name",
                  column.column));
}

RewriteError not_projected_error(std::string_view table, const QualifiedColumn& column) {
  return RewriteError::catalog_with_context(
      ErrorKind::InvalidSinkColumn, fmt::format("{}.{} is not a projected output column", table, column.column),
      std::string(table), column.column, std::nullopt, std::nullopt);
}

}  // namespace

std::expected<sqlkit::Expr, RewriteError> replace_sink_columns_strict(sqlkit::Expr expr, std::string_view marker,
                                                                      const OutputColumnMapping& output) {
  return replace_output_references(std::move(expr), marker, [&](const QualifiedColumn& column) -> OutputLookup {
    std::string key = normalize_key(column.column);
    // Ambiguity is tested before the mapping, so a name shared by two projections fails even where
    // `columns` has an entry for it.
    if (output.ambiguous.contains(key)) return std::unexpected(ambiguous_column_error(column));
    if (auto error = unknown_column_error(output, marker, column)) return std::unexpected(std::move(*error));
    auto found = output.columns.find(key);
    if (found == output.columns.end()) return std::unexpected(not_projected_error(marker, column));
    return &found->second;
  });
}

std::expected<sqlkit::Expr, RewriteError> replace_sink_columns(sqlkit::Expr expr, std::string_view table,
                                                               const OutputColumnMapping& output,
                                                               bool unwritten_stay) {
  return replace_output_references(std::move(expr), table, [&](const QualifiedColumn& column) -> OutputLookup {
    // Unlike the strict pass, unknown and after-wildcard columns fail first. Ambiguity matters
    // only for a name the mapping lacks.
    if (auto error = unknown_column_error(output, table, column)) return std::unexpected(std::move(*error));
    std::string key = normalize_key(column.column);
    if (auto found = output.columns.find(key); found != output.columns.end()) return &found->second;
    // A complete mapping knows every written column: any other one is not written, and its name would read
    // something else (or nothing) where the check is placed.
    if (!output.complete || unwritten_stay) return nullptr;
    if (output.ambiguous.contains(key)) return std::unexpected(ambiguous_column_error(column));
    return std::unexpected(not_projected_error(trim_unicode(table), column));
  });
}

std::expected<sqlkit::Expr, RewriteError> apply_policy_sink_column_replacements(
    sqlkit::Expr expr, std::string_view sink_table, const std::optional<std::string>& sink_alias,
    const std::vector<std::string>& sources, const OutputColumnMapping& output) {
  // Example: sink `orders`, sources {`Orders`}, alias `o`. Both `_OUTPUT_.total` and `o.total`
  // become the projected expression, and the pass over `orders` is skipped, so `orders.total`
  // keeps reading the source. Without the alias, `orders.total` is replaced where written and left
  // where not.
  const bool read_as_source = sink_is_source(sink_table, sources);
  auto replaced = replace_sink_columns_strict(std::move(expr), OUTPUT_MARKER, output);
  if (!replaced) return replaced;
  expr = std::move(*replaced);
  if (sink_alias) {
    auto replaced = replace_sink_columns(std::move(expr), *sink_alias, output);
    if (!replaced || read_as_source) return replaced;
    expr = std::move(*replaced);
  }
  // Where the policy reads the sink table as a source too, a column the statement does not write is the
  // source's column.
  return replace_sink_columns(std::move(expr), sink_table, output, read_as_source);
}

bool sink_is_source(std::string_view sink_table, const std::vector<std::string>& sources) {
  return std::ranges::any_of(sources, [&](const std::string& s) { return ascii_iequals(s, sink_table); });
}

std::optional<std::string> scope_column_type(const TableCatalog* catalog, const AliasByBase& bases,
                                             std::string_view qualifier, std::string_view column) {
  if (!catalog) return std::nullopt;
  // An alias listed in `bases` is asked about as its base table; any other qualifier goes to the
  // catalog as written.
  const std::optional<std::string_view> base = bases.get_by_table_key(qualifier);
  return catalog->column_type(base ? *base : qualifier, column);
}

std::optional<RewriteError> rewrite_column_qualifiers(sqlkit::Expr& expr, const AliasByBase& aliases,
                                                      const TableCatalog* field_columns) {
  if (aliases.empty()) return std::nullopt;
  auto rename = [&](const std::vector<sqlkit::Ident>& parts) {
    std::optional<std::vector<sqlkit::Ident>> renamed;
    auto column = QualifiedColumn::from_compound_identifier(parts);
    // On a hit the parts become the alias, written by alias_ident, followed by the unchanged last
    // part, so a longer name shrinks to two parts.
    if (auto alias = column ? aliases.get_by_table_key(column->table) : std::nullopt)
      renamed = std::vector<sqlkit::Ident>{alias_ident(*alias), parts.back()};
    return renamed;
  };
  if (!field_columns) return rename_outer_references(expr, rename);
  auto listed = [&](const sqlkit::ObjectName& table, const std::string& key) {
    // A subquery table's columns are sought under its printed full name and, failing that, under
    // its last name part. The test holds when any listed column's normalize_key equals the given
    // key; an unknown table gives false.
    const std::vector<std::string>* columns = field_columns->columns(sqlkit::to_sql(table));
    if (!columns && !table.parts.empty()) columns = field_columns->columns(table.parts.back().value);
    return columns && std::ranges::any_of(*columns, [&](const std::string& c) { return normalize_key(c) == key; });
  };
  const TableHasColumn has_column = listed;
  return rename_outer_references(expr, rename, &has_column);
}

std::optional<RewriteError> rewrite_column_qualifiers(sqlkit::Expr& expr, const AliasByBase& aliases,
                                                      const RewriteContext& context) {
  // The catalog is consulted only for such dialects and only once loaded; otherwise the plain
  // rename runs.
  const bool fields = context.dialect.reads_column_fields_before_outer_relations() && context.catalog &&
                      context.catalog->loaded();
  return rewrite_column_qualifiers(expr, aliases, fields ? context.catalog : nullptr);
}

void unqualify_columns(sqlkit::Expr& expr) {
  walk_exprs_pruned(expr, [](sqlkit::Expr& e) {
    const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    // A one-part compound is walked like any other node. Two or more parts become the last one,
    // and the new identifier is not walked.
    if (!compound || compound->parts.size() < 2) return true;
    sqlkit::Ident last = compound->parts.back();
    e = sqlkit::Expr(std::move(last));
    return false;
  });
}

void replace_identifiers(sqlkit::Expr& expr, const absl::flat_hash_map<std::string, std::string>& replacements) {
  if (replacements.empty()) return;
  walk_exprs_pruned(expr, [&](sqlkit::Expr& e) {
    auto* ident = e.get_if<sqlkit::Ident>();
    if (!ident) return true;
    // Only bare identifiers are looked up, by their ASCII lower-cased text, so only lower-case
    // keys can match.
    if (auto found = replacements.find(ascii_lower(ident->value)); found != replacements.end())
      *ident = alias_ident(found->second);
    return false;
  });
}

void collect_compound_columns_by_name(const sqlkit::Expr& expr,
                                      absl::flat_hash_map<std::string, sqlkit::Expr>& columns) {
  walk_exprs_pruned(expr, [&](const sqlkit::Expr& e) {
    auto column = column_reference(e);
    if (!column) return true;
    // try_emplace keeps an existing entry, so for `a.x + b.x` only `a.x` is stored under the key
    // of `x`.
    columns.try_emplace(normalize_key(column->column), e);
    return false;
  });
}

bool expr_contains_output_marker(const sqlkit::Expr& expr) {
  // The visitor answers false at the first hit, ending the walk, and the result negates what
  // sql::walk_exprs returns. A compound counts only with two or more parts and the marker first,
  // so `t._OUTPUT_` does not.
  return !sql::walk_exprs(expr, [](const sqlkit::Expr& e) {
    if (const auto* ident = e.get_if<sqlkit::Ident>()) return !is_output_marker(*ident);
    if (const auto* compound = e.get_if<sqlkit::CompoundIdentifier>())
      return compound->parts.size() < 2 || !is_output_marker(compound->parts.front());
    // A subquery is searched through query_reads_output, covering its CTEs, derived tables, set
    // operations and clause expressions.
    if (const sqlkit::Query* query = subquery_of(e)) return !query_reads_output(*query);
    return true;
  });
}

}  // namespace lumaret::rewriter
