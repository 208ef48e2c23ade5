#include "rewriter/row_resolution.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rewriter/answer_rows.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/limit_wrapper.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/projection.hpp"
#include "sql/builders.hpp"
#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

sqlkit::Ident wrapper_ident(std::string_view name) {
  return sqlkit::Ident{std::string(name), sqlkit::QuoteStyle::None};
}

sqlkit::Expr wrapper_column(std::string_view qualifier, const sqlkit::Ident& column) {
  return sqlkit::CompoundIdentifier{{wrapper_ident(qualifier), column}};
}

namespace {

// The bases of the names a wrap asks for.
constexpr std::string_view INPUT_CTE = "t1";
constexpr std::string_view OVER_ROWS_CTE = "t2";
constexpr std::string_view RESOLVED_CTE = "t3";
constexpr std::string_view PASS_COLUMN = "__lumaret_policy_pass";
constexpr std::string_view RESOLVED_ROW_COLUMN = "__lumaret_resolved_row";
constexpr std::string_view ORDER_COLUMN = "__lumaret_order";

// `pass` computed by a window over the block's rows, CASE WHEN row_number() OVER () > 0 THEN pass END: the
// database plans what reads the wrap's rows above the window.
sqlkit::Expr behind_a_window(sqlkit::Expr pass) {
  sqlkit::Expr number = sql::function_call("row_number", {});
  std::get<sqlkit::Function>(number).over = sqlkit::Box<sqlkit::WindowType>(sqlkit::WindowSpec{});
  sqlkit::Expr there = sql::binary_comparison(std::move(number), sqlkit::BinaryOperator::Gt, sql::int_literal(0));
  sqlkit::Case choice;
  choice.whens.push_back(sqlkit::CaseWhen{std::move(there), std::move(pass)});
  return choice;
}

// What a refusal names: the resolution that wraps the block.
std::string wrap_what(std::string_view function) {
  if (function == KILL_FUNCTION) return "KILL resolution";
  return fmt::format("UDF resolution '{}'", function);
}

using Names = absl::flat_hash_set<std::string>;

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

// The output column that an ORDER BY expression names: by position, by a name that one output has, by
// being an output's expression, or by reading a column that an output returns unchanged (`output`, made
// here when first needed).
std::optional<std::size_t> ordered_output(const sqlkit::Expr& e, const sqlkit::Select& select,
                                          const WrapOutput& columns, std::optional<LimitedOutput>& output) {
  const std::size_t count = columns.inner.size();
  if (auto position = output_position(e)) {
    if (*position >= 1 && *position <= count) return *position - 1;
    return std::nullopt;
  }
  if (const auto* ident = e.get_if<sqlkit::Ident>()) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < count; ++i) {
      if (!ascii_iequals(columns.name(i).value, ident->value)) continue;
      if (found) return std::nullopt;
      found = i;
    }
    // A name no output has may still be a column that an output returns unchanged ((c) AS c_2).
    if (found) return found;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (select_item_expr(select.projection[i]) == e) return i;
  if (!output) output = wrapped_limited_output(select, columns);
  if (const sqlkit::Ident* column = output_column_of_reference(e, *output))
    for (std::size_t i = 0; i < count; ++i)
      if (columns.inner[i] == *column) return i;
  return std::nullopt;
}

// SELECT <projection> FROM (inner) AS alias
sqlkit::Select select_from_derived(std::vector<sqlkit::SelectItem> projection, sqlkit::Query inner,
                                   std::string_view alias) {
  sqlkit::Derived derived;
  derived.subquery = std::move(inner);
  derived.alias = sqlkit::TableAlias{wrapper_ident(alias), {}};
  sqlkit::Select wrapper;
  wrapper.projection = std::move(projection);
  wrapper.from.push_back(sqlkit::TableWithJoins{std::move(derived), {}});
  return wrapper;
}

// `*`, leaving out the columns named.
sqlkit::SelectItem star_without(const std::vector<sqlkit::Ident>& names) {
  sqlkit::Wildcard star;
  for (const sqlkit::Ident& name : names) star.options.exclude.push_back(sqlkit::ObjectName{{name}});
  return star;
}

// A block ready to be wrapped: the items it returns first, then `hidden` items that the query's ORDER BY
// reads, carried through the wrap and not returned.
struct WrapShape {
  sqlkit::Select select;
  // Of the returned items; empty when they hold a wildcard.
  WrapOutput columns;
  std::vector<sqlkit::Ident> hidden;
  bool star = false;
};

// The wrapper's own projection: every returned column under its name.
std::vector<sqlkit::SelectItem> outer_projection(const WrapShape& shape, std::string_view alias, SqlDialect dialect) {
  std::vector<sqlkit::SelectItem> projection;
  if (shape.star || (!shape.columns.renamed() && shape.hidden.empty())) projection.push_back(star_without(shape.hidden));
  else projection = restored_columns(alias, shape.columns, dialect);
  return projection;
}

// The kill wrap reading the pass column `pass` of `input`. With `over_rows` set, that column is each row's
// own condition, and whether every row passes is computed by a window one CTE further out (named by
// `allocator`): a database that cannot evaluate the condition inside the window's argument computes it as
// a column of the block.
sqlkit::Query kill_wrap(sqlkit::Cte input, const WrapShape& shape, const sqlkit::Ident& pass, bool over_rows,
                        NameAllocator& allocator) {
  const std::string input_cte = input.alias.name.value;
  auto carried = [&](std::string_view from) {
    std::vector<sqlkit::SelectItem> items = columns_of(from, shape.columns.inner);
    for (sqlkit::SelectItem& item : columns_of(from, shape.hidden)) items.push_back(std::move(item));
    return items;
  };
  std::vector<sqlkit::Cte> ctes;
  ctes.push_back(std::move(input));
  std::string from = input_cte;
  sqlkit::Expr pass_column = wrapper_column(input_cte, pass);
  if (over_rows) {
    from = allocator.unused(OVER_ROWS_CTE);
    sqlkit::Ident every = wrapper_ident(allocator.unused(PASS_COLUMN));
    std::vector<sqlkit::SelectItem> items = carried(input_cte);
    items.emplace_back(sqlkit::ExprWithAlias{every_row_passes(std::move(pass_column)), every});
    ctes.push_back(sql::cte(from, sql::query_from_select(sql::grouped_select(std::move(items), from_table(input_cte),
                                                                             std::nullopt, {}))));
    pass_column = wrapper_column(from, every);
  }
  sqlkit::Select body =
      sql::grouped_select(carried(from), from_table(from), sql::lumaret_kill_pass_filter(std::move(pass_column)), {});
  return sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(body)));
}

// The fields of the function's composite result, the column `row`. PostgreSQL reads a field of a column
// only through parentheses, (row).field, and makes `row IS NOT NULL` false when any field is NULL: a row is
// there when it IS DISTINCT FROM NULL.
std::vector<sqlkit::SelectItem> fields_of(std::string_view row, const std::vector<sqlkit::Ident>& names,
                                          SqlDialect dialect) {
  if (dialect != SqlDialect::Postgres) return columns_of(row, names);
  std::vector<sqlkit::SelectItem> items;
  items.reserve(names.size());
  for (const sqlkit::Ident& name : names)
    items.emplace_back(
        sqlkit::UnnamedExpr{sqlkit::FieldAccess{sqlkit::Expr(sqlkit::Nested{sqlkit::Expr(wrapper_ident(row))}), name}});
  return items;
}

sqlkit::Expr row_is_there(std::string_view row_column, SqlDialect dialect) {
  sqlkit::Expr row = wrapper_ident(row_column);
  if (dialect != SqlDialect::Postgres) return sql::is_not_null(std::move(row));
  return sqlkit::IsDistinctFrom{std::move(row), sqlkit::Expr(sqlkit::NullLit{}), /*negated=*/false};
}

// The failing rows go through the function in a CTE of their own, read once: its name and that of the
// result column are asked of `allocator`.
sqlkit::Query tuple_wrap(sqlkit::Cte input, const WrapShape& shape, const sqlkit::Expr& pass,
                         std::string_view function, SqlDialect dialect, NameAllocator& allocator) {
  const std::string input_cte = input.alias.name.value;
  const std::string resolved_cte = allocator.unused(RESOLVED_CTE);
  const std::vector<sqlkit::Ident>& names = shape.columns.inner;
  std::vector<sqlkit::Expr> args;
  args.reserve(names.size());
  for (const sqlkit::Ident& name : names) args.push_back(wrapper_column(input_cte, name));
  sqlkit::Expr call = sql::function_call(function, std::move(args));
  sqlkit::Expr failing = sqlkit::IsCheck{pass, sqlkit::IsKind::True, /*negated=*/true};
  auto with_hidden = [&](std::vector<sqlkit::SelectItem> items, std::string_view qualifier) {
    for (sqlkit::SelectItem& item : columns_of(qualifier, shape.hidden)) items.push_back(std::move(item));
    return items;
  };

  sqlkit::Select passing =
      sql::grouped_select(with_hidden(columns_of(input_cte, names), input_cte), from_table(input_cte), pass, {});
  std::vector<sqlkit::SelectItem> result;
  sqlkit::Select unpacked;
  if (names.size() == 1) {
    // The function returns the column's new value.
    result.emplace_back(sqlkit::ExprWithAlias{std::move(call), names.front()});
    sqlkit::Expr value = wrapper_column(resolved_cte, names.front());
    unpacked = sql::grouped_select(with_hidden(columns_of(resolved_cte, names), resolved_cte),
                                   from_table(resolved_cte), sql::is_not_null(std::move(value)), {});
  } else {
    // The function returns a composite value whose fields are the output columns.
    const std::string resolved_row = allocator.unused(RESOLVED_ROW_COLUMN);
    result.emplace_back(sqlkit::ExprWithAlias{std::move(call), wrapper_ident(resolved_row)});
    unpacked = sql::grouped_select(with_hidden(fields_of(resolved_row, names, dialect), resolved_cte),
                                   from_table(resolved_cte), row_is_there(resolved_row, dialect), {});
  }
  sqlkit::Select resolved =
      sql::grouped_select(with_hidden(std::move(result), input_cte), from_table(input_cte), std::move(failing), {});

  sqlkit::SetOperation both;
  both.op = sqlkit::SetOperator::Union;
  both.quantifier = sqlkit::SetQuantifier::All;
  both.left = sqlkit::SetExpr(std::move(passing));
  both.right = sqlkit::SetExpr(std::move(unpacked));

  std::vector<sqlkit::Cte> ctes;
  ctes.push_back(std::move(input));
  ctes.push_back(sql::cte(resolved_cte, sql::query_from_select(std::move(resolved))));
  return sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(both)));
}

// The kill wrap of a block whose wildcard stays: the pass column and the hidden columns come first, so
// that the wrapper reads them and not a column of the wildcard's of the same name.
sqlkit::Select star_kill_wrap(WrapShape shape, sqlkit::Expr pass, NameAllocator& names, std::string_view reuse_alias) {
  sqlkit::Ident pass_name = wrapper_ident(names.unused(PASS_COLUMN));
  const std::string input_cte = names.unused(INPUT_CTE);
  const std::string alias = reuse_alias.empty() ? names.unused(KILL_WRAP_ALIAS) : std::string(reuse_alias);

  std::vector<sqlkit::SelectItem> pass_item;
  pass_item.emplace_back(sqlkit::ExprWithAlias{std::move(pass), pass_name});
  put_in_front(shape.select, std::move(pass_item), shape.select.projection.size() - shape.hidden.size());

  sqlkit::QualifiedWildcard rest{sql::object_name(input_cte), {}};
  rest.options.exclude.push_back(sqlkit::ObjectName{{pass_name}});
  std::vector<sqlkit::SelectItem> projection;
  projection.emplace_back(std::move(rest));
  sqlkit::Select body = sql::grouped_select(std::move(projection), from_table(input_cte),
                                            sql::lumaret_kill_pass_filter(wrapper_column(input_cte, pass_name)), {});
  std::vector<sqlkit::Cte> ctes;
  ctes.push_back(sql::cte(input_cte, sql::query_from_select(std::move(shape.select))));
  return select_from_derived(outer_projection(shape, alias, SqlDialect::DuckDb),
                             sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(body))), alias);
}

// The wrap of `select`, whose last `hidden` items are carried for the query's ORDER BY; `names`, when
// given, are the names under which the returned columns are given back. The wrap's names come from
// `allocator`; its alias is `reuse_alias` when that is given (a wrap built again keeps its alias). With
// `over_rows` set (kill wrap only), `pass` is each row's condition, which every row must pass.
std::expected<sqlkit::Select, RewriteError> build_wrap(sqlkit::Select select, sqlkit::Expr pass,
                                                       std::string_view function, SqlDialect dialect,
                                                       std::size_t hidden,
                                                       std::optional<std::vector<sqlkit::Ident>> names,
                                                       NameAllocator& allocator, std::string_view reuse_alias = {},
                                                       bool over_rows = false) {
  ensure_projection_aliases(select);
  const std::size_t returned = select.projection.size() - hidden;
  WrapShape shape;
  for (std::size_t i = returned; i < select.projection.size(); ++i)
    shape.hidden.push_back(select_item_output_ident(select.projection[i]));
  const bool star =
      std::any_of(select.projection.begin(), select.projection.begin() + static_cast<std::ptrdiff_t>(returned),
                  [dialect](const sqlkit::SelectItem& item) { return is_multi_column_item(item, dialect); });
  if (star && function == KILL_FUNCTION && dialect == SqlDialect::DuckDb && !over_rows) {
    shape.select = std::move(select);
    shape.star = true;
    return star_kill_wrap(std::move(shape), std::move(pass), allocator, reuse_alias);
  }
  auto columns = wrap_output_columns(select, wrap_what(function), dialect, allocator, returned);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (names && names->size() == columns->inner.size()) columns->names = std::move(*names);
  shape.columns = std::move(*columns);

  // DISTINCT applies to the rows the statement returns: a function may give a failing row the value of a
  // passing one. The wrapped block keeps every row, each with its own pass column, and the wrapper is DISTINCT.
  std::optional<sqlkit::Distinct> distinct;
  if (function != KILL_FUNCTION && select.distinct && !select.distinct->on_form)
    distinct = std::exchange(select.distinct, std::nullopt);
  sqlkit::Ident pass_name = wrapper_ident(allocator.unused(PASS_COLUMN));
  if (function != KILL_FUNCTION && !dialect.plans_field_reads_over_any_rows()) pass = behind_a_window(std::move(pass));
  // One item more: a full projection grows by that one and not by doubling.
  select.projection.reserve(select.projection.size() + 1);
  select.projection.emplace_back(sqlkit::ExprWithAlias{std::move(pass), pass_name});
  const std::string input_cte = allocator.unused(INPUT_CTE);
  sqlkit::Cte input = sql::cte(input_cte, sql::query_from_select(std::move(select)));

  auto alias_for = [&](std::string_view base) {
    return reuse_alias.empty() ? allocator.unused(base) : std::string(reuse_alias);
  };
  if (function == KILL_FUNCTION) {
    const std::string alias = alias_for(KILL_WRAP_ALIAS);
    sqlkit::Query wrap = kill_wrap(std::move(input), shape, pass_name, over_rows, allocator);
    return select_from_derived(outer_projection(shape, alias, dialect), std::move(wrap), alias);
  }
  sqlkit::Expr pass_column = wrapper_column(input_cte, pass_name);
  if (dialect == SqlDialect::Sqlite && shape.columns.inner.size() > 1)
    return std::unexpected(RewriteError::unsupported(
        ErrorKind::UnsupportedBackendCapability,
        fmt::format("UDF resolution '{}' hands back a row of several columns, and SQLite functions cannot return a "
                    "row",
                    function)));
  sqlkit::Query wrap = tuple_wrap(std::move(input), shape, pass_column, function, dialect, allocator);
  const std::string alias = alias_for(TUPLE_WRAP_ALIAS);
  sqlkit::Select wrapper = select_from_derived(outer_projection(shape, alias, dialect), std::move(wrap), alias);
  wrapper.distinct = std::move(distinct);
  return wrapper;
}

// What a wrap is made of, read back from the SELECT it made.
struct WrapParts {
  std::string alias;
  // The query of "t1": the wrapped block with its pass column.
  const sqlkit::Select* input = nullptr;
  std::string function;
  bool star = false;
  // Whether the pass column of "t1" is each row's condition, which a window one CTE further out reads.
  bool over_rows = false;
  // The names the wrapper gives back, when it names its columns.
  std::optional<std::vector<sqlkit::Ident>> names;
};

std::optional<WrapParts> read_wrap(const sqlkit::Select& select, const NameAllocator& names) {
  if (select.from.size() != 1 || !select.from.front().joins.empty() || select.projection.empty()) return std::nullopt;
  const auto* derived = select.from.front().relation.get_if<sqlkit::Derived>();
  if (!derived || !derived->alias) return std::nullopt;
  WrapParts parts;
  // Only the allocator's names are recognised: no name of the statement or of a policy is one of them.
  const std::string& alias = derived->alias->name.value;
  const std::optional<std::string_view> role = names.given_for(alias);
  if (role == KILL_WRAP_ALIAS || role == TUPLE_WRAP_ALIAS) parts.alias = alias;
  else return std::nullopt;
  const sqlkit::Query& inner = *derived->subquery;
  if (!inner.with || inner.with->ctes.empty() || names.given_for(inner.with->ctes.front().alias.name.value) != INPUT_CTE)
    return std::nullopt;
  parts.input = inner.with->ctes.front().query->body->get_if<sqlkit::Select>();
  if (!parts.input || parts.input->projection.empty()) return std::nullopt;

  if (role == KILL_WRAP_ALIAS) {
    parts.function = std::string(KILL_FUNCTION);
    const auto* body = inner.body->get_if<sqlkit::Select>();
    if (!body || body->projection.empty()) return std::nullopt;
    parts.star = std::holds_alternative<sqlkit::QualifiedWildcard>(body->projection.front());
    parts.over_rows =
        inner.with->ctes.size() > 1 && names.given_for(inner.with->ctes[1].alias.name.value) == OVER_ROWS_CTE;
  } else {
    if (inner.with->ctes.size() < 2) return std::nullopt;
    const auto* resolved = inner.with->ctes[1].query->body->get_if<sqlkit::Select>();
    if (!resolved || resolved->projection.empty()) return std::nullopt;
    const sqlkit::Expr* call = select_item_expr_if(resolved->projection.front());
    const auto* function = call ? call->get_if<sqlkit::Function>() : nullptr;
    if (!function) return std::nullopt;
    parts.function = sql::function_name(*function);
  }
  if (!std::holds_alternative<sqlkit::Wildcard>(select.projection.front())) {
    parts.names.emplace();
    for (const sqlkit::SelectItem& item : select.projection) parts.names->push_back(select_item_output_ident(item));
  }
  return parts;
}

}  // namespace

std::expected<WrapOutput, RewriteError> wrap_output_columns(sqlkit::Select& select, std::string_view what,
                                                            SqlDialect dialect, NameAllocator& names,
                                                            std::optional<std::size_t> count) {
  const std::size_t returned = std::min(count.value_or(select.projection.size()), select.projection.size());
  for (std::size_t i = 0; i < returned; ++i)
    if (is_multi_column_item(select.projection[i], dialect))
      // The wrapper names every column it returns: those of a wildcard would be lost.
      return refuse_statement(fmt::format("{} does not support wildcard projection items that the catalog "
                                          "cannot expand: the wrapping SELECT names each column it returns, and "
                                          "no synced catalog lists the columns of the wildcard's tables",
                                          what));
  if (returned == 0) return refuse_statement(fmt::format("{} requires a non-empty SELECT projection", what));
  // The wrapper reads each column back by its name.
  name_qualified_columns(select, dialect);

  WrapOutput columns;
  columns.inner.reserve(returned);
  bool apart = false;
  Names seen;
  seen.reserve(returned);
  for (std::size_t i = 0; i < returned; ++i) {
    sqlkit::SelectItem& item = select.projection[i];
    sqlkit::Ident name = select_item_output_ident(item);
    sqlkit::Ident inner = name;
    // A second column of this name: the wrapper could not tell it from the first. A bare keyword (a AS NOT)
    // is a name after AS, and no column reference anywhere else.
    const bool keyword = name.quote == sqlkit::QuoteStyle::None && sql::is_reserved_word(name.value);
    if (!seen.insert(ascii_lower(name.value)).second || keyword) {
      // An item that gives back a column an earlier wrap named apart (id_2 AS id) keeps that column's name: a
      // UDF's row holds the same field whether or not a limit wraps the query first.
      sqlkit::Expr expr = select_item_expr(item);
      const auto* read = expr.get_if<sqlkit::Ident>();
      if (read && names.given_for(read->value) && !seen.contains(ascii_lower(read->value))) {
        inner = *read;
        item = sqlkit::UnnamedExpr{std::move(expr)};
      } else {
        inner = alias_ident(names.unused(name.value));
        item = sqlkit::ExprWithAlias{std::move(expr), inner};
      }
      seen.insert(ascii_lower(inner.value));
      // The first item renamed: the names kept apart from here on.
      if (!apart) {
        columns.names.reserve(returned);
        columns.names.assign(columns.inner.begin(), columns.inner.end());
        apart = true;
      }
    }
    if (apart) columns.names.push_back(std::move(name));
    columns.inner.push_back(std::move(inner));
  }
  return columns;
}

LimitedOutput wrapped_limited_output(const sqlkit::Select& select, const WrapOutput& columns,
                                     const absl::flat_hash_set<std::string>* looked_up) {
  // The names of the items entered: all of them, or those that can answer a look-up of `looked_up` with
  // every item of the same name (the first of a name is the one entered).
  std::optional<absl::flat_hash_set<std::string>> entered;
  if (looked_up) {
    entered.emplace();
    for (std::size_t i = 0; i < columns.inner.size(); ++i) {
      std::string key = ascii_lower(columns.inner[i].value);
      std::optional<ColumnName> reads = column_name_of(select_item_expr(select.projection[i]));
      if (looked_up->contains(key) || (reads && looked_up->contains(reads->column))) entered->insert(std::move(key));
    }
  }
  LimitedOutput output;
  output.select = &select;
  output.names = &columns.inner;
  output.columns.reserve(entered ? entered->size() : columns.inner.size());
  for (std::size_t i = 0; i < columns.inner.size(); ++i) {
    std::string key = ascii_lower(columns.inner[i].value);
    if (entered && !entered->contains(key)) continue;
    const auto item = static_cast<std::uint32_t>(i);
    const bool added = output.columns.emplace(key, item).second;
    std::optional<ColumnName> reads = added ? output.reads(item) : std::nullopt;
    if (!reads) continue;
    auto [least, first] = output.by_reads.try_emplace(reads_key(*reads), item);
    if (!first && key < ascii_lower(output.name(least->second).value)) least->second = item;
  }
  output.only_table = limited_output_table(select);
  return output;
}

std::vector<sqlkit::SelectItem> restored_columns(std::string_view qualifier, const WrapOutput& columns,
                                                 SqlDialect dialect) {
  std::vector<sqlkit::SelectItem> items;
  items.reserve(columns.inner.size());
  // The names given back so far, as the database compares them: kept only where a name may not repeat.
  const bool unique = !dialect.repeats_output_names_of_one_relation() && columns.renamed();
  Names given;
  for (std::size_t i = 0; i < columns.inner.size(); ++i) {
    sqlkit::Expr column = qualifier.empty() ? sqlkit::Expr(columns.inner[i]) : wrapper_column(qualifier, columns.inner[i]);
    const bool repeated = unique && !given.insert(dialect.folded_name(columns.name(i))).second;
    if (repeated) given.insert(dialect.folded_name(columns.inner[i]));
    if (repeated || columns.inner[i] == columns.name(i)) items.emplace_back(sqlkit::UnnamedExpr{std::move(column)});
    else items.emplace_back(sqlkit::ExprWithAlias{std::move(column), columns.name(i)});
  }
  return items;
}

std::expected<std::optional<sqlkit::OrderBy>, RewriteError> order_by_for_wrap(
    const std::optional<sqlkit::OrderBy>& order, sqlkit::Select& select, const WrapOutput& columns,
    std::string_view qualifier, std::string_view hidden_base, NameAllocator& names, std::string_view what,
    bool star) {
  if (!order) return std::nullopt;
  sqlkit::OrderBy mapped = *order;
  // ORDER BY * orders by every column the block returns, in their order.
  if (std::ranges::any_of(mapped.exprs, [](const sqlkit::OrderByExpr& item) { return item.expr.is<sqlkit::StarExpr>(); })) {
    if (star || columns.inner.empty())
      return refuse_statement(fmt::format("{} cannot carry ORDER BY * through the wrap", what));
    std::vector<sqlkit::OrderByExpr> each;
    for (sqlkit::OrderByExpr& item : mapped.exprs) {
      if (!item.expr.is<sqlkit::StarExpr>()) {
        each.push_back(std::move(item));
        continue;
      }
      for (std::size_t i = 0; i < columns.inner.size(); ++i) {
        sqlkit::OrderByExpr column = item;
        column.expr = sqlkit::NumberLit{std::to_string(i + 1)};
        each.push_back(std::move(column));
      }
    }
    mapped.exprs = std::move(each);
  }
  const bool distinct = select.distinct && !select.distinct->on_form;
  std::vector<sqlkit::SelectItem> hidden;
  std::optional<LimitedOutput> output;
  for (sqlkit::OrderByExpr& item : mapped.exprs) {
    if (star) {
      // The wrapper returns the block's columns in their order.
      if (output_position(item.expr)) continue;
    } else if (auto found = ordered_output(item.expr, select, columns, output)) {
      item.expr = wrapper_column(qualifier, columns.inner[*found]);
      continue;
    }
    if (distinct)
      return refuse_statement(fmt::format("{} cannot order a SELECT DISTINCT by a column it does not return", what));
    std::string alias = names.unused(fmt::format("{}_{}", hidden_base, hidden.size() + 1));
    hidden.emplace_back(sqlkit::ExprWithAlias{std::move(item.expr), wrapper_ident(alias)});
    item.expr = wrapper_column(qualifier, wrapper_ident(alias));
  }
  for (sqlkit::SelectItem& item : hidden) select.projection.push_back(std::move(item));
  return mapped;
}

std::expected<sqlkit::Select, RewriteError> wrap_select_with_tuple_resolution(sqlkit::Select select, sqlkit::Expr pass,
                                                                              std::string_view function,
                                                                              NameAllocator& names,
                                                                              SqlDialect dialect, std::size_t carried) {
  // The pass condition reads the block's tables, which a wrap returns only some columns of.
  if (read_wrap(select, names))
    return refuse_statement(fmt::format(
        "{} of a SELECT that another KILL or UDF resolution wraps is not supported yet", wrap_what(function)));
  return build_wrap(std::move(select), std::move(pass), function, dialect, carried, std::nullopt, names);
}

void compute_wrapped_rows_where_read(sqlkit::Select& wrap, SqlDialect dialect) {
  if (!dialect.inlines_ctes_on_request() || wrap.from.size() != 1) return;
  auto* derived = wrap.from.front().relation.get_if<sqlkit::Derived>();
  if (!derived || !derived->subquery->with || derived->subquery->with->ctes.empty()) return;
  derived->subquery->with->ctes.front().materialized = false;
}

std::expected<sqlkit::Select, RewriteError> wrap_select_with_kill_over_rows(sqlkit::Select select, sqlkit::Expr pass,
                                                                            NameAllocator& names, SqlDialect dialect) {
  if (read_wrap(select, names))
    return refuse_statement(fmt::format("{} of a SELECT that another KILL or UDF resolution wraps is not supported yet",
                                        wrap_what(KILL_FUNCTION)));
  return build_wrap(std::move(select), std::move(pass), KILL_FUNCTION, dialect, 0, std::nullopt, names, {},
                    /*over_rows=*/true);
}

std::optional<WrappedBlock> wrapped_block(sqlkit::Select& select, const NameAllocator& names) {
  std::optional<WrapParts> parts = read_wrap(select, names);
  if (!parts || parts->star) return std::nullopt;
  sqlkit::Query& inner = *select.from.front().relation.get_if<sqlkit::Derived>()->subquery;
  auto* block = inner.with->ctes.front().query->body->get_if<sqlkit::Select>();
  // The wrapper returns each returned column by name, or all but the pass column (the last) as `*`.
  const bool star = std::holds_alternative<sqlkit::Wildcard>(select.projection.front());
  return WrappedBlock{block, star ? block->projection.size() - 1 : select.projection.size()};
}

bool is_row_resolution_wrap(const sqlkit::Query& query, const NameAllocator& names) {
  const auto* select = query.body->get_if<sqlkit::Select>();
  return select && read_wrap(*select, names);
}

std::expected<void, RewriteError> remap_query_order_by_after_kill_wrap(sqlkit::Query& query, NameAllocator& names,
                                                                       SqlDialect dialect) {
  if (!query.order_by || query.order_by->exprs.empty()) return {};
  auto* select = query.body->get_if<sqlkit::Select>();
  std::optional<WrapParts> parts = select ? read_wrap(*select, names) : std::nullopt;
  if (!parts) return {};

  // The wrapped block without its pass column.
  sqlkit::Select block = *parts->input;
  sqlkit::Expr pass;
  if (parts->star) {
    pass = select_item_expr(block.projection.front());
    block.projection.erase(block.projection.begin());
    shift_positions(block, -1);
  } else {
    pass = select_item_expr(block.projection.back());
    block.projection.pop_back();
  }
  const std::size_t returned = block.projection.size();
  // A tuple wrap returns the rows of a SELECT DISTINCT through its own DISTINCT.
  if (select->distinct && !select->distinct->on_form) block.distinct = select->distinct;
  WrapOutput columns;
  if (!parts->star) {
    auto named = wrap_output_columns(block, wrap_what(parts->function), dialect, names);
    if (!named) return std::unexpected(std::move(named.error()));
    columns = std::move(*named);
    if (parts->names && parts->names->size() == columns.inner.size()) columns.names = *parts->names;
  }
  auto order = order_by_for_wrap(query.order_by, block, columns, parts->alias, ORDER_COLUMN, names,
                                 wrap_what(parts->function), parts->star);
  if (!order) return std::unexpected(std::move(order.error()));
  const std::size_t hidden = block.projection.size() - returned;
  const bool distinct_on = parts->input->distinct && parts->input->distinct->on_form;
  if (hidden > 0) {
    auto rebuilt =
        build_wrap(std::move(block), std::move(pass), parts->function, dialect, hidden, parts->names, names, parts->alias,
                   parts->over_rows);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    *select = std::move(*rebuilt);
  }
  // DISTINCT ON keeps the first row of each set in the query's order: the wrapped block picks in that order.
  if (distinct_on)
    if (auto* derived = select->from.front().relation.get_if<sqlkit::Derived>())
      derived->subquery->with->ctes.front().query->order_by = query.order_by;
  query.order_by = std::move(*order);
  return {};
}

}  // namespace lumaret::rewriter
