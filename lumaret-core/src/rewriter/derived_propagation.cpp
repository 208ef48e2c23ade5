#include "rewriter/derived_propagation.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sqlkit/printer.hpp>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/names.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/projection_helpers.hpp"
#include "rewriter/scan_aggregates.hpp"
#include "rewriter/stack_room.hpp"
#include "rewriter/typed_nulls.hpp"
#include "sql/builders.hpp"
#include "sql/dialect_lowering.hpp"
#include "sql/expr.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "statement_tables.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using Done = std::expected<void, RewriteError>;

// How a hidden column carries one aggregate of a group check.
enum class Carried : std::uint8_t {
  Rows,    // per row, the aggregate's argument: the consumer applies the aggregate to the column
  Groups,  // per group, the aggregate's value: the consumer merges the values
};

// A column that a query hands up: its name in the query's output and its position there (none after a
// wildcard, whose width is not known here).
struct CarriedColumn {
  sqlkit::Ident name;
  std::optional<std::size_t> position;
};

// The rows of one read of the policy's tables, as a query hands them up: per aggregate of the policy's
// group check, a column.
struct CarriedRead {
  std::vector<CarriedColumn> columns;
  std::vector<Carried> kinds;
  // Per column, NULL of its type as the database types the value (`typed_null_of`), in the policy's
  // spelling: what an operand of a UNION ALL that reads none of the tables returns there. None where the
  // catalog does not give the types the value is made of.
  std::vector<std::optional<sqlkit::Expr>> nulls;
};

// What a query hands up for one policy: one entry per read of its tables (a table read twice is checked
// under both of its names, as in a self-join).
using Carry = std::vector<CarriedRead>;

// A policy whose group check is carried: the check in the policy's own names (no column outside an
// aggregate) and its distinct aggregate calls, in the order found.
struct PolicyCarry {
  std::size_t id = 0;
  const CompiledPolicy* compiled = nullptr;
  sqlkit::Expr group_check;
  std::vector<sqlkit::Function> aggregates;
  std::vector<std::string> keys;
  // Per aggregate, whether the values of groups merge into it (`merged_aggregate`).
  std::vector<bool> mergeable;

  bool all_mergeable() const { return std::ranges::all_of(mergeable, [](bool m) { return m; }); }
};

// a IS NOT DISTINCT FROM b (the printer parenthesises it where the dialect reads an operator after it into
// its right operand).
sqlkit::Expr not_distinct(sqlkit::Expr a, sqlkit::Expr b) {
  return sqlkit::IsDistinctFrom{std::move(a), std::move(b), true};
}

// A key of a row as ClickHouse's IN compares it with NULL equal to NULL: whether it is NULL, and its value or,
// for NULL, its type's default (assumeNotNull alone may give any value there).
void push_null_free_key(std::vector<sqlkit::Expr>& out, sqlkit::Expr key) {
  out.push_back(sql::function_call("isNull", {key}));
  sqlkit::Expr fallback = sql::function_call("defaultValueOfArgumentType", {sql::function_call("assumeNotNull", {key})});
  out.push_back(sql::function_call("ifNull", {std::move(key), std::move(fallback)}));
}

// Whether a row of `rows` (a derived table under `alias`) has the row's keys, NULL equal to NULL; each key
// pairs a column of `alias` with the row's value:
//
//   [NOT] EXISTS (SELECT 1 FROM (rows) AS alias WHERE alias.c IS NOT DISTINCT FROM k AND ...)
//
// ClickHouse reads a NULL of the outer row as its type's default inside a correlated subquery (k IS NULL is
// false there), so for it the keys are compared NULL-free by an IN, which reads no outer row:
//
//   (isNull(k), ifNull(k, defaultValueOfArgumentType(assumeNotNull(k))), ...) [NOT] IN
//     (SELECT isNull(alias.c), ifNull(alias.c, ...), ... FROM (rows) AS alias)
sqlkit::Expr has_row_with_keys(sqlkit::TableFactor rows, std::vector<std::pair<sqlkit::Expr, sqlkit::Expr>> keys,
                               bool negated, SqlDialect dialect) {
  sqlkit::Select test;
  test.from.push_back(sqlkit::TableWithJoins{std::move(rows), {}});
  if (dialect == SqlDialect::ClickHouse) {
    std::vector<sqlkit::Expr> tested;
    std::vector<sqlkit::Expr> own;
    for (auto& [column, value] : keys) {
      push_null_free_key(tested, std::move(column));
      push_null_free_key(own, std::move(value));
    }
    for (sqlkit::Expr& item : tested) test.projection.emplace_back(sqlkit::UnnamedExpr{std::move(item)});
    return sqlkit::InSubquery{sqlkit::Expr(sqlkit::Tuple{std::move(own)}), sql::query_from_select(std::move(test)),
                              negated};
  }
  test.projection.emplace_back(sqlkit::UnnamedExpr{sql::int_literal(1)});
  std::vector<sqlkit::Expr> equal;
  for (auto& [column, value] : keys) equal.push_back(not_distinct(std::move(column), std::move(value)));
  test.selection = sql::and_exprs(std::move(equal));
  return sqlkit::Exists{sql::query_from_select(std::move(test)), negated};
}

// The query of the rows that a test of `has_row_with_keys` reads.
const sqlkit::Query& rows_tested_by(const sqlkit::Expr& test) {
  const sqlkit::Query& query = test.is<sqlkit::Exists>() ? *test.get_if<sqlkit::Exists>()->subquery
                                                         : *test.get_if<sqlkit::InSubquery>()->subquery;
  return *std::get<sqlkit::Derived>(query.body->get_if<sqlkit::Select>()->from.front().relation).subquery;
}

bool is_aggregate(const sqlkit::Function& call, const AggregateRegistry& registry) {
  return !sql::is_window_call(call) && registry.is_aggregate_call(call);
}

// Each aggregate call of `expr` (not those inside another's arguments) goes through `visit`, which may
// replace it.
template <class Visit>
void each_aggregate_call(sqlkit::Expr& expr, const AggregateRegistry& registry, Visit visit) {
  walk_exprs_pruned(expr, [&](sqlkit::Expr& e) {
    const auto* call = e.get_if<sqlkit::Function>();
    if (!call || !is_aggregate(*call, registry)) return true;
    visit(e);
    return false;
  });
}

bool uses_distinct(const sqlkit::Function& call) {
  return call.args && call.args->duplicate == sqlkit::DuplicateTreatment::Distinct;
}

// The aggregate itself over one column, DISTINCT and its constant arguments kept (the fraction of a
// quantile): count(*) counts the column's non-null values.
sqlkit::Expr aggregate_over(const sqlkit::Function& call, sqlkit::Expr value) {
  sqlkit::Function over = call;
  sqlkit::FunctionArgList args;
  if (call.args) args.duplicate = call.args->duplicate;
  args.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, std::move(value)});
  if (call.args && call.args->args.size() > 1)
    args.args.insert(args.args.end(), call.args->args.begin() + 1, call.args->args.end());
  over.args = std::move(args);
  return over;
}

// A number, a string or a list of them: the same value on every row.
bool is_constant_argument(const sqlkit::FunctionArg& arg) {
  const auto* value = std::get_if<sqlkit::Expr>(&arg.value);
  if (arg.name || !value) return false;
  if (const auto* list = value->get_if<sqlkit::Array>())
    return std::ranges::all_of(list->elems, [](const sqlkit::Expr& e) {
      return e.is<sqlkit::NumberLit>() || e.is<sqlkit::StringLit>();
    });
  return value->is<sqlkit::NumberLit>() || value->is<sqlkit::StringLit>();
}

// What a consumer reads for one carried aggregate.
std::optional<sqlkit::Expr> combined(Carried kind, const sqlkit::Function& call, sqlkit::Expr column,
                                     const AggregateRegistry& registry) {
  if (kind == Carried::Rows) return aggregate_over(call, std::move(column));
  return merged_aggregate(call, std::move(column), registry);
}

// Per row, what the aggregate reads: its first argument when the others are constants (a quantile's
// fraction), or 1 for count(*). None for a call that reads more than one value per row or filters its rows.
std::optional<sqlkit::Expr> row_argument(const sqlkit::Function& call) {
  if (call.filter || call.over || call.parameters || !call.within_group.empty()) return std::nullopt;
  if (call.args && !call.args->order_by.empty()) return std::nullopt;
  const bool no_value = !call.args || call.args->args.empty() ||
                        (call.args->args.size() == 1 && !std::holds_alternative<sqlkit::Expr>(call.args->args[0].value));
  if (no_value) {
    if (!is_plain_name(call, "count") || uses_distinct(call)) return std::nullopt;
    return sql::int_literal(1);
  }
  if (call.args->args[0].name || !std::all_of(call.args->args.begin() + 1, call.args->args.end(), is_constant_argument))
    return std::nullopt;
  const auto* value = std::get_if<sqlkit::Expr>(&call.args->args[0].value);
  if (!value) return std::nullopt;
  return *value;
}

std::string item_key(const sqlkit::SelectItem& item) {
  const sqlkit::Ident* name = select_item_name_ident(item);
  return name ? ascii_lower(name->value) : std::string();
}

// `*`, or `alias.*` for the derived table read under `alias`.
bool covers_factor(const sqlkit::SelectItem& item, const std::optional<sqlkit::TableAlias>& alias) {
  if (std::holds_alternative<sqlkit::Wildcard>(item)) return true;
  const auto* qualified = std::get_if<sqlkit::QualifiedWildcard>(&item);
  return qualified && alias && qualified->qualifier.parts.size() == 1 &&
         ascii_iequals(qualified->qualifier.parts.front().value, alias->name.value);
}

// Each table factor of a SELECT's FROM clause, nested joins included, in FROM order. `Factor` is
// `sqlkit::TableFactor`, const or not.
template <class Factor, class Visit>
void each_factor(Factor& factor, Visit& visit) {
  if (auto* nested = factor.template get_if<sqlkit::NestedJoin>()) {
    each_factor(nested->table->relation, visit);
    for (auto& join : nested->table->joins) each_factor(join.relation, visit);
    return;
  }
  visit(factor);
}

template <class Select, class Visit>
void each_from_factor(Select& select, Visit visit) {
  for (auto& item : select.from) {
    each_factor(item.relation, visit);
    for (auto& join : item.joins) each_factor(join.relation, visit);
  }
}

CteScope scope_of(const sqlkit::With& with) {
  CteScope scope;
  scope.recursive = with.recursive;
  std::vector<CteScope::Entry> entries;
  absl::flat_hash_map<std::string, std::size_t> first_of;
  for (const sqlkit::Cte& cte : with.ctes) {
    entries.push_back({std::string(statement_table_key(sqlkit::ObjectName{{cte.alias.name}}).as_str()), cte});
    first_of.try_emplace(entries.back().key, entries.size() - 1);
  }
  scope.entries = std::make_shared<const std::vector<CteScope::Entry>>(std::move(entries));
  scope.first_of = std::make_shared<const absl::flat_hash_map<std::string, std::size_t>>(std::move(first_of));
  return scope;
}

// The items of a SELECT by name: how many items have each name (ASCII lower-cased; "" for an item without
// one), and whether an item returns several columns (a `*`, an unnest).
// Once an item is looked up by its text, also the position of the first named item of each expression text,
// while no item returns several columns (items are only appended then).
struct ItemNames {
  absl::flat_hash_map<std::string, std::size_t> counts;
  bool multi = false;
  std::size_t items = 0;
  std::optional<absl::flat_hash_map<std::string, std::size_t>> first_of_text;

  void add(const sqlkit::SelectItem& item, SqlDialect dialect) {
    ++counts[item_key(item)];
    multi = multi || is_multi_column_item(item, dialect);
    if (first_of_text) note_text(item, items);
    ++items;
  }

  const absl::flat_hash_map<std::string, std::size_t>& texts(const std::vector<sqlkit::SelectItem>& projection) {
    if (!first_of_text) {
      first_of_text.emplace();
      for (std::size_t i = 0; i < projection.size(); ++i) note_text(projection[i], i);
    }
    return *first_of_text;
  }

 private:
  void note_text(const sqlkit::SelectItem& item, std::size_t at) {
    const sqlkit::Expr* expr = select_item_expr_if(item);
    if (expr && select_item_name_ident(item)) first_of_text->try_emplace(sql::render_expr(*expr), at);
  }
};

class Carrier {
 public:
  Carrier(const PolicyStore& store, const AggregateRegistry& registry, const RewriteContext& context,
          DerivedPolicyPrep& prep)
      : store_(store), registry_(registry), context_(context), prep_(prep) {
    for (const auto& scope : context.cte_scopes) scopes_.push_back(scope.get());
  }

  // The checks of `consumer`, a SELECT that aggregates, over the rows its derived tables and CTEs carry.
  Done plan_consumer(sqlkit::Select& consumer, std::vector<CarriedCheck>& checks) {
    // A name the query itself gives in the engine's own namespace could stand in for a hidden column that
    // follows a `*` (a SELECT returns the first of two columns of one name).
    bool carriers = false;
    each_from_factor(consumer, [&](const sqlkit::TableFactor& factor) {
      const auto* derived = factor.get_if<sqlkit::Derived>();
      carriers = carriers || (derived && carries_rows(*derived)) ||
                 (cte_name_of(factor) && find_cte(*cte_name_of(factor)).first);
    });
    if (!carriers) return {};
    bool engine_names = false;
    for (const sqlkit::TableWithJoins& item : consumer.from)
      engine_names = engine_names || names_engine_identifier(sqlkit::identifiers(item));
    // The checks made apart name their derived tables and columns in the engine's namespace.
    split_names_free_ = !names_engine_identifier(sqlkit::identifiers(consumer));
    grouped_above_ = select_is_aggregation(consumer, registry_);
    Done done;
    each_from_factor(consumer, [&](sqlkit::TableFactor& factor) {
      if (done) done = plan_factor(consumer, factor, checks);
    });
    if (done && engine_names && appended_after_unknown_names_ && !checks.empty()) return refuse_engine_names();
    if (done && !split_checks_.empty()) {
      if (consumer.having) split_checks_.insert(split_checks_.begin(), std::move(*consumer.having));
      consumer.having = sql::and_exprs(std::move(split_checks_));
    }
    return done;
  }

 private:
  Done plan_factor(const sqlkit::Select& consumer, sqlkit::TableFactor& factor, std::vector<CarriedCheck>& checks) {
    // A relation that a SEMI or ANTI join only tests hands no rows up: its own SELECT checks them.
    if (auto path = factor_path(consumer, factor); path && tested_only(consumer, *path)) return {};
    auto tables = factor_tables(factor);
    if (!tables || tables->empty()) return {};
    for (std::size_t id : store_.candidate_scope_lookup(*tables, std::nullopt, false).iter()) {
      const CompiledPolicy* compiled = store_.live_policy(id);
      if (!compiled ||
          !std::ranges::all_of(compiled->source_keys, [&](const TableKey& k) { return tables->contains(k); }))
        continue;
      auto carried = policy_carry(id);
      if (!carried) return std::unexpected(std::move(carried.error()));
      const PolicyCarry* policy = *carried;
      if (!policy) continue;
      if (auto inlined = inline_cte(factor); !inlined) return inlined;
      auto* derived = factor.get_if<sqlkit::Derived>();
      if (!derived) continue;
      if (std::ranges::any_of(consumer.projection, [&](const auto& item) { return covers_factor(item, derived->alias); }))
        return refuse(*policy, "a SELECT whose * would return the columns that carry them");
      if (auto split = split_check(consumer, factor, *policy, *tables)) {
        split_checks_.push_back(std::move(*split));
        prep_.policy_ids.insert(id);
        continue;
      }
      auto carry = carry_query(*derived->subquery, *policy, false, true);
      if (!carry) return std::unexpected(std::move(carry.error()));
      if (!*carry) continue;
      if (auto listed = list_carried_columns(*policy, *derived, **carry); !listed) return listed;
      for (const CarriedRead& read : **carry) {
        auto check = check_over(*policy, read, derived->alias);
        if (!check) return std::unexpected(std::move(check.error()));
        checks.push_back({id, std::move(*check)});
      }
      prep_.policy_ids.insert(id);
    }
    return {};
  }

  bool carries_rows(const sqlkit::Derived& derived) const {
    return !context_.engine_derived_tables.contains(derived.subquery.get()) &&
           !context_.uncarried_derived_tables.contains(derived.subquery.get());
  }

  // A derived table whose SELECT groups the policy's table itself, under a policy whose aggregate cannot
  // be merged from the values of those groups (a median): the consumer's check reads the rows of each of
  // its groups apart. An EXISTS in its HAVING finds its group among the groups of a copy of it, in which
  // the derived table also returns its group keys and is joined with the rows it groups:
  //
  //   SELECT k, count(*) FROM (SELECT g, count(*) AS k FROM t GROUP BY g) AS d GROUP BY k
  //   ... HAVING EXISTS (SELECT 1 FROM (SELECT k AS __lumaret_key_1
  //         FROM (SELECT g, count(*) AS k, 1 AS __lumaret_group_0, g AS __lumaret_group_1 FROM t GROUP BY g) AS d
  //         LEFT JOIN (SELECT 1 AS __lumaret_group_0, g AS __lumaret_group_1 FROM t) AS __lumaret_raw
  //           ON d.__lumaret_group_0 = __lumaret_raw.__lumaret_group_0
  //           AND d.__lumaret_group_1 IS NOT DISTINCT FROM __lumaret_raw.__lumaret_group_1
  //         GROUP BY k) AS __lumaret_split
  //       WHERE __lumaret_split.__lumaret_key_1 IS NOT DISTINCT FROM k)
  //
  // __lumaret_group_0 is 1 on every row of d and of __lumaret_raw, and NULL where an outer join of the
  // consumer null-extends d, which then joins no rows. It is compared across the two sides rather than
  // tested on d alone: a condition on one side of the join keeps DuckDB from hashing it, and the nested
  // loop it falls back to costs far more than the rest of the query.
  //
  // The copy is rewritten as any SELECT: __lumaret_raw hands up the rows of each of d's groups, and the copy
  // checks the policy over them; the copy's d hands nothing up, and its other tables are checked in the
  // consumer itself. d checks only its rows, in the consumer and in the copy: a group of d that a check
  // there removed would leave the consumer's group judged on part of its rows. None where the shape does
  // not fit: the carry refuses it then.
  std::optional<sqlkit::Expr> split_check(const sqlkit::Select& consumer, const sqlkit::TableFactor& factor,
                                          const PolicyCarry& policy, const TableKeySet& tables) {
    if (!split_names_free_ || policy.compiled->source_keys.size() != 1) return std::nullopt;
    const TableKey& source = policy.compiled->source_keys.front();
    if (policy.all_mergeable() || !std::ranges::all_of(policy.aggregates, [](const sqlkit::Function& call) {
          return row_argument(call).has_value();
        }))
      return std::nullopt;
    // The copy checks every policy that the rows carry: each must remove the groups that fail it.
    for (std::size_t id : store_.candidate_scope_lookup(tables, std::nullopt, false).iter())
      if (const CompiledPolicy* compiled = store_.live_policy(id);
          !compiled || compiled->policy.on_fail.kind() != Resolution::Kind::Remove)
        return std::nullopt;

    // The consumer: groups by columns (or not at all), and reads no derived table of the engine's.
    if (!select_is_aggregation(consumer, registry_) || consumer.group_by.all || !consumer.group_by.modifiers.empty())
      return std::nullopt;
    for (const sqlkit::Expr& key : consumer.group_by.exprs) {
      if (key.is<sqlkit::CompoundIdentifier>()) continue;
      const auto* name = key.get_if<sqlkit::Ident>();
      // A bare name that is the output name of another item could name that item.
      if (!name || std::ranges::any_of(consumer.projection, [&](const sqlkit::SelectItem& item) {
            const sqlkit::Expr* expr = select_item_expr_if(item);
            return item_key(item) == ascii_lower(name->value) && (!expr || *expr != key);
          }))
        return std::nullopt;
    }
    bool engine_tables = false;
    each_from_factor(consumer, [&](const sqlkit::TableFactor& f) {
      const auto* derived = f.get_if<sqlkit::Derived>();
      engine_tables = engine_tables || (derived && context_.engine_derived_tables.contains(derived->subquery.get()));
    });
    if (engine_tables) return std::nullopt;
    std::optional<std::pair<std::size_t, std::optional<std::size_t>>> at;
    for (std::size_t i = 0; i < consumer.from.size(); ++i) {
      if (&consumer.from[i].relation == &factor) at = {i, std::nullopt};
      for (std::size_t j = 0; j < consumer.from[i].joins.size(); ++j)
        if (&consumer.from[i].joins[j].relation == &factor) at = {i, j};
    }
    if (!at) return std::nullopt;

    // The derived table: one SELECT that groups the policy's table, read there by name once, by keys it
    // returns.
    const auto& derived = std::get<sqlkit::Derived>(factor);
    const sqlkit::Query& query = *derived.subquery;
    const auto* grouped = query.body->get_if<sqlkit::Select>();
    if (derived.lateral || query.with || query.limit || query.offset || query.fetch || !grouped ||
        names_engine_identifier(sqlkit::identifiers(query)) || !select_is_aggregation(*grouped, registry_) ||
        grouped->distinct || grouped->qualify || select_has_window_calls(*grouped) || has_multi_column_item(*grouped) ||
        !grouping_set_keys(*grouped).empty())
      return std::nullopt;
    auto specs = group_by_join_specs(*grouped);
    if (!specs) return std::nullopt;
    std::vector<TableOccurrence> reads = select_table_occurrences(*grouped);
    if (std::ranges::count_if(reads, [&](const TableOccurrence& o) { return o.key == source; }) != 1 ||
        std::ranges::any_of(reads, [&](const TableOccurrence& o) {
          return o.key == source && (cte_of(o.key) || tested_only(*grouped, o.path));
        }))
      return std::nullopt;
    // Its other FROM items read the policy's table nowhere.
    bool elsewhere = false;
    each_from_factor(*grouped, [&](const sqlkit::TableFactor& f) {
      if (!f.is<sqlkit::Table>()) {
        auto inner = factor_tables(f);
        elsewhere = elsewhere || !inner || inner->contains(source);
      } else if (auto name = cte_name_of(f)) {
        elsewhere = elsewhere || find_cte(*name).first;
      }
    });
    if (elsewhere || !derived.alias) return std::nullopt;

    auto group_column = [](std::size_t i) { return alias_ident(fmt::format("__lumaret_group_{}", i)); };
    const sqlkit::Ident raw_alias = alias_ident(context_.names->unused("__lumaret_raw"));
    const sqlkit::Ident split_alias = alias_ident(context_.names->unused("__lumaret_split"));
    const sqlkit::Ident& alias = derived.alias->name;

    // The derived table returning its group keys, and the rows it groups.
    sqlkit::Query keyed = query;
    auto& keyed_select = *keyed.body->get_if<sqlkit::Select>();
    keyed_select.projection.emplace_back(sqlkit::ExprWithAlias{sql::int_literal(1), group_column(0)});
    sqlkit::Select rows;
    rows.from = grouped->from;
    rows.selection = grouped->selection;
    rows.projection.emplace_back(sqlkit::ExprWithAlias{sql::int_literal(1), group_column(0)});
    std::vector<sqlkit::Expr> same_group{sql::binary_comparison(sqlkit::Expr(sqlkit::CompoundIdentifier{{alias, group_column(0)}}),
                                                                sqlkit::BinaryOperator::Eq,
                                                                sqlkit::Expr(sqlkit::CompoundIdentifier{{raw_alias, group_column(0)}}))};
    for (std::size_t i = 0; i < specs->size(); ++i) {
      keyed_select.projection.emplace_back(sqlkit::ExprWithAlias{(*specs)[i].expr, group_column(i + 1)});
      rows.projection.emplace_back(sqlkit::ExprWithAlias{(*specs)[i].expr, group_column(i + 1)});
      same_group.push_back(not_distinct(sqlkit::Expr(sqlkit::CompoundIdentifier{{alias, group_column(i + 1)}}),
                                        sqlkit::Expr(sqlkit::CompoundIdentifier{{raw_alias, group_column(i + 1)}})));
    }

    // The copy of the consumer, grouped as it groups.
    sqlkit::Select copy;
    auto key_column = [](std::size_t i) { return alias_ident(fmt::format("__lumaret_key_{}", i)); };
    for (std::size_t i = 0; i < consumer.group_by.exprs.size(); ++i)
      copy.projection.emplace_back(sqlkit::ExprWithAlias{consumer.group_by.exprs[i], key_column(i + 1)});
    if (copy.projection.empty())
      copy.projection.emplace_back(sqlkit::ExprWithAlias{sql::function_call("max", {sql::int_literal(1)}), key_column(0)});
    copy.from = consumer.from;
    copy.selection = consumer.selection;
    copy.group_by = consumer.group_by;
    sqlkit::TableWithJoins& item = copy.from[at->first];
    sqlkit::TableFactor& copied = at->second ? item.joins[*at->second].relation : item.relation;
    std::optional<sqlkit::TableAlias> keyed_alias = derived.alias;
    if (keyed_alias && !keyed_alias->columns.empty() && !list_every_column(*keyed_alias, *keyed.body)) return std::nullopt;
    copied = sqlkit::Derived{false, std::move(keyed), std::move(keyed_alias)};
    const sqlkit::Select* keyed_at = std::get<sqlkit::Derived>(copied).subquery->body->get_if<sqlkit::Select>();
    sqlkit::Join raw_join;
    raw_join.relation = sqlkit::Derived{false, sql::query_from_select(std::move(rows)), sqlkit::TableAlias{raw_alias, {}}};
    raw_join.kind = sqlkit::JoinKind::Left;
    raw_join.constraint = sqlkit::JoinOn{*sql::and_exprs(std::move(same_group))};
    item.joins.push_back(std::move(raw_join));
    // Only the rows of the groups hand anything up to the copy; its own tables are the consumer's to check.
    each_from_factor(copy, [&](const sqlkit::TableFactor& f) {
      const auto* d = f.get_if<sqlkit::Derived>();
      if (d && !(d->alias && d->alias->name == raw_alias)) prep_.uncarried.insert(d->subquery.get());
    });

    // EXISTS (SELECT 1 FROM (copy) AS __lumaret_split WHERE its keys are the consumer's group's)
    std::vector<std::pair<sqlkit::Expr, sqlkit::Expr>> same_keys;
    for (std::size_t i = 0; i < consumer.group_by.exprs.size(); ++i)
      same_keys.emplace_back(sqlkit::Expr(sqlkit::CompoundIdentifier{{split_alias, key_column(i + 1)}}),
                             consumer.group_by.exprs[i]);
    sqlkit::Query copy_query = sql::query_from_select(std::move(copy));
    const sqlkit::Select* copy_select = copy_query.body->get_if<sqlkit::Select>();
    sqlkit::Expr test = has_row_with_keys(sqlkit::Derived{false, std::move(copy_query), sqlkit::TableAlias{split_alias, {}}},
                                          std::move(same_keys), false, context_.dialect);
    for (std::size_t id : store_.candidate_scope_lookup(TableScope::from_select(*copy_select).direct_tables, std::nullopt,
                                                        false).iter())
      prep_.left_to_outer[copy_select].insert(id);
    // The consumer's groups, and the copy's, are checked over every row of the derived table's groups: the
    // derived table checks its rows alone, in the consumer and in the copy.
    prep_.left_to_outer[grouped].insert(policy.id);
    for (std::size_t id : store_.candidate_scope_lookup(tables, std::nullopt, false).iter())
      prep_.left_to_outer[keyed_at].insert(id);
    return test;
  }

  // The policy's group check over the columns a derived table hands up under `alias`.
  std::expected<sqlkit::Expr, RewriteError> check_over(const PolicyCarry& policy, const CarriedRead& carry,
                                                       const std::optional<sqlkit::TableAlias>& alias) {
    std::vector<sqlkit::Expr> values;
    for (std::size_t i = 0; i < carry.columns.size(); ++i) {
      auto column = visible_column(policy, carry.columns[i], alias);
      if (!column) return std::unexpected(std::move(column.error()));
      auto value = combined(carry.kinds[i], policy.aggregates[i], std::move(*column), registry_);
      if (!value) return refuse(policy, fmt::format("groups whose {} cannot be merged", policy.keys[i]));
      values.push_back(std::move(*value));
    }
    sqlkit::Expr check = policy.group_check;
    each_aggregate_call(check, registry_, [&](sqlkit::Expr& call) {
      auto at = std::ranges::find(policy.aggregates, std::get<sqlkit::Function>(call));
      if (at != policy.aggregates.end()) call = values[static_cast<std::size_t>(at - policy.aggregates.begin())];
    });
    return lowered(std::move(check));
  }

  // A policy expression in the statement's dialect.
  std::expected<sqlkit::Expr, RewriteError> lowered(sqlkit::Expr expr) const {
    return sql::lower_policy_expr(std::move(expr), context_.dialect, registry_);
  }

  // alias.column as the reader of a derived table names a column its query hands up: a column alias list
  // renames the columns by position. Without an alias the column's own name, which no other column has.
  std::expected<sqlkit::Expr, RewriteError> visible_column(const PolicyCarry& policy, const CarriedColumn& column,
                                                           const std::optional<sqlkit::TableAlias>& alias) {
    if (!alias) return sqlkit::Expr(column.name);
    sqlkit::Ident name = column.name;
    if (!alias->columns.empty()) {
      if (!column.position) return refuse(policy, "a derived table that renames the columns of a * item");
      if (*column.position < alias->columns.size()) name = alias->columns[*column.position];
    }
    return sqlkit::Expr(sqlkit::CompoundIdentifier{{alias->name, std::move(name)}});
  }

  // A derived table's column alias list names every column its query hands up once a column is carried
  // beyond the list's end: ClickHouse and DataFusion refuse a list shorter than the columns. The columns past
  // the list are listed by their own names, the hidden ones among them.
  Done list_carried_columns(const PolicyCarry& policy, sqlkit::Derived& derived, const Carry& carry) {
    if (!derived.alias || derived.alias->columns.empty()) return {};
    const std::size_t listed = derived.alias->columns.size();
    const bool beyond = std::ranges::any_of(carry, [&](const CarriedRead& read) {
      return std::ranges::any_of(read.columns, [&](const CarriedColumn& c) { return !c.position || *c.position >= listed; });
    });
    if (beyond && !list_every_column(*derived.alias, *derived.subquery->body))
      return refuse(policy, "a derived table whose column alias list cannot name each of its columns");
    return {};
  }

  // Extends a non-empty column alias list of a derived table of `body` with the names of the columns past its
  // end. False where one of them has no name, or one listed already, or the columns are not known here.
  bool list_every_column(sqlkit::TableAlias& alias, const sqlkit::SetExpr& body) {
    const sqlkit::SetExpr* first = &body;
    while (true) {
      if (const auto* nested = first->get_if<sqlkit::NestedQuery>()) first = nested->query->body.get();
      else if (const auto* operation = first->get_if<sqlkit::SetOperation>()) first = operation->left.get();
      else break;
    }
    const auto* select = first->get_if<sqlkit::Select>();
    if (!select || has_multi_column_item(*select)) return false;
    absl::flat_hash_set<std::string> names;
    for (const sqlkit::Ident& name : alias.columns) names.insert(ascii_lower(name.value));
    for (std::size_t i = alias.columns.size(); i < select->projection.size(); ++i) {
      const sqlkit::Ident* name = select_item_name_ident(select->projection[i]);
      if (!name || !names.insert(ascii_lower(name->value)).second) return false;
      alias.columns.push_back(*name);
    }
    return true;
  }

  // The name of a column as `visible_column` reads it.
  static const sqlkit::Ident& column_name(const sqlkit::Expr& column) {
    if (const auto* compound = column.get_if<sqlkit::CompoundIdentifier>()) return compound->parts.back();
    return std::get<sqlkit::Ident>(column);
  }

  // What `query` hands up for the policy; none when its rows do not carry the policy's tables. `reads`: the
  // caller found the policy's tables among those whose rows reach the query's (`factor_tables`).
  std::expected<std::optional<Carry>, RewriteError> carry_query(sqlkit::Query& query, const PolicyCarry& policy,
                                                                bool append_only, bool reads = false) {
    // Each CTE read here is followed into its query: the stack of the calling thread bounds how far.
    if (auto room = check_stack_room(); !room) return std::unexpected(std::move(room.error()));
    std::optional<CteScope> own;
    if (query.with) own = scope_of(*query.with);
    if (own) scopes_.push_back(&*own);
    if (const auto* select = query.body->get_if<sqlkit::Select>()) orders_[select] = &query.order_by;
    auto carry = [&]() -> std::expected<std::optional<Carry>, RewriteError> {
      if (!reads && !reads_policy(*query.body, policy)) return std::nullopt;
      if (query.limit || query.offset || query.fetch) return refuse(policy, "a query with LIMIT, OFFSET or FETCH");
      return carry_set_expr(*query.body, policy, append_only);
    }();
    if (own) scopes_.pop_back();
    return carry;
  }

  std::expected<std::optional<Carry>, RewriteError> carry_set_expr(sqlkit::SetExpr& body, const PolicyCarry& policy,
                                                                   bool append_only) {
    if (auto* select = body.get_if<sqlkit::Select>()) return carry_select(*select, policy, append_only);
    if (auto* nested = body.get_if<sqlkit::NestedQuery>()) return carry_query(*nested->query, policy, append_only);
    if (auto* table = body.get_if<sqlkit::TableQuery>()) {
      sqlkit::Select select;
      select.projection.emplace_back(sqlkit::Wildcard{});
      select.from.push_back(sqlkit::TableWithJoins{sqlkit::Table{table->name, {}, {}, false, false, {}}, {}});
      body = std::move(select);
      return carry_select(*body.get_if<sqlkit::Select>(), policy, append_only);
    }
    auto* operation = body.get_if<sqlkit::SetOperation>();
    if (!operation) return std::nullopt;
    if (!carries_like_union_all(*operation)) {
      auto rewritten = distinct_set_operation_as_select(body, policy);
      if (!rewritten) return std::unexpected(std::move(rewritten.error()));
      if (!*rewritten) return refuse(policy, "a set operation other than UNION ALL");
      return carry_select(*body.get_if<sqlkit::Select>(), policy, append_only);
    }
    if (auto chain = distinct_unions_.find(operation); chain != distinct_unions_.end())
      if (auto counted = rows_counted_once(chain->second, policy); !counted) return std::unexpected(counted.error());
    // Both operands carry the columns at the end of their rows; the left one names them.
    const bool left_reads = reads_policy(*operation->left, policy);
    const bool right_reads = reads_policy(*operation->right, policy);
    std::optional<Carry> left;
    std::optional<Carry> right;
    if (left_reads) {
      auto carried = carry_set_expr(*operation->left, policy, true);
      if (!carried) return carried;
      left = std::move(*carried);
    }
    if (right_reads) {
      auto carried = carry_set_expr(*operation->right, policy, true);
      if (!carried) return carried;
      right = std::move(*carried);
    }
    auto kinds_of = [](const Carry& carry) {
      std::vector<std::vector<Carried>> kinds;
      for (const CarriedRead& read : carry) kinds.push_back(read.kinds);
      return kinds;
    };
    if (left && right && kinds_of(*left) != kinds_of(*right))
      return refuse(policy, "a UNION ALL whose operands carry them differently");
    if (left && !right) {
      if (auto padded = pad_operand(*operation->right, policy, *left); !padded) return std::unexpected(padded.error());
      return left;
    }
    if (right && !left) return pad_operand(*operation->left, policy, *right);
    return left;
  }

  // A UNION, INTERSECT or EXCEPT without ALL written as the SELECT DISTINCT of the rows it returns, with the
  // first operand's column names: UNION over the UNION ALL of its operands; INTERSECT and EXCEPT over the rows
  // of the first operand that a row of the second does (or does not) equal, NULL equal to NULL, tested by
  // [NOT] EXISTS. The kept rows carry their own groups' values up; the tested operand's rows are checked
  // where they are tested. False (nothing changed) where the column names are not known here.
  //
  // A row that several operands of a UNION return (one row of the policy's table read by each) is kept once,
  // and its group counts it once: where more than one operand reads the policy's tables and the check holds
  // an aggregate that a row read twice would change (count, sum), each operand returns beside its columns the
  // row's identity in its table (DuckDB's and SQLite's rowid, PostgreSQL's tableoid and ctid), and the UNIONs
  // keep their DISTINCT, which then takes out only the copies of one row of the table:
  //
  //   SELECT region FROM t UNION SELECT region FROM t                               policy count(*) >= 2
  //   SELECT u.region AS region, count(u.c) AS n FROM (SELECT region, t.rowid AS __lumaret_row, 1 AS c FROM t
  //     UNION SELECT region, t.rowid, 1 FROM t) AS u GROUP BY 1                     and count(*) is sum(n)
  //
  // Refused where an operand that reads them cannot say which row of the table each of its rows is (it
  // groups, or reads the table twice or through a derived table), and in dialects without a row identity.
  std::expected<bool, RewriteError> distinct_set_operation_as_select(sqlkit::SetExpr& body, const PolicyCarry& policy) {
    auto& operation = std::get<sqlkit::SetOperation>(body);
    if (operation.quantifier != sqlkit::SetQuantifier::None && operation.quantifier != sqlkit::SetQuantifier::Distinct)
      return false;
    if (names_engine_identifier(sqlkit::identifiers(sqlkit::Query{.body = body}))) return false;
    // Each operand's columns are read by the names its first SELECT gives them (no column alias list, which
    // not every database has).
    auto names = set_output_names(*operation.left);
    if (!names) return false;
    std::optional<std::vector<sqlkit::Ident>> tested_names;
    if (operation.op != sqlkit::SetOperator::Union) {
      tested_names = set_output_names(*operation.right);
      if (!tested_names || tested_names->size() != names->size()) return false;
    }
    auto derived = [&](sqlkit::SetExpr part, std::string_view alias) {
      sqlkit::Query query;
      if (auto* nested = part.get_if<sqlkit::NestedQuery>()) query = std::move(*nested->query);
      else query.body = std::move(part);
      return sqlkit::TableFactor(sqlkit::Derived{false, std::move(query), sqlkit::TableAlias{alias_ident(alias), {}}});
    };
    auto column = [](std::string_view alias, const sqlkit::Ident& name) {
      return sqlkit::Expr(sqlkit::CompoundIdentifier{{alias_ident(alias), name}});
    };
    // The SELECTs and FROM factors of the operands move: what was found of them is forgotten.
    select_reads_.clear();
    const bool symmetric = operation.op == sqlkit::SetOperator::Intersect && reads_policy(*operation.right, policy) &&
                           !holds_set_operation(*operation.left) && !holds_set_operation(*operation.right);
    const std::string kept = context_.names->unused(
        operation.op == sqlkit::SetOperator::Union || symmetric ? "__lumaret_union" : "__lumaret_kept");
    // Whether a row of `part` (read as `tested`) has the kept row's columns, or not.
    auto membership = [&](sqlkit::SetExpr part, const std::vector<sqlkit::Ident>& part_names, bool negated) {
      const std::string tested = context_.names->unused("__lumaret_tested");
      std::vector<std::pair<sqlkit::Expr, sqlkit::Expr>> keys;
      for (std::size_t i = 0; i < names->size(); ++i) keys.emplace_back(column(tested, part_names[i]), column(kept, (*names)[i]));
      return has_row_with_keys(derived(std::move(part), tested), std::move(keys), negated, context_.dialect);
    };
    sqlkit::Select select;
    select.distinct = sqlkit::Distinct{};
    for (const sqlkit::Ident& name : *names) select.projection.emplace_back(sqlkit::ExprWithAlias{column(kept, name), name});
    if (operation.op == sqlkit::SetOperator::Union) {
      // The DISTINCT takes the duplicates out of the UNIONs below it on the left as well: all are UNION ALL,
      // or all UNION where the operands return the identities of their rows.
      std::vector<sqlkit::SetOperation*> chain;
      for (sqlkit::SetOperation* node = &operation; node;) {
        chain.push_back(node);
        node = node->left->get_if<sqlkit::SetOperation>();
        if (node && (node->op != sqlkit::SetOperator::Union ||
                     (node->quantifier != sqlkit::SetQuantifier::None &&
                      node->quantifier != sqlkit::SetQuantifier::Distinct &&
                      node->quantifier != sqlkit::SetQuantifier::All)))
          node = nullptr;
      }
      auto identified = identify_rows(union_operands(operation, chain.size()), policy);
      if (!identified) return std::unexpected(std::move(identified.error()));
      for (sqlkit::SetOperation* node : chain)
        node->quantifier = *identified ? sqlkit::SetQuantifier::None : sqlkit::SetQuantifier::All;
      select.from.push_back(sqlkit::TableWithJoins{derived(std::move(body), kept), {}});
      note_union_chain(select, chain.size(), std::move(*identified));
    } else if (symmetric) {
      // A row of both operands stands for the rows of each that it is: the rows of both are carried, as a
      // UNION's, and the kept rows are those that each operand returns. The tests read no value the groups
      // do not carry: the SELECTs of their operands leave the policies carried here to the check of the
      // groups (`rows_counted_once`).
      sqlkit::SetExpr left_copy = *operation.left;
      sqlkit::SetExpr right_copy = *operation.right;
      sqlkit::SetExpr both = sqlkit::SetOperation{std::move(operation.left), sqlkit::SetOperator::Union,
                                                  sqlkit::SetQuantifier::None, std::move(operation.right)};
      auto& both_operation = std::get<sqlkit::SetOperation>(both);
      auto identified = identify_rows(union_operands(both_operation, 1), policy);
      if (!identified) return std::unexpected(std::move(identified.error()));
      both_operation.quantifier = *identified ? sqlkit::SetQuantifier::None : sqlkit::SetQuantifier::All;
      select.from.push_back(sqlkit::TableWithJoins{derived(std::move(both), kept), {}});
      UnionChain& noted = note_union_chain(select, 1, std::move(*identified));
      std::vector<sqlkit::Expr> tests;
      tests.push_back(membership(std::move(left_copy), *names, false));
      tests.push_back(membership(std::move(right_copy), *tested_names, false));
      for (const sqlkit::Expr& test : tests) row_selects(rows_tested_by(test), noted.tested);
      select.selection = sql::and_exprs(std::move(tests));
    } else {
      const bool negated = operation.op == sqlkit::SetOperator::Except;
      sqlkit::Expr test = membership(std::move(*operation.right), *tested_names, negated);
      select.from.push_back(sqlkit::TableWithJoins{derived(std::move(*operation.left), kept), {}});
      select.selection = std::move(test);
    }
    body = std::move(select);
    return true;
  }

  // A UNION chain that a DISTINCT took over: how many UNIONs it holds, from its head down the left, and the
  // table whose row identities its operands return. For an INTERSECT, the SELECTs that test the kept rows
  // against each operand.
  struct UnionChain {
    std::size_t length = 0;
    std::optional<TableKey> identified;
    const sqlkit::SetOperation* head = nullptr;
    std::vector<const sqlkit::Select*> tested;
  };

  // Notes the UNION chain of `length` that the derived table last in `select`'s FROM holds.
  UnionChain& note_union_chain(sqlkit::Select& select, std::size_t length, std::optional<TableKey> identified) {
    auto& head = std::get<sqlkit::SetOperation>(*std::get<sqlkit::Derived>(select.from.back().relation).subquery->body);
    UnionChain& noted = distinct_unions_[&head];
    noted.length = length;
    noted.head = &head;
    noted.identified = std::move(identified);
    sqlkit::SetOperation* node = &head;
    for (std::size_t i = 0; i < length; ++i, node = node->left->get_if<sqlkit::SetOperation>())
      if (noted.identified) deduped_unions_.insert(node);
    return noted;
  }

  // Whether a query body is, or holds in parentheses, a set operation.
  static bool holds_set_operation(const sqlkit::SetExpr& body) {
    if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) return holds_set_operation(*nested->query->body);
    return body.is<sqlkit::SetOperation>();
  }

  // The SELECTs whose rows make the query's rows: its body's, and those of the derived tables they read.
  static void row_selects(const sqlkit::Query& query, std::vector<const sqlkit::Select*>& found) {
    std::vector<const sqlkit::SetExpr*> pending{query.body.get()};
    while (!pending.empty()) {
      const sqlkit::SetExpr* body = pending.back();
      pending.pop_back();
      if (const auto* nested = body->get_if<sqlkit::NestedQuery>()) {
        pending.push_back(nested->query->body.get());
      } else if (const auto* operation = body->get_if<sqlkit::SetOperation>()) {
        pending.push_back(operation->left.get());
        pending.push_back(operation->right.get());
      } else if (const auto* select = body->get_if<sqlkit::Select>()) {
        found.push_back(select);
        each_from_factor(*select, [&](const sqlkit::TableFactor& factor) {
          if (const auto* derived = factor.get_if<sqlkit::Derived>()) pending.push_back(derived->subquery->body.get());
        });
      }
    }
  }

  // A UNION ALL, or a UNION whose operands return the identities of their rows (`distinct_set_operation_as_select`):
  // its operands carry the columns at the same positions.
  bool carries_like_union_all(const sqlkit::SetOperation& operation) const {
    return operation.op == sqlkit::SetOperator::Union &&
           (operation.quantifier == sqlkit::SetQuantifier::All || deduped_unions_.contains(&operation));
  }

  // The operands of the `length` UNIONs from `head` down the left, leftmost first.
  static std::vector<sqlkit::SetExpr*> union_operands(sqlkit::SetOperation& head, std::size_t length) {
    std::vector<sqlkit::SetExpr*> operands;
    sqlkit::SetOperation* node = &head;
    for (std::size_t i = 0; i < length; ++i) {
      operands.push_back(node->right.get());
      if (i + 1 == length) operands.push_back(node->left.get());
      else node = node->left->get_if<sqlkit::SetOperation>();
    }
    std::ranges::reverse(operands);
    return operands;
  }

  // Whether a row of the policy's tables that several operands of the UNION return is counted once by the
  // policy's check: read by one operand at most, under aggregates that a row read twice leaves alone, or
  // with the identities of the rows of its table.
  bool counted_once(std::span<sqlkit::SetExpr* const> operands, const PolicyCarry& policy,
                    const std::optional<TableKey>& identified) {
    const auto reading = std::ranges::count_if(operands, [&](const sqlkit::SetExpr* o) { return reads_policy(*o, policy); });
    if (reading < 2) return true;
    if (std::ranges::all_of(policy.aggregates, [&](const sqlkit::Function& call) {
          return repeat_insensitive_aggregate(call, registry_);
        }))
      return true;
    return identified && policy.compiled->source_keys.size() == 1 && *identified == policy.compiled->source_keys.front();
  }

  Done rows_counted_once(const UnionChain& chain, const PolicyCarry& policy) {
    auto& head = const_cast<sqlkit::SetOperation&>(*chain.head);
    if (!counted_once(union_operands(head, chain.length), policy, chain.identified)) return refuse_repeated_rows(policy);
    for (const sqlkit::Select* select : chain.tested) prep_.left_to_outer[select].insert(policy.id);
    return {};
  }

  std::unexpected<RewriteError> refuse_repeated_rows(const PolicyCarry& policy) const {
    return refuse(policy, "a UNION whose operands may each return one row of them, which the database keeps once, "
                          "where the rows cannot be told apart");
  }

  // A column that, with the others of its dialect, tells a row of a table from every other, and the type of
  // its NULL.
  struct IdentityColumn {
    std::string_view name;
    std::string_view null_type;
  };

  // The identity of a row of a table in the statement's dialect, read as columns; none where the database
  // has none. PostgreSQL's ctid tells rows apart within one table only, and a table read by name may be
  // partitioned or inherited: its tableoid goes with it.
  std::vector<IdentityColumn> row_identity_columns() const {
    switch (context_.dialect) {
      case SqlDialect::DuckDb:
      case SqlDialect::Sqlite:
        return {{"rowid", "BIGINT"}};
      case SqlDialect::Postgres:
        return {{"tableoid", "oid"}, {"ctid", "tid"}};
      default:
        return {};
    }
  }

  // The read of an identity column. The catalog does not tell a table from a view or a table without
  // identities: DuckDB and PostgreSQL refuse the statement where the name has no such column (a view), and
  // so does SQLite for a WITHOUT ROWID table; but SQLite reads a view's rowid as NULL, which would merge two
  // rows of equal values: there a row without an identity stops the statement (an integer overflow).
  sqlkit::Expr identity_read(sqlkit::CompoundIdentifier column) const {
    if (context_.dialect != SqlDialect::Sqlite) return column;
    // (SQLite takes a rowid for never NULL: `rowid IS NULL` is false there even on a view. Its type is read.)
    auto held = [&] {
      return sql::binary_comparison(sql::function_call("typeof", {sqlkit::Expr(column)}), sqlkit::BinaryOperator::Eq,
                                    sql::string_literal("integer"));
    };
    sqlkit::Expr stop = sql::sqlite_stop(held());
    sqlkit::Expr integer = held();
    return sql::case_when(std::move(integer), sqlkit::Expr(std::move(column)), std::move(stop));
  }

  // Where several operands of a UNION read the policy's table under aggregates that count a row read twice
  // twice, each operand returns the identity of the row it read (typed NULLs where it reads none); the
  // table then, none where no identity is needed. Refused where an operand cannot.
  std::expected<std::optional<TableKey>, RewriteError> identify_rows(std::vector<sqlkit::SetExpr*> operands,
                                                                     const PolicyCarry& policy) {
    if (counted_once(operands, policy, std::nullopt)) return std::nullopt;
    const std::vector<IdentityColumn> identity = row_identity_columns();
    if (identity.empty() || policy.compiled->source_keys.size() != 1) return refuse_repeated_rows(policy);
    const TableKey& source = policy.compiled->source_keys.front();
    // A column of the table named like the identity would be read instead (PostgreSQL keeps those names for
    // its own columns).
    if (context_.dialect != SqlDialect::Postgres) {
      const std::vector<std::string>* columns =
          context_.catalog ? context_.catalog->columns(source.as_str()) : nullptr;
      if (!columns || std::ranges::any_of(*columns, [&](const std::string& c) {
            return std::ranges::any_of(identity, [&](const IdentityColumn& i) { return ascii_iequals(c, i.name); });
          }))
        return refuse_repeated_rows(policy);
    }
    std::vector<std::pair<sqlkit::Select*, std::vector<sqlkit::Ident>>> reads;
    for (sqlkit::SetExpr* operand : operands) {
      if (!reads_policy(*operand, policy)) continue;
      auto read = row_reading_select(*operand, source);
      if (!read) return refuse_repeated_rows(policy);
      reads.push_back(std::move(*read));
    }
    for (const IdentityColumn& column : identity) {
      const std::string name = context_.names->unused("__lumaret_row");
      for (sqlkit::SetExpr* operand : operands)
        if (!reads_policy(*operand, policy) && !append_null(*operand, name, typed_null(std::string(column.null_type))))
          return refuse_repeated_rows(policy);
      for (auto& [select, qualifier] : reads) {
        std::vector<sqlkit::Ident> parts = qualifier;
        parts.push_back(sqlkit::Ident{std::string(column.name)});
        append_item(*select, identity_read(sqlkit::CompoundIdentifier{std::move(parts)}), name, true);
      }
    }
    return source;
  }

  // The SELECT of an operand whose rows are each one row of `source`, and the name it reads the table by: a
  // SELECT that neither groups nor computes windows, and reads the table by name once, its rows its own.
  std::optional<std::pair<sqlkit::Select*, std::vector<sqlkit::Ident>>> row_reading_select(sqlkit::SetExpr& operand,
                                                                                          const TableKey& source) {
    sqlkit::SetExpr* body = &operand;
    while (auto* nested = body->get_if<sqlkit::NestedQuery>()) {
      const sqlkit::Query& query = *nested->query;
      if (query.with || query.limit || query.offset || query.fetch) return std::nullopt;
      body = nested->query->body.get();
    }
    auto* select = body->get_if<sqlkit::Select>();
    if (!select || select->distinct || select_is_aggregation(*select, registry_) || select_has_window_calls(*select))
      return std::nullopt;
    std::vector<TableOccurrence> occurrences = select_table_occurrences(*select);
    std::vector<const TableOccurrence*> found = occurrences_of(occurrences, source);
    if (found.size() != 1 || cte_of(source) || tested_only(*select, found.front()->path)) return std::nullopt;
    bool elsewhere = false;
    each_from_factor(*select, [&](const sqlkit::TableFactor& factor) {
      if (factor.is<sqlkit::Table>() && !cte_name_of(factor)) return;
      auto tables = factor_tables(factor);
      elsewhere = elsewhere || !tables || tables->contains(source);
    });
    const sqlkit::TableFactor* factor = factor_at(*select, found.front()->path);
    const auto* table = factor ? factor->get_if<sqlkit::Table>() : nullptr;
    if (elsewhere || !table) return std::nullopt;
    return std::pair{select, table->alias ? std::vector<sqlkit::Ident>{table->alias->name} : table->name.parts};
  }

  // The names of the columns a query body returns: those of its first SELECT's items, each named, once.
  // None when one is not known here.
  static std::optional<std::vector<sqlkit::Ident>> set_output_names(const sqlkit::SetExpr& body) {
    if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) return set_output_names(*nested->query->body);
    if (const auto* operation = body.get_if<sqlkit::SetOperation>()) return set_output_names(*operation->left);
    const auto* select = body.get_if<sqlkit::Select>();
    if (!select) return std::nullopt;
    std::vector<sqlkit::Ident> names;
    absl::flat_hash_set<std::string> seen;
    for (const sqlkit::SelectItem& item : select->projection) {
      const sqlkit::Ident* name = select_item_name_ident(item);
      if (!name || !seen.insert(ascii_lower(name->value)).second) return std::nullopt;
      names.push_back(*name);
    }
    return names;
  }

  // An operand that does not read the policy's tables gets NULL columns where the other one carries them;
  // the left operand's names are the ones the set operation's readers see.
  std::expected<std::optional<Carry>, RewriteError> pad_operand(sqlkit::SetExpr& operand, const PolicyCarry& policy,
                                                                const Carry& other) {
    Carry padded;
    for (const CarriedRead& read : other) {
      CarriedRead& nulls = padded.emplace_back();
      nulls.kinds = read.kinds;
      nulls.nulls = read.nulls;
      for (std::size_t i = 0; i < read.kinds.size(); ++i) {
        sqlkit::Expr null = sqlkit::NullLit{};
        if (read.nulls[i] && types_placeholders()) {
          auto typed = lowered(*read.nulls[i]);
          if (!typed) return std::unexpected(std::move(typed.error()));
          null = std::move(*typed);
        } else if (context_.dialect == SqlDialect::DataFusion && summed(policy, i, read.kinds[i])) {
          // DataFusion plans a sum over a set operation's column with the type of the first operand's value,
          // and sums no untyped NULL. The summed values are numbers: NULL of the smallest integer type leaves
          // the column the type of the other operand's (an integer, float or decimal type of its own).
          null = typed_null("TINYINT");
        }
        auto column = append_null(operand, hidden_policy_column_name(policy.id, "null"), null);
        if (!column) return refuse(policy, "a UNION ALL whose other operand cannot be given a column");
        nulls.columns.push_back(std::move(*column));
      }
    }
    return padded;
  }

  // Whether the reader of a carried column sums it: the policy's sum over rows, or the merge of groups' sums
  // and counts.
  bool summed(const PolicyCarry& policy, std::size_t i, Carried kind) const {
    const AggregateFunction* entry = registry_.lookup(sql::function_name(policy.aggregates[i]));
    if (!entry) return false;
    return entry->name == "sum" || (kind == Carried::Groups && is_count_like_name(entry->name));
  }

  // Whether an operand's placeholder of a carried column must have the column's type: PostgreSQL types a
  // NULL that no other value types as text, which a later operand's column does not match; DataFusion's
  // aggregates do not take its Null type.
  bool types_placeholders() const {
    return context_.dialect == SqlDialect::Postgres || context_.dialect == SqlDialect::DataFusion;
  }

  // NULL of the type of `value`, a policy expression over the policy's sources, as the database types it:
  // `CASE WHEN false THEN value END` with each column read as NULL of the catalog's type of the column (so
  // `sum(t.x)` types its NULL as the database sums the column's type). None where the catalog gives no type
  // of a column the value reads, or the value reads anything else.
  std::optional<sqlkit::Expr> typed_null_of(sqlkit::Expr value, const PolicyCarry& policy) const {
    if (!context_.catalog) return std::nullopt;
    const auto& sources = policy.compiled->source_keys;
    auto column_null = [&](const sqlkit::Expr& e) -> std::optional<sqlkit::Expr> {
      const auto* bare = e.get_if<sqlkit::Ident>();
      const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
      const TableKey* table = nullptr;
      if (bare) {
        if (sources.size() == 1) table = &sources.front();
      } else {
        std::vector<sqlkit::Ident> qualifier(compound->parts.begin(), compound->parts.end() - 1);
        const TableKey key = statement_table_key(sqlkit::ObjectName{std::move(qualifier)});
        auto at = std::ranges::find(sources, key);
        if (at != sources.end()) table = &*at;
      }
      const sqlkit::Ident& column = bare ? *bare : compound->parts.back();
      std::optional<std::string> type = table ? context_.catalog->column_type(table->as_str(), column.value)
                                              : std::nullopt;
      if (!type) return std::nullopt;
      return typed_null(std::move(*type));
    };
    return rewriter::typed_null_of(std::move(value), column_null, registry_);
  }

  // NULL AS name at the end of every row of a query body: of a SELECT, of both operands of a UNION ALL, of a
  // parenthesised query and of each VALUES row. None for any other body.
  std::optional<CarriedColumn> append_null(sqlkit::SetExpr& body, const std::string& name,
                                          const sqlkit::Expr& null = sqlkit::Expr(sqlkit::NullLit{})) {
    if (auto* select = body.get_if<sqlkit::Select>()) {
      // `SELECT * FROM d` returns d's columns, and another policy's columns would come through the same `*`
      // after this one's: the column goes at the end of d's rows, where they follow it in every operand
      // alike. PostgreSQL types a NULL that a derived table returns as text, which no other operand's column
      // matches: there the `*` is written as d's columns, and later columns come after this one.
      if (sqlkit::Query* inner = star_only_query(*select)) {
        if (context_.dialect == SqlDialect::DuckDb || context_.dialect == SqlDialect::Sqlite) {
          if (auto column = append_null(*inner->body, name, null)) {
            output_names_[select].insert(ascii_lower(column->name.value));
            return CarriedColumn{column->name, std::nullopt};
          }
        } else if (auto names = set_output_names(*inner->body)) {
          const auto& alias = std::get<sqlkit::Derived>(select->from.front().relation).alias;
          select->projection.clear();
          item_names_.erase(select);
          for (const sqlkit::Ident& column : *names) {
            sqlkit::Expr read = alias ? sqlkit::Expr(sqlkit::CompoundIdentifier{{alias->name, column}})
                                      : sqlkit::Expr(column);
            select->projection.emplace_back(sqlkit::ExprWithAlias{std::move(read), column});
          }
        }
      }
      return append_item(*select, null, name, true);
    }
    if (auto* nested = body.get_if<sqlkit::NestedQuery>()) return append_null(*nested->query->body, name, null);
    if (auto* values = body.get_if<sqlkit::Values>()) {
      if (values->rows.empty()) return std::nullopt;
      for (auto& row : values->rows) row.push_back(null);
      return CarriedColumn{alias_ident(name), values->rows.front().size() - 1};
    }
    auto* operation = body.get_if<sqlkit::SetOperation>();
    if (!operation || !carries_like_union_all(*operation)) return std::nullopt;
    auto left = append_null(*operation->left, name, null);
    if (!left || !append_null(*operation->right, name, null)) return std::nullopt;
    return left;
  }

  // The query of the one derived table (or CTE, then read as a derived table) that `SELECT * FROM d` returns
  // as it is; none for any other SELECT.
  sqlkit::Query* star_only_query(sqlkit::Select& select) {
    if (select.projection.size() != 1 || !std::holds_alternative<sqlkit::Wildcard>(select.projection.front()) ||
        select.from.size() != 1 || !select.from.front().joins.empty() || select.distinct ||
        !select.group_by.empty() || select.having || select.qualify)
      return nullptr;
    sqlkit::TableFactor& factor = select.from.front().relation;
    if (cte_name_of(factor) && (!find_cte(*cte_name_of(factor)).first || !inline_cte(factor))) return nullptr;
    auto* derived = factor.get_if<sqlkit::Derived>();
    if (!derived || derived->lateral || (derived->alias && !derived->alias->columns.empty()) ||
        !carries_rows(*derived))
      return nullptr;
    return derived->subquery.get();
  }

  std::expected<std::optional<Carry>, RewriteError> carry_select(sqlkit::Select& select, const PolicyCarry& policy,
                                                                 bool append_only) {
    // The policy's tables read here by name, and the factors whose rows carry them.
    auto found = select_reads(select);
    if (!found) return std::unexpected(std::move(found.error()));
    const SelectReads& reads = **found;
    std::vector<TableOccurrence> direct;
    for (const TableOccurrence& o : reads.occurrences)
      if (!cte_of(o.key) && std::ranges::find(policy.compiled->source_keys, o.key) != policy.compiled->source_keys.end())
        direct.push_back(o);
    std::vector<sqlkit::TableFactor*> carrying;
    for (const auto& [factor, tables] : reads.factors)
      if (std::ranges::any_of(policy.compiled->source_keys, [&](const TableKey& k) { return tables.contains(k); }))
        carrying.push_back(factor);
    // A table that a SEMI or ANTI join only tests hands none of its columns up: this SELECT checks its rows
    // where they are read.
    std::size_t tested = std::erase_if(direct, [&](const TableOccurrence& o) { return tested_only(select, o.path); });
    tested += std::erase_if(carrying, [&](const sqlkit::TableFactor* factor) {
      auto path = factor_path(select, *factor);
      return path && tested_only(select, *path);
    });
    if (tested && (!direct.empty() || !carrying.empty()))
      return refuse(policy, "a SELECT that also tests them in a SEMI or ANTI join");
    if (direct.empty() && carrying.empty()) return std::nullopt;

    // A policy over several sources needs each of them read by name in one SELECT, once.
    if (policy.compiled->source_keys.size() > 1 && !carrying.empty())
      return refuse(policy, "a SELECT that reads some of them through a derived table");
    if (select.distinct && !group_distinct_rows(select)) return refuse(policy, "a SELECT DISTINCT");
    const bool aggregating = select_is_aggregation(select, registry_);
    // The windows of a SELECT that groups read its groups once HAVING has kept them, and its own scope
    // checks them over each window: its groups hand up their own values. Over single rows a window's
    // values come from rows that the rows handed up do not show.
    if (!aggregating && select_has_window_calls(select)) return refuse(policy, "a SELECT with window functions");
    // Below a SELECT that groups, a SELECT that groups only hands its groups' values up: the group above is
    // checked over all of its rows, and a check here would take some of them out of it first. Its windows
    // would read groups that the group above does not check.
    const bool merged_above = aggregating && grouped_above_;
    if (merged_above && select_has_window_calls(select))
      return refuse(policy, "a SELECT that groups them and computes windows over its groups");

    Carry carry;
    if (!direct.empty()) {
      auto done = carry_direct_reads(select, policy, direct, aggregating, append_only, carry);
      if (!done) return std::unexpected(std::move(done.error()));
      // A SELECT whose groups are not the last ones leaves the group check to the SELECT that aggregates
      // its rows last.
      if (!aggregating || merged_above) prep_.left_to_outer[&select].insert(policy.id);
    }
    // The SELECTs below a SELECT that groups hand their rows to its groups.
    const bool was_grouped_above = std::exchange(grouped_above_, grouped_above_ || aggregating);
    for (sqlkit::TableFactor* factor : carrying) {
      auto done = carry_factor_reads(select, *factor, policy, aggregating, merged_above, append_only, carry);
      if (!done) {
        grouped_above_ = was_grouped_above;
        return std::unexpected(std::move(done.error()));
      }
    }
    grouped_above_ = was_grouped_above;
    return carry;
  }

  // What a SELECT reads, the same for every policy whose rows are followed through it: its named tables and,
  // per FROM factor, the tables whose rows flow in there. Made once per SELECT; the carry changes no FROM
  // clause but by reading a CTE as a derived table of the same tables (and forgets them all where it
  // rewrites a set operation).
  struct SelectReads {
    std::vector<TableOccurrence> occurrences;
    std::vector<std::pair<sqlkit::TableFactor*, TableKeySet>> factors;
  };

  std::expected<const SelectReads*, RewriteError> select_reads(sqlkit::Select& select) {
    if (auto found = select_reads_.find(&select); found != select_reads_.end()) return &found->second;
    SelectReads reads;
    reads.occurrences = select_table_occurrences(select);
    Done scanned;
    each_from_factor(select, [&](sqlkit::TableFactor& factor) {
      if (!scanned) return;
      auto tables = factor_tables(factor);
      if (!tables) scanned = std::unexpected(std::move(tables.error()));
      else reads.factors.emplace_back(&factor, std::move(*tables));
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return &select_reads_.insert_or_assign(&select, std::move(reads)).first->second;
  }

  // A SELECT DISTINCT that does not aggregate groups its rows by all of its items: written so, its groups
  // are checked and their values handed up as those of any SELECT that groups. Not for DISTINCT ON, a `*`
  // (whose columns are not known here), a window, or a SELECT that aggregates, whose DISTINCT merges groups.
  bool group_distinct_rows(sqlkit::Select& select) const {
    if (!select.distinct || select.distinct->on_form || !select.distinct->on.empty() || !select.group_by.empty() ||
        select.having || select_is_aggregation(select, registry_) || select_has_window_calls(select) ||
        std::ranges::any_of(select.projection, [](const auto& item) { return !select_item_expr_if(item); }))
      return false;
    select.distinct.reset();
    for (std::size_t i = 1; i <= select.projection.size(); ++i)
      select.group_by.exprs.emplace_back(sqlkit::NumberLit{std::to_string(i)});
    return true;
  }

  // The reads of the policy's tables that `select` names itself: one per occurrence of a single source, one
  // for a policy over several sources, each read once.
  Done carry_direct_reads(sqlkit::Select& select, const PolicyCarry& policy,
                          const std::vector<TableOccurrence>& direct, bool aggregating, bool append_only,
                          Carry& carry) {
    const auto& sources = policy.compiled->source_keys;
    std::vector<AliasByBase> reads;
    if (sources.size() == 1) {
      for (const TableOccurrence* occurrence : occurrences_of(direct, sources.front())) {
        AliasByBase& aliases = reads.emplace_back();
        aliases.insert(std::string_view(sources.front().as_str()), read_as(*occurrence));
      }
    } else {
      AliasByBase& aliases = reads.emplace_back();
      for (const TableKey& key : sources) {
        std::vector<const TableOccurrence*> found = occurrences_of(direct, key);
        if (found.size() != 1) return refuse(policy, "a SELECT that reads one of them twice or not at all");
        aliases.insert(std::string_view(key.as_str()), read_as(*found.front()));
      }
    }
    for (const AliasByBase& aliases : reads) {
      CarriedRead& read = carry.emplace_back();
      for (std::size_t i = 0; i < policy.aggregates.size(); ++i) {
        const sqlkit::Function& call = policy.aggregates[i];
        sqlkit::Expr in_scope = call;
        if (auto error = rewrite_column_qualifiers(in_scope, aliases)) return std::unexpected(std::move(*error));
        std::optional<sqlkit::Expr> value;
        if (aggregating) {
          if (!policy.mergeable[i])
            return refuse(policy, fmt::format("groups whose {} cannot be merged", sql::render_expr(in_scope)));
          value = in_scope;
          read.nulls.push_back(typed_null_of(call, policy));
        } else {
          value = row_argument(std::get<sqlkit::Function>(in_scope));
          if (!value) return refuse(policy, fmt::format("a SELECT that cannot hand up {}", sql::render_expr(in_scope)));
          read.nulls.push_back(typed_null_of(*row_argument(call), policy));
        }
        const std::string printed = sql::render_expr(*value);
        auto item = lowered(std::move(*value));
        if (!item) return std::unexpected(std::move(item.error()));
        read.columns.push_back(place_item(select, std::move(*item), hidden_policy_column_name(policy.id, printed),
                                          !append_only && !aggregating, append_only));
        read.kinds.push_back(aggregating ? Carried::Groups : Carried::Rows);
      }
    }
    return {};
  }

  // The reads that the derived table (or CTE) `factor` of `select` hands up: passed on by a SELECT that does
  // not group, checked and merged by one that groups.
  Done carry_factor_reads(sqlkit::Select& select, sqlkit::TableFactor& factor, const PolicyCarry& policy,
                          bool aggregating, bool merged_above, bool append_only, Carry& carry) {
    if (auto inlined = inline_cte(factor); !inlined) return inlined;
    auto* derived = factor.get_if<sqlkit::Derived>();
    if (!derived) return refuse(policy, "a FROM item that is not a derived table");
    const std::optional<sqlkit::TableAlias>& alias = derived->alias;
    const bool wildcard = std::ranges::any_of(select.projection, [&](const auto& i) { return covers_factor(i, alias); });
    if (aggregating && wildcard) return refuse(policy, "a SELECT whose * would return the columns that carry them");
    // In a UNION ALL operand the columns must come last: `SELECT * FROM d` returns them last when d's query
    // appends them.
    const bool only_star = select.projection.size() == 1 && wildcard && select.from.size() == 1 &&
                           select.from.front().joins.empty() && &select.from.front().relation == &factor;
    if (!aggregating && wildcard && append_only && !only_star)
      return refuse(policy, "a UNION ALL operand whose * would return them");
    auto inner = carry_query(*derived->subquery, policy, append_only && only_star, true);
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (!*inner) return {};
    if (auto listed = list_carried_columns(policy, *derived, **inner); !listed) return listed;

    for (const CarriedRead& inner_read : **inner) {
      CarriedRead& read = carry.emplace_back();
      if (aggregating) {
        // A SELECT that groups carried rows hands up their values, and checks its own groups where no
        // SELECT above groups them again.
        std::vector<CarriedCheck>& own = prep_.planned_checks[&select];
        if (!merged_above) {
          auto check = check_over(policy, inner_read, alias);
          if (!check) return std::unexpected(std::move(check.error()));
          own.push_back({policy.id, std::move(*check)});
        }
      }
      for (std::size_t i = 0; i < inner_read.columns.size(); ++i) {
        auto column = visible_column(policy, inner_read.columns[i], alias);
        if (!column) return std::unexpected(std::move(column.error()));
        if (aggregating) {
          auto value = combined(inner_read.kinds[i], policy.aggregates[i], std::move(*column), registry_);
          if (!value || !policy.mergeable[i])
            return refuse(policy, fmt::format("groups whose {} cannot be merged", policy.keys[i]));
          const std::string printed = sql::render_expr(*value);
          auto item = lowered(std::move(*value));
          if (!item) return std::unexpected(std::move(item.error()));
          read.columns.push_back(
              place_item(select, std::move(*item), hidden_policy_column_name(policy.id, printed), false, append_only));
          read.kinds.push_back(Carried::Groups);
          std::optional<sqlkit::Expr> null;
          if (inner_read.nulls[i])
            if (auto merged = combined(inner_read.kinds[i], policy.aggregates[i], *inner_read.nulls[i], registry_))
              null = null_typed_as(std::move(*merged), true);
          read.nulls.push_back(std::move(null));
        } else if (append_only && only_star &&
                   output_names_[&select].insert(ascii_lower(column_name(*column).value)).second) {
          // `SELECT * FROM d` in a UNION ALL passes the columns on where d returns them, last.
          appended_after_unknown_names_ = true;
          read.columns.push_back({column_name(*column), inner_read.columns[i].position});
          read.kinds.push_back(inner_read.kinds[i]);
          read.nulls.push_back(inner_read.nulls[i]);
        } else {
          // A SELECT that does not group passes the columns on.
          const std::string base = column_name(*column).value;
          read.columns.push_back(place_item(select, std::move(*column), base, false, append_only));
          read.kinds.push_back(inner_read.kinds[i]);
          read.nulls.push_back(inner_read.nulls[i]);
        }
      }
    }
    return {};
  }

  // An item of `select` that hands up `value`: an existing item of the same expression whose name no other item
  // shares when `reuse` is set, else `value AS name` added (`append_item`).
  CarriedColumn place_item(sqlkit::Select& select, sqlkit::Expr value, std::string name, bool reuse, bool at_end) {
    if (reuse && !has_multi_column_item(select)) {
      // The printed text only indexes the items; the trees decide.
      ItemNames& names = item_names(select);
      const auto& texts = names.texts(select.projection);
      if (auto found = texts.find(sql::render_expr(value)); found != texts.end()) {
        const sqlkit::Expr* expr = select_item_expr_if(select.projection[found->second]);
        const sqlkit::Ident& ident = *select_item_name_ident(select.projection[found->second]);
        auto named = names.counts.find(ascii_lower(ident.value));
        if (expr && *expr == value && named != names.counts.end() && named->second == 1) return {ident, found->second};
      }
    }
    return append_item(select, std::move(value), std::move(name), at_end);
  }

  bool has_multi_column_item(const sqlkit::Select& select) { return item_names(select).multi; }

  // The names of `select`'s items, made once per SELECT and kept in step with the items `append_item` adds
  // (made again where the number of items changed otherwise).
  ItemNames& item_names(const sqlkit::Select& select) {
    auto [at, made] = item_names_.try_emplace(&select);
    ItemNames& names = at->second;
    if (!made && names.items == select.projection.size()) return names;
    names = ItemNames{};
    for (const sqlkit::SelectItem& item : select.projection) names.add(item, context_.dialect);
    return names;
  }

  // `value AS name`, the name made unique among the items and the columns the SELECT hands up. Appended;
  // but in front of a SELECT whose `*` (or another item of several columns) could bring a column of that
  // name, which a reader would take for it (the first of two names wins), unless `at_end` (the operands of
  // a UNION ALL carry their columns last).
  CarriedColumn append_item(sqlkit::Select& select, sqlkit::Expr value, std::string name, bool at_end) {
    ItemNames& names = item_names(select);
    const bool multi = names.multi;
    auto& handed_up = output_names_[&select];
    std::string unique = name;
    std::string key = ascii_lower(unique);
    for (int n = 2; handed_up.contains(key) || names.counts.contains(key); ++n) {
      unique = fmt::format("{}_{}", name, n);
      key = ascii_lower(unique);
    }
    handed_up.insert(key);
    // No name the engine hands out later is the hidden column's (which a column alias list also names).
    context_.names->take(unique);
    sqlkit::Ident ident = alias_ident(unique);
    sqlkit::SelectItem item = sqlkit::ExprWithAlias{std::move(value), ident};
    names.add(item, context_.dialect);
    if (multi && !at_end) {
      auto order = orders_.find(&select);
      put_in_front(select, {std::move(item)}, select.projection.size(),
                   order == orders_.end() ? nullptr : order->second);
      return {std::move(ident), std::nullopt};
    }
    std::optional<std::size_t> position;
    if (!multi) position = select.projection.size();
    appended_after_unknown_names_ = appended_after_unknown_names_ || multi;
    select.projection.push_back(std::move(item));
    return {std::move(ident), position};
  }

  // The policy's carry, or none when it is not carried: only active policies without sink, required
  // sources or output columns, whose constraint has a group part. (A UI policy is carried so that the
  // SELECT that aggregates its rows refuses it: the person could not be shown the group.)
  std::expected<const PolicyCarry*, RewriteError> policy_carry(std::size_t id) {
    if (auto found = carries_.find(id); found != carries_.end()) return found->second.get();
    std::unique_ptr<PolicyCarry>& slot = carries_[id];
    const CompiledPolicy* compiled = store_.live_policy(id);
    if (!compiled) return nullptr;
    const PolicyIr& policy = compiled->policy;
    if (!policy.required_sources.empty() || policy.sink ||
        compiled->names_output)
      return nullptr;
    auto expr = store_.constraint_expr(id, policy.constraint, nullptr);
    if (!expr) return std::unexpected(std::move(expr.error()));
    if (!registry_.expr_contains_aggregate(*expr)) return nullptr;
    // The policy's names as the statement's database reads them (the catalog's spelling of its columns).
    auto named = resolve_policy_names(std::move(*expr), policy, context_);
    if (!named) return std::unexpected(std::move(named.error()));
    auto parts = split_grouped_filter(std::move(*named), registry_);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (!parts->groups) return nullptr;
    auto carry = std::make_unique<PolicyCarry>();
    carry->id = id;
    carry->compiled = compiled;
    carry->group_check = std::move(*parts->groups);
    each_aggregate_call(carry->group_check, registry_, [&](sqlkit::Expr& call) {
      const auto& aggregate = std::get<sqlkit::Function>(call);
      if (std::ranges::find(carry->aggregates, aggregate) != carry->aggregates.end()) return;
      carry->keys.push_back(sql::render_expr(call));
      carry->aggregates.push_back(aggregate);
      carry->mergeable.push_back(merged_aggregate(aggregate, sqlkit::Expr(sqlkit::NullLit{}), registry_).has_value());
    });
    slot = std::move(carry);
    return slot.get();
  }

  // Whether one of the names begins with the prefix of the engine's names.
  static bool names_engine_identifier(const std::vector<std::string>& names) {
    return std::ranges::any_of(names, [](const std::string& name) { return is_engine_name(name); });
  }

  static std::unexpected<RewriteError> refuse_engine_names() {
    return refuse_statement("a query whose derived tables use names beginning with __lumaret_, which the engine "
                            "keeps for its own columns, cannot have its aggregate policies carried after a *");
  }

  std::unexpected<RewriteError> refuse(const PolicyCarry& policy, std::string_view through) const {
    return refuse_statement(fmt::format("an aggregate policy on {} cannot be checked where its rows are "
                                        "aggregated: they reach that SELECT through {}",
                                        fmt::join(policy.compiled->policy.sources, ", "), through));
  }

  // The CTE a table name reads, innermost WITH first; none for a base table.
  const CteScope::Entry* cte_of(const TableKey& key) const { return find_cte(std::string(key.as_str())).first; }

  std::pair<const CteScope::Entry*, const CteScope*> find_cte(const std::string& key) const {
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope)
      if (const CteScope::Entry* entry = (*scope)->find(key)) return {entry, *scope};
    return {nullptr, nullptr};
  }

  static std::optional<std::string> cte_name_of(const sqlkit::TableFactor& factor) {
    const auto* table = factor.get_if<sqlkit::Table>();
    if (!table || table->args || table->name.parts.size() != 1) return std::nullopt;
    return std::string(statement_table_key(table->name).as_str());
  }

  // A CTE read by name becomes a derived table holding the CTE's query as written, under the name it is
  // read by. Refused when the query would read other tables there than where the CTE is defined.
  Done inline_cte(sqlkit::TableFactor& factor) {
    auto key = cte_name_of(factor);
    if (!key) return {};
    auto [entry, scope] = find_cte(*key);
    if (!entry) return {};
    const auto& table = std::get<sqlkit::Table>(factor);
    if (scope->recursive || table.sample)
      return refuse_statement(fmt::format("CTE {} carries the rows of an aggregate policy into a SELECT that "
                                          "aggregates them, and cannot be read there as a derived table",
                                          entry->cte.alias.name.value));
    if (names_engine_identifier(sqlkit::identifiers(*entry->cte.query))) return refuse_engine_names();
    if (auto shadowed = shadowed_reads(*entry->cte.query, scope, entry))
      return refuse_statement(fmt::format("CTE {} reads {}, which means another table where it is read",
                                          entry->cte.alias.name.value, *shadowed));
    sqlkit::TableAlias alias = table.alias ? *table.alias : sqlkit::TableAlias{table.name.parts.front(), {}};
    if (alias.columns.empty()) alias.columns = entry->cte.alias.columns;
    factor = sqlkit::Derived{false, *entry->cte.query, std::move(alias)};
    return {};
  }

  // A table name of `query`, the query of the CTE `self` of `home`, that resolves here to a CTE of a WITH
  // nested inside `home`, or to `self` or a CTE after it in `home` (which the query does not see where it is
  // written): read elsewhere, the query would read another table.
  std::optional<std::string> shadowed_reads(const sqlkit::Query& query, const CteScope* home,
                                            const CteScope::Entry* self) const {
    std::optional<std::string> found;
    for (const TableKey& key : query_table_keys(query)) {
      auto [entry, scope] = find_cte(std::string(key.as_str()));
      if (!entry) continue;
      if (scope == home) {
        if (entry >= self) found = std::string(key.as_str());
        continue;
      }
      auto at = std::ranges::find(scopes_, scope);
      auto home_at = std::ranges::find(scopes_, home);
      if (at > home_at) found = std::string(key.as_str());
    }
    return found;
  }

  static TableKeySet query_table_keys(const sqlkit::Query& query) {
    sqlkit::Statement statement = sql::statement_from_query(query);
    return statement_table_keys(statement);
  }

  // The base tables whose rows flow into the rows of a FROM factor, through derived tables, CTEs and set
  // operations (not through subqueries in expressions).
  std::expected<TableKeySet, RewriteError> factor_tables(const sqlkit::TableFactor& factor) {
    TableKeySet tables;
    if (const auto* derived = factor.get_if<sqlkit::Derived>()) {
      if (!carries_rows(*derived)) return tables;
      add_query_tables(*derived->subquery, tables);
    } else if (auto key = cte_name_of(factor)) {
      if (const CteScope::Entry* entry = find_cte(*key).first) add_query_tables(*entry->cte.query, tables);
    }
    if (too_complex_) return refuse_too_complex();
    return tables;
  }

 public:
  bool too_complex() const { return too_complex_; }

  static std::unexpected<RewriteError> refuse_too_complex() {
    return refuse_statement("CTEs that read each other too many times over to follow the rows of an aggregate "
                            "policy's tables");
  }

 private:

  void add_query_tables(const sqlkit::Query& query, TableKeySet& tables) {
    // CTEs that read each other in a cycle, or several times over, would be followed for ever: past a
    // budget of walks, or where the stack would not hold a further level, the statement is refused
    // (`too_complex`). No chain is cut short: every table whose rows arrive is found.
    if (++table_walks_ > MAX_TABLE_WALKS || !check_stack_room()) {
      too_complex_ = true;
      return;
    }
    std::optional<CteScope> own;
    if (query.with) own = scope_of(*query.with);
    if (own) scopes_.push_back(&*own);
    add_set_expr_tables(*query.body, tables);
    if (own) scopes_.pop_back();
  }

  void add_set_expr_tables(const sqlkit::SetExpr& body, TableKeySet& tables) {
    if (const auto* select = body.get_if<sqlkit::Select>()) {
      for (const TableOccurrence& occurrence : select_table_occurrences(*select)) {
        if (const CteScope::Entry* entry = cte_of(occurrence.key)) add_query_tables(*entry->cte.query, tables);
        else tables.insert(occurrence.key);
      }
      each_from_factor(*select, [&](const sqlkit::TableFactor& factor) {
        const auto* derived = factor.get_if<sqlkit::Derived>();
        if (derived && carries_rows(*derived)) add_query_tables(*derived->subquery, tables);
      });
    } else if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) {
      add_query_tables(*nested->query, tables);
    } else if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
      add_set_expr_tables(*operation->left, tables);
      add_set_expr_tables(*operation->right, tables);
    } else if (const auto* table = body.get_if<sqlkit::TableQuery>()) {
      if (const CteScope::Entry* entry = cte_of(statement_table_key(table->name)))
        add_query_tables(*entry->cte.query, tables);
      else tables.insert(statement_table_key(table->name));
    }
  }

  bool reads_policy(const sqlkit::SetExpr& body, const PolicyCarry& policy) {
    TableKeySet tables;
    add_set_expr_tables(body, tables);
    if (too_complex_) return true;
    return std::ranges::any_of(policy.compiled->source_keys, [&](const TableKey& k) { return tables.contains(k); });
  }

  const PolicyStore& store_;
  const AggregateRegistry& registry_;
  const RewriteContext& context_;
  DerivedPolicyPrep& prep_;
  // The WITH clauses in reach, innermost last.
  std::vector<const CteScope*> scopes_;
  absl::flat_hash_map<std::size_t, std::unique_ptr<PolicyCarry>> carries_;
  // Whether a SELECT above the one being followed groups the rows (the consumer, or a SELECT on the way).
  bool grouped_above_ = false;
  // Whether a hidden column follows the columns of a `*` (or another item of several columns).
  bool appended_after_unknown_names_ = false;
  // Whether the consumer mentions no name of the engine's, and the EXISTS checks of its groups made apart.
  bool split_names_free_ = false;
  std::vector<sqlkit::Expr> split_checks_;
  static constexpr std::size_t MAX_TABLE_WALKS = 4096;
  std::size_t table_walks_ = 0;
  bool too_complex_ = false;
  // Per SELECT that is a query's body, that query's ORDER BY, whose positions move with items put in front.
  absl::flat_hash_map<const sqlkit::Select*, std::optional<sqlkit::OrderBy>*> orders_;
  // Per SELECT, the names (ASCII lower-cased) of the columns it hands up, appended or through its *.
  absl::flat_hash_map<const sqlkit::Select*, absl::flat_hash_set<std::string>> output_names_;
  // Per SELECT given items or asked about them, its items' names (`item_names`).
  absl::flat_hash_map<const sqlkit::Select*, ItemNames> item_names_;
  // Per SELECT whose rows were followed, what it reads (`select_reads`).
  absl::flat_hash_map<const sqlkit::Select*, SelectReads> select_reads_;
  // The UNION chains a DISTINCT took over, by their heads, and the UNIONs among them that keep their DISTINCT
  // over rows that carry their identities.
  absl::flat_hash_map<const sqlkit::SetOperation*, UnionChain> distinct_unions_;
  absl::flat_hash_set<const sqlkit::SetOperation*> deduped_unions_;
};

}  // namespace

std::vector<PolicyResolutionAction> carried_check_actions(const PolicyStore& store, std::vector<CarriedCheck> checks) {
  std::vector<PolicyResolutionAction> actions;
  for (CarriedCheck& carried : checks)
    if (const CompiledPolicy* compiled = store.live_policy(carried.policy_id))
      actions.push_back(policy_resolution_action(compiled->policy, carried.policy_id, std::move(carried.check)));
  return actions;
}

std::string hidden_policy_column_name(std::size_t policy_id, std::string_view printed_argument) {
  std::string cleaned;
  for (char c : printed_argument) {
    if (std::string_view(". ()*+-/").find(c) != std::string_view::npos) cleaned += '_';
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') cleaned += c;
  }
  return sql::lumaret_filter_temp_column(fmt::format("policy_{}_{}", policy_id, cleaned));
}

std::shared_ptr<const CteScope> cte_scope_of(const sqlkit::With& with) {
  return std::make_shared<const CteScope>(scope_of(with));
}

std::expected<std::optional<DerivedPolicyPrep>, RewriteError> plan_derived_policy_propagations(
    const PolicyStore& store, sqlkit::Select& select, const AggregateRegistry& registry,
    const RewriteContext& context) {
  const bool windowed = !scope_aggregate_windows(select, context).empty();
  if (!windowed && !select_is_aggregation(select, registry)) return std::nullopt;
  DerivedPolicyPrep prep;
  Carrier carrier(store, registry, context, prep);
  if (auto done = carrier.plan_consumer(select, prep.checks); !done)
    return std::unexpected(std::move(done.error()));
  if (carrier.too_complex()) return Carrier::refuse_too_complex();
  if (prep.policy_ids.empty()) return std::nullopt;
  // Over windows, the checks of the carried rows are filters (REMOVE) or kill conditions (KILL).
  if (windowed)
    for (std::size_t id : prep.policy_ids)
      if (const CompiledPolicy* compiled = store.live_policy(id);
          compiled && compiled->policy.on_fail.kind() != Resolution::Kind::Remove &&
          compiled->policy.on_fail.kind() != Resolution::Kind::Kill)
        return refuse_statement(fmt::format("window aggregates over rows that a derived table or CTE carries from "
                                            "a table with a {} aggregate policy are not supported yet",
                                            compiled->policy.on_fail.as_label()));
  return prep;
}

}  // namespace lumaret::rewriter
