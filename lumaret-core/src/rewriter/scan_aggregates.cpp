#include "rewriter/scan_aggregates.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/expr_parts.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "sql/expr.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using sqlkit::BinaryOp;
using sqlkit::BinaryOperator;
using sqlkit::Expr;
using sqlkit::Function;

bool uses_distinct(const Function& call) {
  return call.args && call.args->duplicate == sqlkit::DuplicateTreatment::Distinct;
}

// sum / count over `arg`, carrying the DISTINCT and FILTER of the average it replaces.
Expr aggregate_like(std::string_view name, Expr arg, const Function& model) {
  Expr built = sql::function_call(name, {std::move(arg)});
  auto& call = std::get<Function>(built);
  call.args->duplicate = model.args ? model.args->duplicate : sqlkit::DuplicateTreatment::None;
  call.filter = model.filter;
  return built;
}

// a IS NULL OR b IS NULL ... over every expression argument of the call; none when it has no such argument.
std::optional<Expr> any_argument_null(const Function& call) {
  std::optional<Expr> test;
  if (!call.args) return test;
  for (const auto& arg : call.args->args) {
    const auto* value = std::get_if<Expr>(&arg.value);
    if (!value) continue;
    Expr is_null = sqlkit::IsCheck{*value, sqlkit::IsKind::Null, false};
    test = test ? Expr(BinaryOp{std::move(*test), BinaryOperator::Or, std::move(is_null)}) : std::move(is_null);
  }
  return test;
}

// How the row-level rules know a call: by the registry entry its name resolves to when that entry is a
// built-in, by its normalised written name when the registry does not know it.
struct RowLevelIdentity {
  std::string name;
  const AggregateFunction* entry = nullptr;
};

// Nothing for an aggregate the catalog or the host declared: its meaning is theirs.
std::optional<RowLevelIdentity> row_level_identity(const Function& call, const AggregateRegistry& registry) {
  const std::string name = sql::function_name(call);
  if (const AggregateFunction* entry = registry.lookup(name)) {
    if (entry->source != AggregateSource::Builtin) return std::nullopt;
    return RowLevelIdentity{entry->name, entry};
  }
  return RowLevelIdentity{normalize_name(name), nullptr};
}

// count(DISTINCT a) = 1 written as a whole: a IS NOT NULL.
std::optional<Expr> distinct_count_is_one(const Expr& expr, const AggregateRegistry& registry) {
  const auto* cmp = expr.get_if<BinaryOp>();
  if (!cmp || cmp->op != BinaryOperator::Eq) return std::nullopt;
  const auto* call = cmp->left->get_if<Function>();
  const auto* one = cmp->right->get_if<sqlkit::NumberLit>();
  if (!call || !one || one->text != "1" || !uses_distinct(*call) || call->filter || sql::is_window_call(*call)) {
    return std::nullopt;
  }
  const auto identity = row_level_identity(*call, registry);
  if (!identity || identity->name != "count") return std::nullopt;
  auto counted = first_function_expr(*call);
  if (!counted) return std::nullopt;
  return sql::is_not_null(std::move(*counted));
}

// Whether `e` is a number whatever its operands hold: a number literal, arithmetic, a negation.
bool is_number_valued(const Expr& e) {
  if (const auto* nested = e.get_if<sqlkit::Nested>()) return is_number_valued(*nested->expr);
  if (const auto* op = e.get_if<BinaryOp>())
    return op->op == BinaryOperator::Multiply || op->op == BinaryOperator::Divide ||
           op->op == BinaryOperator::IntDivide || op->op == BinaryOperator::Modulo;
  if (const auto* op = e.get_if<sqlkit::UnaryOp>()) return op->op == sqlkit::UnaryOperator::Minus;
  return e.is<sqlkit::NumberLit>();
}

// What one row's value of an aggregate over `arg` is in SQLite (see `transform_scan_aggregates`): `arg * 1`
// for a sum or an average (`numeric`), else `+arg`, where the argument may hold text.
Expr sqlite_row_value(Expr arg, bool numeric, sql::ColumnTypeLookup types) {
  const Expr* inner = &arg;
  while (const auto* nested = inner->get_if<sqlkit::Nested>()) inner = &*nested->expr;
  const bool column_like = inner->is<sqlkit::CompoundIdentifier>() || inner->is<sqlkit::Ident>() ||
                           inner->is<sqlkit::Cast>() || inner->is<sqlkit::Collate>();
  if (numeric) {
    if (is_number_valued(arg) || (column_like && !sql::may_have_sqlite_text_affinity(arg, types))) return arg;
    return BinaryOp{std::move(arg), BinaryOperator::Multiply, sql::int_literal(1)};
  }
  if (!sql::may_have_sqlite_text_affinity(arg, types)) return arg;
  return sqlkit::UnaryOp{sqlkit::UnaryOperator::Plus, std::move(arg)};
}

// The row-level form of one call; none when it has none (it is no aggregate, or one whose value over one
// row is not known here).
std::optional<Expr> row_level_call(const Function& call, const AggregateRegistry& registry,
                                   const sql::ColumnTypeLookup* sqlite_types) {
  auto value = [sqlite_types](Expr arg, bool numeric) {
    return sqlite_types ? sqlite_row_value(std::move(arg), numeric, *sqlite_types) : arg;
  };
  // Over one row, a filtered or windowed aggregate is not the row's own value: no row-level form.
  if (call.filter || sql::is_window_call(call)) return std::nullopt;
  const auto identity = row_level_identity(call, registry);
  if (!identity) return std::nullopt;
  const std::string& n = identity->name;

  auto arg = first_function_expr(call);
  // The average of one row is its value.
  if (n == "avg" || n == "mean") return arg ? value(std::move(*arg), true) : Expr(sqlkit::NullLit{});
  if (n == "count_if" || n == "countif") {
    if (!arg) return sql::int_literal(0);
    return sql::case_when(std::move(*arg), sql::int_literal(1), sql::int_literal(0));
  }
  if (n == "array_agg" || n == "list") return sql::duckdb_array(arg ? std::move(*arg) : Expr(sqlkit::NullLit{}));
  if (is_count_like_name(n)) {
    // One row counts once unless the counted value is null; DISTINCT changes nothing for one row.
    auto null_test = any_argument_null(call);
    if (!arg || !null_test) return sql::int_literal(1);
    return sql::case_when(std::move(*null_test), sql::int_literal(0), sql::int_literal(1));
  }
  // The middle, the most frequent value and a quantile of one value are that value; not when the call
  // orders its rows otherwise (WITHIN GROUP, ORDER BY in its arguments) or asks for several quantiles.
  if (identity->entry && arg && call.within_group.empty() && call.args->order_by.empty() && !call.parameters) {
    const std::size_t count = call.args->args.size();
    if ((n == "median" || n == "mode") && count == 1) return value(std::move(*arg), false);
    if ((n == "quantile_cont" || n == "quantile_disc") && count == 2)
      if (const auto* fraction = std::get_if<Expr>(&call.args->args[1].value);
          fraction && fraction->is<sqlkit::NumberLit>())
        return value(std::move(*arg), false);
  }
  const bool distributive =
      identity->entry && identity->entry->classification == AggregateClassification::DistributiveInline;
  // Of one argument only: DuckDB's max(x, n) is a list of the n greatest values, not one of them.
  if ((distributive || n == "any_value" || n == "arbitrary") && arg && call.args->args.size() == 1)
    return value(std::move(*arg), n == "sum" || n == "total");
  return std::nullopt;
}

// Operators, parentheses and CASE: the forms both rewrites look through.
bool is_operator_form(const Expr& expr) {
  return expr.is<BinaryOp>() || expr.is<sqlkit::UnaryOp>() || expr.is<sqlkit::Nested>() || expr.is<sqlkit::Case>();
}

}  // namespace

bool is_plain_name(const Function& call, std::string_view name) {
  const auto& parts = call.name.parts;
  return parts.size() == 1 && parts[0].quote == sqlkit::QuoteStyle::None && ascii_iequals(parts[0].value, name);
}

Expr avg_as_sum_over_count(Function call) {
  if (sql::is_window_call(call)) return call;
  Expr arg = first_function_expr(call).value_or(Expr(sqlkit::NullLit{}));
  Expr sum = aggregate_like("sum", arg, call);
  Expr count = aggregate_like("count", std::move(arg), call);
  return BinaryOp{std::move(sum), BinaryOperator::Divide, std::move(count)};
}

bool is_sum_count_quotient(const Expr& left, const Expr& right) {
  const auto* sum = left.get_if<Function>();
  const auto* count = right.get_if<Function>();
  if (!sum || !count || !is_plain_name(*sum, "sum") || !is_plain_name(*count, "count")) return false;
  auto summed = first_function_expr(*sum);
  auto counted = first_function_expr(*count);
  return summed && counted && sql::expr_keys_equal(*summed, *counted);
}

Expr decompose_composed_aggregates_recursive(Expr expr) {
  walk_expr_parts(expr, [](Expr& node) {
    if (auto* call = node.get_if<Function>()) {
      if (sql::is_window_call(*call) || !(is_plain_name(*call, "avg") || is_plain_name(*call, "mean"))) return true;
      node = avg_as_sum_over_count(std::move(*call));
      return false;  // the new sum and count are not decomposed again
    }
    return is_operator_form(node);
  });
  return expr;
}

std::expected<Expr, RewriteError> transform_scan_aggregates(Expr expr, const AggregateRegistry& registry,
                                                            const sql::ColumnTypeLookup* sqlite_types) {
  if (auto not_null = distinct_count_is_one(expr, registry)) return std::move(*not_null);
  return transform_scan_aggregates_recursive(std::move(expr), registry, sqlite_types);
}

Expr transform_scan_aggregates_recursive(Expr expr, const AggregateRegistry& registry,
                                         const sql::ColumnTypeLookup* sqlite_types) {
  walk_exprs_pruned(expr, [&registry, sqlite_types](Expr& node) {
    if (auto* call = node.get_if<Function>()) {
      if (auto row_level = row_level_call(*call, registry, sqlite_types)) {
        node = std::move(*row_level);
        return false;
      }
      // An aggregate without a row-level form stays whole; another function's arguments are converted.
      return !sql::is_window_call(*call) && !registry.is_aggregate_call(*call);
    }
    if (const auto* op = node.get_if<BinaryOp>();
        op && op->op == BinaryOperator::Divide && is_sum_count_quotient(*op->left, *op->right)) {
      // The average of one row is its value; a filtered or windowed average has no row-level form.
      const Function& sum = std::get<Function>(*op->left);
      const Function& count = std::get<Function>(*op->right);
      if (sum.filter || count.filter || sql::is_window_call(sum) || sql::is_window_call(count)) return false;
      Expr value = *first_function_expr(sum);
      node = sqlite_types ? sqlite_row_value(std::move(value), true, *sqlite_types) : std::move(value);
      return false;
    }
    return true;
  });
  return expr;
}

Expr transform_scan_aggregate_function(Function call, const AggregateRegistry& registry) {
  if (auto row_level = row_level_call(call, registry, nullptr)) return std::move(*row_level);
  return call;
}

}  // namespace lumaret::rewriter
