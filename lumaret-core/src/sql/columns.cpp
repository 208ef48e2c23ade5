/*
 * Finds the column references of an expression and the output names of a dimension subquery.
 * `for_each_bare_column` walks an expression on an explicit stack, tracking the lambda parameters
 * in scope so that they are not taken for columns. `visit_expr` collects references qualified with
 * two or more parts. `collect_query_projection_column_names` parses the subquery text with DuckDB,
 * unwraps it to its SELECT through `select_from_set_expr`, and names each projection item with
 * `output_name`.
 */
#include "sql/columns.hpp"

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "parser.hpp"
#include "sql/expr_walk.hpp"
#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret::sql {

namespace {

// Each failure here is reported as an unsupported statement.
RewriteError unsupported(std::string message) { return RewriteError::unsupported_statement(std::move(message)); }

// The output name of one select item: its alias, or the (last part of the) column it names.
std::expected<std::string, RewriteError> output_name(const sqlkit::SelectItem& item) {
  if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) return normalize_key(aliased->alias.value);
  if (const auto* unnamed = std::get_if<sqlkit::UnnamedExpr>(&item)) {
    if (const auto* id = unnamed->expr.get_if<sqlkit::Ident>()) return normalize_key(id->value);
    // A qualified reference is named by its last part, so t.amount gives amount.
    if (const auto* compound = unnamed->expr.get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
      return normalize_key(compound->parts.back().value);
    return std::unexpected(unsupported(fmt::format(
        "dimension subquery projection must name columns explicitly: {}", sqlkit::to_sql(item))));
  }
  // Reached for a projection item that is neither a bare nor an aliased expression, which is a
  // wildcard.
  return std::unexpected(unsupported("dimension subquery projections with * are not supported for catalog validation"));
}

// The walk of `for_each_bare_column`, with an explicit stack: operator chains may be far longer than any
// recursion allows. The lambda parameters in scope at a frame are `scopes[frame.scope]`.
template <class E, class F>
void walk_bare_columns(E& root, F& f) {
  // A node paired with the index of its scope, so frames share the scope vectors instead of
  // copying them.
  struct Frame {
    E* expr;
    std::size_t scope;
  };
  // Kept inline up to a size that small expressions (a policy's constraint) do not exceed.
  absl::InlinedVector<std::vector<std::string_view>, 2> scopes(1);
  // The root starts in scope 0, which binds no names.
  absl::InlinedVector<Frame, 16> stack{Frame{&root, 0}};
  absl::InlinedVector<Frame, 8> next;
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (const auto* id = frame.expr->template get_if<sqlkit::Ident>()) {
      const auto& bound = scopes[frame.scope];
      // Only an unquoted word can be a keyword; "user" written in quotes is still a column.
      const bool keyword = id->quote == sqlkit::QuoteStyle::None && is_reserved_word(id->value);
      // Lambda parameters are matched ASCII case-insensitively, so x -> X + 1 reports no column.
      if (!keyword && std::ranges::none_of(bound, [&](std::string_view p) { return ascii_iequals(p, id->value); }))
        f(*frame.expr);
      continue;
    }
    next.clear();
    // The lambda's parameters are not visited as columns; its body gets a new scope holding the
    // enclosing names plus these parameters.
    if (auto* lambda = frame.expr->template get_if<sqlkit::Lambda>()) {
      std::vector<std::string_view> bound = scopes[frame.scope];
      for (const auto& p : lambda->params) bound.push_back(p.value);
      scopes.push_back(std::move(bound));
      next.push_back(Frame{&*lambda->body, scopes.size() - 1});
    } else {
      // Which children are visited (stopping at subqueries) is decided by `for_each_child_expr`.
      for_each_child_expr(*frame.expr, [&](E& child) { next.push_back(Frame{&child, frame.scope}); });
    }
    // Children are pushed in reverse, so the first child is popped first and names are reported in
    // written order.
    stack.insert(stack.end(), next.rbegin(), next.rend());
  }
}

}  // namespace

// The same template serves the mutable and the const walk, differing only in whether `f` may
// change the node.
void for_each_bare_column(sqlkit::Expr& e, absl::FunctionRef<void(sqlkit::Expr&)> f) { walk_bare_columns(e, f); }

void for_each_bare_column(const sqlkit::Expr& e, absl::FunctionRef<void(const sqlkit::Expr&)> f) {
  walk_bare_columns(e, f);
}

void visit_expr(const sqlkit::Expr& e, std::vector<QualifiedColumn>& out) {
  walk_exprs(e, [&out](const sqlkit::Expr& node) {
    if (const auto* compound = node.get_if<sqlkit::CompoundIdentifier>())
      if (auto column = QualifiedColumn::from_compound_identifier(compound->parts)) out.push_back(std::move(*column));
    return true;
  });
}

std::expected<sqlkit::Select, RewriteError> select_from_set_expr(sqlkit::SetExpr body) {
  // Each parenthesised layer is peeled off, so ((SELECT a FROM t)) reaches its SELECT.
  while (auto* nested = body.get_if<sqlkit::NestedQuery>()) {
    // The inner body is moved out first, since it is owned by `body`, which the next assignment
    // replaces.
    sqlkit::SetExpr inner = std::move(*nested->query->body);
    body = std::move(inner);
  }
  if (auto* select = body.get_if<sqlkit::Select>()) return std::move(*select);
  return std::unexpected(unsupported(fmt::format("dimension subquery must be a SELECT, got {}", sqlkit::to_sql(body))));
}

std::expected<std::vector<std::string>, RewriteError> collect_query_projection_column_names(std::string_view sql) {
  // The text is parsed with the DuckDB dialect whatever database runs the rewrite.
  auto statement = parse_query_with_dialect(sql, SqlDialect::DuckDb);
  if (!statement) return std::unexpected(RewriteError(std::move(statement.error())));
  auto* query = statement->get_if<sqlkit::Query>();
  if (!query) return std::unexpected(unsupported("dimension subquery must be a query"));
  // The query's WITH, ORDER BY and limits are dropped; only the SELECT block's projection is read.
  auto select = select_from_set_expr(std::move(*query->body));
  if (!select) return std::unexpected(std::move(select.error()));
  std::vector<std::string> names;
  for (const sqlkit::SelectItem& item : select->projection) {
    auto name = output_name(item);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  // A projection with no items is rejected after all items have been named successfully.
  if (names.empty()) return std::unexpected(unsupported("dimension subquery must project at least one column"));
  return names;
}

}  // namespace lumaret::sql
