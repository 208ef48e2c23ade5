#include "rewriter/row_resolution.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rewriter/columns.hpp"
#include "rewriter/limit_wrapper.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/projection.hpp"
#include "sql/builders.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

sqlkit::Ident wrapper_ident(std::string_view name) {
  return sqlkit::Ident{std::string(name), sqlkit::QuoteStyle::None};
}

sqlkit::Expr wrapper_column(std::string_view qualifier, const sqlkit::Ident& column) {
  return sqlkit::CompoundIdentifier{{wrapper_ident(qualifier), column}};
}

namespace {

constexpr std::string_view INPUT_CTE = "t1";
constexpr std::string_view PASSING_CTE = "t2";
constexpr std::string_view RESOLVED_CTE = "t3";
constexpr std::string_view UNPACKED_CTE = "t4";
constexpr std::string_view PASS_COLUMN = "__lumaret_policy_pass";
constexpr std::string_view RESOLVED_ROW_COLUMN = "__lumaret_resolved_row";


std::vector<sqlkit::SelectItem> columns_of(std::string_view qualifier, const std::vector<sqlkit::Ident>& names) {
  std::vector<sqlkit::SelectItem> items;
  items.reserve(names.size());
  for (const sqlkit::Ident& name : names) items.emplace_back(sqlkit::UnnamedExpr{wrapper_column(qualifier, name)});
  return items;
}

std::vector<sqlkit::TableWithJoins> from_table(std::string_view name) {
  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{sql::table_factor(name), {}});
  return from;
}

// SELECT * FROM (inner) AS alias
sqlkit::Select select_star_from_derived(sqlkit::Query inner, std::string_view alias) {
  sqlkit::Derived derived;
  derived.subquery = std::move(inner);
  derived.alias = sqlkit::TableAlias{wrapper_ident(alias), {}};
  sqlkit::Select wrapper;
  wrapper.projection.emplace_back(sqlkit::Wildcard{});
  wrapper.from.push_back(sqlkit::TableWithJoins{std::move(derived), {}});
  return wrapper;
}

// A pass column name that no output column of the block has.
std::string pass_column_name(const absl::flat_hash_set<std::string>& taken) {
  std::string name(PASS_COLUMN);
  for (int n = 2; taken.contains(name); ++n) name = fmt::format("{}_{}", PASS_COLUMN, n);
  return name;
}

sqlkit::Query kill_wrap(sqlkit::Cte input, const std::vector<sqlkit::Ident>& names, const sqlkit::Expr& pass) {
  sqlkit::Select body = sql::grouped_select(columns_of(INPUT_CTE, names), from_table(INPUT_CTE),
                                            sql::lumaret_kill_pass_filter(pass), {});
  std::vector<sqlkit::Cte> ctes;
  ctes.push_back(std::move(input));
  return sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(body)));
}

sqlkit::Query tuple_wrap(sqlkit::Cte input, const std::vector<sqlkit::Ident>& names, const sqlkit::Expr& pass,
                         std::string_view function) {
  std::vector<sqlkit::Expr> args;
  args.reserve(names.size());
  for (const sqlkit::Ident& name : names) args.push_back(wrapper_column(INPUT_CTE, name));
  sqlkit::Expr call = sql::function_call(function, std::move(args));
  sqlkit::Expr failing = sqlkit::IsCheck{pass, sqlkit::IsKind::True, /*negated=*/true};

  sqlkit::Select passing = sql::grouped_select(columns_of(INPUT_CTE, names), from_table(INPUT_CTE), pass, {});
  sqlkit::Select resolved;
  sqlkit::Select unpacked;
  if (names.size() == 1) {
    // The function returns the column's new value.
    resolved = sql::grouped_select({}, from_table(INPUT_CTE), std::move(failing), {});
    resolved.projection.emplace_back(sqlkit::ExprWithAlias{std::move(call), names.front()});
    sqlkit::Expr value = wrapper_column(RESOLVED_CTE, names.front());
    unpacked = sql::grouped_select(columns_of(RESOLVED_CTE, names), from_table(RESOLVED_CTE),
                                   sql::is_not_null(std::move(value)), {});
  } else {
    // The function returns a composite value whose fields are the output columns.
    resolved = sql::grouped_select({}, from_table(INPUT_CTE), std::move(failing), {});
    resolved.projection.emplace_back(sqlkit::ExprWithAlias{std::move(call), wrapper_ident(RESOLVED_ROW_COLUMN)});
    unpacked = sql::grouped_select(columns_of(RESOLVED_ROW_COLUMN, names), from_table(RESOLVED_CTE),
                                   sql::is_not_null(sqlkit::Expr(wrapper_ident(RESOLVED_ROW_COLUMN))), {});
  }

  sqlkit::SetOperation both;
  both.op = sqlkit::SetOperator::Union;
  both.quantifier = sqlkit::SetQuantifier::All;
  both.left = sqlkit::SetExpr(passing);
  both.right = sqlkit::SetExpr(unpacked);

  std::vector<sqlkit::Cte> ctes;
  ctes.push_back(std::move(input));
  ctes.push_back(sql::cte(PASSING_CTE, sql::query_from_select(std::move(passing))));
  ctes.push_back(sql::cte(RESOLVED_CTE, sql::query_from_select(std::move(resolved))));
  ctes.push_back(sql::cte(UNPACKED_CTE, sql::query_from_select(std::move(unpacked))));
  return sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(both)));
}

// The SELECT whose rows a wrap routes (the query of its CTE "t1"), when `select` is a wrap.
const sqlkit::Select* wrapped_select(const sqlkit::Select& select) {
  if (select.projection.size() != 1 || !std::holds_alternative<sqlkit::Wildcard>(select.projection.front()) ||
      select.from.size() != 1 || !select.from.front().joins.empty())
    return nullptr;
  const auto* derived = select.from.front().relation.get_if<sqlkit::Derived>();
  if (!derived || !derived->alias) return nullptr;
  const std::string& alias = derived->alias->name.value;
  if (alias != KILL_WRAP_ALIAS && alias != TUPLE_WRAP_ALIAS) return nullptr;
  const sqlkit::Query& inner = *derived->subquery;
  if (!inner.with || inner.with->ctes.empty() || inner.with->ctes.front().alias.name.value != INPUT_CTE) return nullptr;
  return inner.with->ctes.front().query->body->get_if<sqlkit::Select>();
}

}  // namespace

std::expected<WrapOutput, RewriteError> wrap_output_columns(const sqlkit::Select& select, std::string_view what) {
  WrapOutput output;
  output.names.reserve(select.projection.size());
  output.taken.reserve(select.projection.size());
  for (const sqlkit::SelectItem& item : select.projection) {
    if (is_wildcard_item(item)) {
      // The wrapper names every column it returns: those of a wildcard would be lost.
      if (select.projection.size() == 1) break;
      return refuse_statement(fmt::format("{} does not support wildcard projection items", what));
    }
    sqlkit::Ident name = select_item_output_ident(item);
    if (!output.taken.insert(ascii_lower(name.value)).second)
      return refuse_statement(
          fmt::format("{} requires distinct output column names; {} is used twice", what, name.value));
    output.names.push_back(std::move(name));
  }
  if (output.names.empty()) return refuse_statement(fmt::format("{} requires a non-empty SELECT projection", what));
  return output;
}

std::expected<sqlkit::Select, RewriteError> wrap_select_with_tuple_resolution(sqlkit::Select select, sqlkit::Expr pass,
                                                                              std::string_view function) {
  ensure_projection_aliases(select);
  auto columns = wrap_output_columns(select, "tuple UDF resolution");
  if (!columns) return std::unexpected(std::move(columns.error()));
  const std::vector<sqlkit::Ident>& names = columns->names;
  std::string pass_name = pass_column_name(columns->taken);
  select.projection.emplace_back(sqlkit::ExprWithAlias{std::move(pass), wrapper_ident(pass_name)});
  sqlkit::Cte input = sql::cte(INPUT_CTE, sql::query_from_select(std::move(select)));
  sqlkit::Expr pass_column = wrapper_column(INPUT_CTE, wrapper_ident(pass_name));

  if (function == KILL_FUNCTION)
    return select_star_from_derived(kill_wrap(std::move(input), names, pass_column), KILL_WRAP_ALIAS);
  return select_star_from_derived(tuple_wrap(std::move(input), names, pass_column, function), TUPLE_WRAP_ALIAS);
}

bool is_row_resolution_wrap(const sqlkit::Query& query) {
  const auto* select = query.body->get_if<sqlkit::Select>();
  return select && wrapped_select(*select);
}

void remap_query_order_by_after_kill_wrap(sqlkit::Query& query) {
  if (!query.order_by || query.order_by->exprs.empty()) return;
  const auto* select = query.body->get_if<sqlkit::Select>();
  const sqlkit::Select* wrapped = select ? wrapped_select(*select) : nullptr;
  if (!wrapped || wrapped->projection.empty()) return;
  // The wrapped SELECT without its pass column, the last item.
  sqlkit::Select outputs = *wrapped;
  outputs.projection.pop_back();
  auto output = limited_output(outputs, false);
  if (!output) return;

  for (sqlkit::OrderByExpr& item : query.order_by->exprs) {
    walk_exprs_pruned(item.expr, [&](sqlkit::Expr& e) {
      for (const sqlkit::SelectItem& column : outputs.projection)
        if (select_item_expr(column) == e) {
          e = sqlkit::Expr(select_item_output_ident(column));
          return false;
        }
      // A bare name that is an output name reads that column of the wrapper already.
      if (const auto* ident = e.get_if<sqlkit::Ident>(); ident && output->columns.contains(ascii_lower(ident->value)))
        return false;
      if (const LimitedOutput::Column* column = output_column_of_reference(e, *output)) {
        e = sqlkit::Expr(column->name);
        return false;
      }
      return !e.is<sqlkit::Ident>() && !e.is<sqlkit::CompoundIdentifier>();
    });
  }
}

}  // namespace lumaret::rewriter
