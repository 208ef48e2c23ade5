/*
 * Turns policy conditions into forms that a rewrite can attach to a statement, and answers the
 * questions about aggregates and window calls that decide which form to use. `scan_policy_expr`
 * takes apart AND/OR trees and turns each leaf, through `row_level_form`, into a check on one row,
 * refusing aggregates that have no single-row meaning. `scalar_policy_subquery_expr` wraps
 * comparisons into per-source scalar subqueries instead. `split_grouped_filter` sorts the
 * conjuncts of a filter into row and group checks, and `merged_aggregate` and `windowed_check`
 * rebuild aggregates over windows or over already grouped rows. The window helpers collect the
 * distinct OVER clauses of a SELECT's items, QUALIFY and ORDER BY, always consulting the
 * `AggregateRegistry`.
 */
#include "rewriter/aggregates.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "policy_compile.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/scan_aggregates.hpp"
#include "semiring.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using sqlkit::BinaryOperator;

// Returns the node only when it is a binary operation with exactly this operator, and null
// otherwise.
const sqlkit::BinaryOp* binary_with(const sqlkit::Expr& e, BinaryOperator op) {
  const auto* binary = e.get_if<sqlkit::BinaryOp>();
  return binary && binary->op == op ? binary : nullptr;
}

// The operators whose two sides `scalar_policy_subquery_expr` may wrap separately.
bool is_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Gt:
    case BinaryOperator::Lt:
    case BinaryOperator::GtEq:
    case BinaryOperator::LtEq:
    case BinaryOperator::Eq:
    case BinaryOperator::NotEq:
      return true;
    default:
      return false;
  }
}

// A call with DISTINCT.
bool has_distinct(const sqlkit::Function& call) {
  // A call with no argument list counts as not DISTINCT.
  return call.args && call.args->duplicate == sqlkit::DuplicateTreatment::Distinct;
}

// Keeps only the collected analyses that are marked non-distributive; they serve to name the
// offending aggregates in errors.
std::vector<AggregateAnalysis> non_distributive_analyses(const sqlkit::Expr& expr, const AggregateRegistry& registry) {
  std::vector<AggregateAnalysis> all;
  collect_aggregates(expr, registry, all);
  std::erase_if(all, [](const AggregateAnalysis& a) { return a.distributive; });
  return all;
}

// One conjunct over one row of the scope, which is a group of one: each aggregate becomes what it amounts
// to over that row (UNIQUE c and NOT UNIQUE c too: c IS NOT NULL, c IS NULL).
std::expected<sqlkit::Expr, RewriteError> scan_conjunct(sqlkit::Expr expr, const std::vector<std::string>& sources,
                                                        const RewriteContext& context, const AliasByBase& aliases,
                                                        bool scan_form) {
  // The context must carry a registry; it is dereferenced without a check.
  const AggregateRegistry& registry = *context.registry;
  // The stored row-level form holds no aggregate.
  if (scan_form) return expr;

  // An error from the row-level conversion is passed on unchanged.
  auto row_level = row_level_form(expr, context, aliases);
  if (!row_level) return row_level;
  // With no aggregate left, only the column qualifiers still have to be rewritten to the scope's
  // aliases.
  if (!registry.expr_contains_aggregate(*row_level)) {
    if (auto error = rewrite_column_qualifiers(*row_level, aliases, context)) return std::unexpected(std::move(*error));
    return row_level;
  }
  // Over one row, what is left (a filtered call, a declared or opaque aggregate) is not the row's own value.
  std::vector<std::string> texts;
  // An aggregate survived the conversion. The refusal names the non-distributive ones if there are
  // any; otherwise it quotes the whole row-level condition.
  for (const AggregateAnalysis& a : non_distributive_analyses(expr, registry)) texts.push_back(a.expression);
  if (!texts.empty())
    return refuse_statement(
        fmt::format("non-distributive policy aggregate(s) require Partial-Push: {}", fmt::join(texts, ", ")));
  return refuse_statement(fmt::format("policy condition {} has no form that a single row can be checked by",
                                      sql::render_expr(*row_level)));
}

std::expected<sqlkit::Expr, RewriteError> scalar_subquery_over_one_source(sqlkit::Expr expr,
                                                                          const std::vector<std::string>& sources) {
  // Example: with sources {"a", "b"} and an expression that reads only b.x, the subquery runs over
  // b. An expression naming no source is accepted only when there is exactly one source.
  std::vector<std::string> tables = referenced_source_tables(expr, sources);
  if (tables.size() == 1) return sql::scalar_subquery(std::move(expr), tables.front());
  if (tables.empty() && sources.size() == 1) return sql::scalar_subquery(std::move(expr), sources.front());
  return std::unexpected(
      RewriteError::unsupported_statement("non-distributive multi-source aggregate predicate requires Partial-Push"));
}

}  // namespace

std::expected<sqlkit::Expr, RewriteError> scan_policy_expr(sqlkit::Expr expr, const std::vector<std::string>& sources,
                                                           const RewriteContext& context, const AliasByBase& aliases,
                                                           bool scan_form) {
  // AND and OR are taken apart and each operand converted on its own, left first. A chain of one connective
  // is walked along its left side without recursion, and its operands are moved out, never copied: a chain
  // of n terms costs n conversions, on any stack.
  const auto* top = expr.get_if<sqlkit::BinaryOp>();
  // The chain is walked only while the same connective repeats; a different connective below it
  // becomes an operand and is handled by recursion.
  if (top && (top->op == BinaryOperator::And || top->op == BinaryOperator::Or)) {
    const BinaryOperator op = top->op;
    std::vector<sqlkit::Expr> operands;
    sqlkit::Expr rest = std::move(expr);
    // Each step peels off the right operand and descends left. Example: ((a AND b) AND c) yields
    // [c, b] and leaves a as the rest, so the operands are [c, b, a].
    for (auto* binary = rest.get_if<sqlkit::BinaryOp>(); binary && binary->op == op;
         binary = rest.get_if<sqlkit::BinaryOp>()) {
      operands.push_back(std::move(*binary->right));
      sqlkit::Expr left = std::move(*binary->left);
      // The left side is moved into a temporary first, because assigning straight from a part of
      // `rest` would destroy that part while `rest` is overwritten.
      rest = std::move(left);
    }
    operands.push_back(std::move(rest));
    std::optional<sqlkit::Expr> converted;
    // Reverse iteration converts the operands in their written order, a, b, c, and rebuilds a
    // left-leaning chain.
    for (auto operand = operands.rbegin(); operand != operands.rend(); ++operand) {
      auto next = scan_policy_expr(std::move(*operand), sources, context, aliases, scan_form);
      // The first failing operand ends the conversion; the operands after it are never converted.
      if (!next) return next;
      if (!converted) converted = std::move(*next);
      else if (op == BinaryOperator::And) converted = sql::and_expr(std::move(*converted), std::move(*next));
      else converted = sqlkit::Expr(sqlkit::BinaryOp{std::move(*converted), BinaryOperator::Or, std::move(*next)});
    }
    // `rest` is always pushed, so there is at least one operand and `converted` holds a value
    // here.
    return std::move(*converted);
  }
  return scan_conjunct(std::move(expr), sources, context, aliases, scan_form);
}

std::expected<sqlkit::Expr, RewriteError> row_level_form(sqlkit::Expr expr, const RewriteContext& context,
                                                         const AliasByBase& aliases) {
  // Only SQLite gets the column-type lookup; every other dialect converts without one.
  if (context.dialect != SqlDialect::Sqlite) return transform_scan_aggregates(std::move(expr), *context.registry);
  const AliasByBase bases = aliases.inverted();
  auto types = [&bases, &context](std::string_view qualifier, std::string_view column) {
    return scope_column_type(context.catalog, bases, qualifier, column);
  };
  // The lookup is a local, and its address is used only for the duration of the call below.
  const sql::ColumnTypeLookup lookup = types;
  return transform_scan_aggregates(std::move(expr), *context.registry, &lookup);
}

std::expected<sqlkit::Expr, RewriteError> scalar_policy_subquery_expr(sqlkit::Expr expr,
                                                                      const std::vector<std::string>& sources) {
  // Each side of an AND is converted on its own, left first, and the first error is returned.
  if (auto* conjunction = expr.get_if<sqlkit::BinaryOp>(); conjunction && conjunction->op == BinaryOperator::And) {
    auto left = scalar_policy_subquery_expr(std::move(*conjunction->left), sources);
    if (!left) return left;
    auto right = scalar_policy_subquery_expr(std::move(*conjunction->right), sources);
    if (!right) return right;
    return sql::and_expr(std::move(*left), std::move(*right));
  }
  // When each side of a comparison reads exactly one source, different sources get a scalar
  // subquery per side, as in a.x > b.y, and a single source gets one subquery around the whole
  // comparison.
  if (const auto* comparison = expr.get_if<sqlkit::BinaryOp>(); comparison && is_comparison(comparison->op)) {
    std::vector<std::string> left = referenced_source_tables(*comparison->left, sources);
    std::vector<std::string> right = referenced_source_tables(*comparison->right, sources);
    if (left.size() == 1 && right.size() == 1) {
      if (left.front() != right.front())
        return sqlkit::Expr(sqlkit::BinaryOp{sql::scalar_subquery(*comparison->left, left.front()), comparison->op,
                                             sql::scalar_subquery(*comparison->right, right.front())});
      return sql::scalar_subquery(std::move(expr), left.front());
    }
  }
  // Every other shape must fit into one source's subquery, or it is refused.
  return scalar_subquery_over_one_source(std::move(expr), sources);
}

// Collects the first part of each qualified name that matches a source, compared in lower case.
// The result is lower case, sorted and without duplicates. Bare names are not counted. Example:
// sources {"Orders"} and ORDERS.total + o.x give ["orders"].
std::vector<std::string> referenced_source_tables(const sqlkit::Expr& expr, const std::vector<std::string>& sources) {
  std::set<std::string> names;
  for (const std::string& source : sources) names.insert(ascii_lower(source));
  std::set<std::string> found;
  // Returning false at an identifier prunes the walk below it; every other node is walked through.
  walk_exprs_pruned(expr, [&](const sqlkit::Expr& e) {
    const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    if (!compound) return true;
    if (compound->parts.size() >= 2) {
      std::string first = ascii_lower(compound->parts.front().value);
      if (names.contains(first)) found.insert(std::move(first));
    }
    return false;
  });
  return {found.begin(), found.end()};
}

std::vector<std::string> non_distributive_aggregates(const sqlkit::Expr& expr, const AggregateRegistry& registry) {
  std::vector<std::string> texts;
  // The texts come out in the order `collect_aggregates` found them.
  for (AggregateAnalysis& a : non_distributive_analyses(expr, registry)) texts.push_back(std::move(a.expression));
  return texts;
}


bool policy_constraint_aggregates(const CompiledPolicy& policy, const AggregateRegistry& registry) {
  // A policy without a compiled constraint is treated as aggregating.
  return !policy.compiled || registry.expr_contains_aggregate(policy.compiled->expr);
}

bool expr_contains_window_call(const sqlkit::Expr& expr) {
  // The visitor answers false at the first window call, and the result is the negation of what
  // `walk_exprs` returns for that walk.
  return !sql::walk_exprs(expr, [](const sqlkit::Expr& e) {
    const auto* call = e.get_if<sqlkit::Function>();
    return !(call && sql::is_window_call(*call));
  });
}

std::expected<GroupedFilterParts, RewriteError> split_grouped_filter(sqlkit::Expr&& filter,
                                                                     const AggregateRegistry& registry) {
  std::vector<sqlkit::Expr> rows;
  std::vector<sqlkit::Expr> groups;
  // An explicit stack, left conjunct first: AND chains can be as long as the SQL text allows.
  std::vector<sqlkit::Expr*> pending{&filter};
  while (!pending.empty()) {
    sqlkit::Expr* e = pending.back();
    pending.pop_back();
    if (auto* nested = e->get_if<sqlkit::Nested>()) {
      pending.push_back(nested->expr.get());
      continue;
    }
    if (binary_with(*e, BinaryOperator::And)) {
      // `binary_with` has just confirmed an AND, so `std::get` cannot throw here.
      auto& conjunction = std::get<sqlkit::BinaryOp>(*e);
      pending.push_back(conjunction.right.get());
      pending.push_back(conjunction.left.get());
      continue;
    }
    // Example: x > 0 AND sum(y) > 10 puts x > 0 into the rows and sum(y) > 10 into the groups,
    // while x > sum(y) mixes the two and is refused.
    if (!registry.expr_contains_aggregate(*e)) {
      rows.push_back(std::move(*e));
    } else if (!column_outside_aggregate_calls(*e, registry)) {
      groups.push_back(std::move(*e));
    } else {
      return refuse_statement(fmt::format(
          "policy condition {} checks a row and a group at once, which a SELECT that groups cannot check",
          sql::render_expr(*e)));
    }
  }
  return GroupedFilterParts{sql::and_exprs(std::move(rows)), sql::and_exprs(std::move(groups))};
}

std::expected<GroupedFilterParts, RewriteError> split_grouped_filter(const sqlkit::Expr& filter,
                                                                     const AggregateRegistry& registry) {
  // Works on a copy, so the caller's filter stays intact.
  return split_grouped_filter(sqlkit::Expr(filter), registry);
}

namespace {

// Of one argument: DuckDB's max(x, n) lists the n greatest values, which a merge of max(x) does not give.
bool one_argument(const sqlkit::Function& call) { return !call.args || call.args->args.size() <= 1; }

}  // namespace

bool repeat_insensitive_aggregate(const sqlkit::Function& call, const AggregateRegistry& registry) {
  const AggregateFunction* entry = registry.lookup(sql::function_name(call));
  // Only builtin calls without FILTER, OVER or a second argument qualify.
  if (!entry || entry->source != AggregateSource::Builtin || call.filter || call.over || !one_argument(call))
    return false;
  const std::string& name = entry->name;
  // These give the same result when rows repeat.
  return name == "min" || name == "max" || name == "bool_and" || name == "bool_or";
}

std::optional<sqlkit::Expr> merged_aggregate(const sqlkit::Function& call, sqlkit::Expr value,
                                             const AggregateRegistry& registry, const sqlkit::WindowType* over) {
  const AggregateFunction* entry = registry.lookup(sql::function_name(call));
  // DISTINCT is refused because the distinct values cannot be recovered from the partial results
  // of several groups.
  if (!entry || entry->source != AggregateSource::Builtin || has_distinct(call) || !one_argument(call))
    return std::nullopt;
  const std::string& name = entry->name;
  const bool count = name == "count" || name == "count_star";
  if (!count && name != "sum" && name != "min" && name != "max" && name != "bool_and" && name != "bool_or")
    return std::nullopt;
  // Partial counts are merged by summing them, and the other functions by applying themselves
  // again. Example: partial counts 3 and 4 give sum 7; partial maxima give the max of the maxima.
  sqlkit::Expr merged = sql::function_call(count ? "sum" : name, {std::move(value)});
  // The window is copied onto the merged call.
  if (over) std::get<sqlkit::Function>(merged).over = sqlkit::Box<sqlkit::WindowType>(*over);
  // Wrapped in coalesce(..., 0) because a sum over no rows is NULL, where a count would be 0.
  if (count) return sql::function_call("coalesce", {std::move(merged), sql::int_literal(0)});
  return merged;
}

namespace {

// Each window call of a SELECT's items and QUALIFY.
template <class Visit>
void each_window_call(const sqlkit::Select& select, Visit visit) {
  // The walk visits every subexpression; only plain and aliased projection items and QUALIFY are
  // searched, so wildcards are skipped.
  auto walk = [&](const sqlkit::Expr& expr) {
    sql::walk_exprs(expr, [&](const sqlkit::Expr& e) {
      if (const auto* call = e.get_if<sqlkit::Function>(); call && sql::is_window_call(*call)) visit(*call);
      return true;
    });
  };
  for (const sqlkit::SelectItem& item : select.projection)
    if (const auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item)) walk(plain->expr);
    else if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) walk(aliased->expr);
  if (select.qualify) walk(*select.qualify);
}

}  // namespace

std::vector<sqlkit::WindowType> select_aggregate_windows(const sqlkit::Select& select,
                                                         const AggregateRegistry& registry) {
  std::vector<sqlkit::WindowType> windows;
  each_window_call(select, [&](const sqlkit::Function& call) {
    // Distinct windows, compared by equality, in order of first appearance.
    if (registry.is_aggregate_call(call) && std::ranges::find(windows, **call.over) == windows.end())
      windows.push_back(**call.over);
  });
  return windows;
}

std::vector<sqlkit::WindowType> scope_aggregate_windows(const sqlkit::Select& select, const RewriteContext& context) {
  std::vector<sqlkit::WindowType> windows = select_aggregate_windows(select, *context.registry);
  // Windows from ORDER BY are added only when they were recorded for this very SELECT, compared by
  // address.
  if (context.ordered.select == &select)
    for (const sqlkit::WindowType& window : context.ordered.windows)
      if (std::ranges::find(windows, window) == windows.end()) windows.push_back(window);
  return windows;
}

OrderedWindows order_by_aggregate_windows(sqlkit::Query& query, const AggregateRegistry& registry) {
  OrderedWindows ordered;
  const auto* select = query.body->get_if<sqlkit::Select>();
  // A body that is not a SELECT, or a query without ORDER BY, yields an empty result with a null
  // `select`.
  if (!select || !query.order_by) return ordered;
  for (const sqlkit::OrderByExpr& item : query.order_by->exprs)
    sql::walk_exprs(item.expr, [&](const sqlkit::Expr& e) {
      const auto* call = e.get_if<sqlkit::Function>();
      if (call && sql::is_window_call(*call) && registry.is_aggregate_call(*call) &&
          std::ranges::find(ordered.windows, **call->over) == ordered.windows.end())
        ordered.windows.push_back(**call->over);
      return true;
    });
  // `select` is set only when windows were found, so that `scope_aggregate_windows` adds nothing
  // otherwise.
  if (!ordered.windows.empty()) ordered.select = select;
  return ordered;
}

bool select_has_window_calls(const sqlkit::Select& select) {
  bool found = false;
  each_window_call(select, [&](const sqlkit::Function&) { found = true; });
  return found;
}

bool order_by_has_window_call(const sqlkit::Query& query) {
  return query.order_by && std::ranges::any_of(query.order_by->exprs, [](const sqlkit::OrderByExpr& item) {
           return expr_contains_window_call(item.expr);
         });
}

bool select_has_other_window_calls(const sqlkit::Select& select, const AggregateRegistry& registry) {
  bool found = false;
  // Once a window call that is not an aggregate is seen, `found` stays true.
  each_window_call(select, [&](const sqlkit::Function& call) { found = found || !registry.is_aggregate_call(call); });
  return found;
}

// True only when every projection item reads nothing but partition keys shared by all windows, or
// window calls, so that each item has a single value per partition.
bool select_items_read_only_partitions(const sqlkit::Select& select, const std::vector<sqlkit::WindowType>& windows) {
  // The partition expressions every window shares.
  std::optional<std::vector<sqlkit::Expr>> shared;
  for (const sqlkit::WindowType& window : windows) {
    const sqlkit::WindowSpec* spec = std::get_if<sqlkit::WindowSpec>(&window);
    // A window can name its definition either inside a spec or as a bare identifier.
    const sqlkit::Ident* name = spec ? (spec->window_name ? &*spec->window_name : nullptr) : &std::get<sqlkit::Ident>(window);
    if (name) {
      auto named = std::ranges::find_if(select.windows, [&](const sqlkit::NamedWindow& w) {
        return ascii_iequals(w.name.value, name->value);
      });
      // An unknown window name answers false.
      if (named == select.windows.end()) return false;
      // The named definition's PARTITION BY applies when the reference has none of its own.
      if (!spec || spec->partition_by.empty()) spec = &named->spec;
    }
    const std::vector<sqlkit::Expr>& keys = spec->partition_by;
    // Intersection by equality: the keys of the first window, minus any key missing from a later
    // one.
    if (shared) std::erase_if(*shared, [&](const sqlkit::Expr& key) { return std::ranges::find(keys, key) == keys.end(); });
    else shared = keys;
  }
  // With no windows there is no shared partition, so the answer is false.
  if (!shared) return false;
  bool single_row = false;
  for (const sqlkit::SelectItem& item : select.projection) {
    const sqlkit::Expr* expr = select_item_expr_if(item);
    if (!expr) return false;  // a wildcard returns the row's own columns
    // Window calls and shared keys are pruned; any other column reference varies by row. Example:
    // with PARTITION BY a, the item a + count(*) OVER w passes, and the item b fails.
    walk_exprs_pruned(*expr, [&](const sqlkit::Expr& e) {
      if (single_row) return false;
      if (const auto* call = e.get_if<sqlkit::Function>(); call && sql::is_window_call(*call)) return false;
      if (std::ranges::find(*shared, e) != shared->end()) return false;
      if (e.is<sqlkit::Ident>() || e.is<sqlkit::CompoundIdentifier>()) single_row = true;
      return !single_row;
    });
  }
  return !single_row;
}

std::expected<sqlkit::Expr, RewriteError> windowed_check(const sqlkit::Expr& check, const sqlkit::WindowType& window,
                                                         bool over_groups, const AggregateRegistry& registry) {
  // The caller's check is left unchanged; only the copy is edited.
  sqlkit::Expr windowed = check;
  std::optional<std::string> unmerged;
  walk_exprs_pruned(windowed, [&](sqlkit::Expr& e) {
    auto* call = e.get_if<sqlkit::Function>();
    // Non-aggregates are walked through, and existing window calls are left as they are.
    if (!call || sql::is_window_call(*call) || !registry.is_aggregate_call(*call)) return true;
    // Per row, sum(x) becomes sum(x) OVER w. Over groups, count(x) becomes coalesce(sum(count(x))
    // OVER w, 0).
    if (!over_groups) {
      call->over = sqlkit::Box<sqlkit::WindowType>(window);
    } else if (auto merged = merged_aggregate(*call, e, registry, &window)) {
      e = std::move(*merged);
    } else if (!unmerged) {
      unmerged = sql::render_expr(e);
    }
    // The walk does not descend into an aggregate it has handled.
    return false;
  });
  if (unmerged)
    return refuse_statement(fmt::format("a window over groups shows their {} merged, which cannot be checked",
                                        *unmerged));
  return windowed;
}


// True when a column is read outside every non-window aggregate call. Example: sum(x) > 3 gives
// false, and sum(x) > y gives true. Columns inside window calls do count.
bool column_outside_aggregate_calls(const sqlkit::Expr& expr, const AggregateRegistry& registry) {
  bool found = false;
  walk_exprs_pruned(expr, [&](const sqlkit::Expr& e) {
    if (found) return false;
    if (e.is<sqlkit::Ident>() || e.is<sqlkit::CompoundIdentifier>()) {
      found = true;
      return false;
    }
    const auto* call = e.get_if<sqlkit::Function>();
    // Aggregate calls are pruned, so the columns they read are not seen.
    return !(call && !sql::is_window_call(*call) && registry.is_aggregate_call(*call));
  });
  return found;
}

}  // namespace lumaret::rewriter
