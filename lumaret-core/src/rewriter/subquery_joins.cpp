#include "rewriter/subquery_joins.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "query_analysis.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/derived_propagation.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/kept_groups.hpp"
#include "rewriter/key_comparison.hpp"
#include "rewriter/plan/applicability.hpp"
#include "rewriter/policy_comparison.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/builders.hpp"
#include "sql/expr.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "sql/unqualify.hpp"
#include "statement_tables.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using sqlkit::Expr;

constexpr std::string_view EXISTS_ALIAS = "exists_subquery";
constexpr std::string_view IN_ALIAS = "in_subquery";

bool is_column_ref(const Expr& e) { return e.get_if<sqlkit::Ident>() || e.get_if<sqlkit::CompoundIdentifier>(); }

// The identifier that names the column a reference reads: the identifier, or a qualified name's last part.
std::optional<sqlkit::Ident> column_ident(const Expr& e) {
  if (const auto* ident = e.get_if<sqlkit::Ident>()) return *ident;
  if (const auto* compound = e.get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
    return compound->parts.back();
  return std::nullopt;
}

bool is_aggregate_call(const Expr& e, const AggregateRegistry& registry) {
  const auto* call = e.get_if<sqlkit::Function>();
  return call && !sql::is_window_call(*call) && registry.is_aggregate_call(*call);
}

bool is_window(const Expr& e) {
  const auto* call = e.get_if<sqlkit::Function>();
  return call && sql::is_window_call(*call);
}

// One conjunct of a policy that a join checks: the metric its derived table computes per key, and the
// comparison the metric must pass; both in the statement's dialect, reading the table under its name in the
// subquery.
struct JoinedPolicy {
  std::size_t id = 0;
  Expr metric;
  Expr threshold;
  std::string_view op;
};

// Whether every column `e` reads lies inside an aggregate call, and it holds no subquery or window call
// outside one: a value that a derived table grouped by any key can compute per key.
bool reads_aggregates_only(const Expr& e, const AggregateRegistry& registry) {
  bool loose = false;
  walk_exprs_pruned(e, [&](const Expr& x) {
    if (is_aggregate_call(x, registry)) return false;
    if (subquery_of(x) || is_window(x) || is_column_ref(x)) loose = true;
    return !loose;
  });
  return !loose;
}

// One conjunct of a policy's filter as a join checks it: `left op right` where the left side aggregates and
// the right side reads no column is the metric `left` compared with `right`; any other conjunct that reads
// aggregates only is a boolean metric that must be TRUE.
JoinedPolicy joined_conjunct(std::size_t id, Expr conjunct, const AggregateRegistry& registry) {
  while (auto* nested = conjunct.get_if<sqlkit::Nested>()) conjunct = Expr(std::move(*nested->expr));
  if (auto* binary = conjunct.get_if<sqlkit::BinaryOp>()) {
    auto op = comparison_text(binary->op);
    if (op && registry.expr_contains_aggregate(*binary->left) && !registry.expr_contains_aggregate(*binary->right) &&
        reads_aggregates_only(*binary->right, registry))
      return JoinedPolicy{id, std::move(*binary->left), std::move(*binary->right), *op};
  }
  return JoinedPolicy{id, std::move(conjunct), Expr(sqlkit::BoolLit{true}), "="};
}

// A named table of a FROM clause as column references see it: the one table of a subquery, or the outer
// table whose column a join's key is.
struct InnerTable {
  TableKey key;
  // The last part of the table's name, as written.
  std::string name;
  std::optional<std::string> alias;
  // The name that qualifies its columns, ASCII lower-cased: the alias, else the name's last part.
  std::string qualifier;
  // The catalog's columns of the table; null when the catalog does not know it.
  const std::vector<std::string>* columns = nullptr;
};

enum class Side : std::uint8_t { Inner, Outer, Unknown };

// Where a column reference of the subquery reads: its table (qualified by the table's name, or a bare name
// the catalog lists for it), an outer query (any other qualifier, or a bare name the table does not have),
// or unknown (a bare name of a table the catalog does not know, a name of three or more parts).
Side side_of(const Expr& reference, const InnerTable& inner) {
  if (const auto* ident = reference.get_if<sqlkit::Ident>()) {
    if (!inner.columns) return Side::Unknown;
    const std::string name = ascii_lower(ident->value);
    return std::ranges::any_of(*inner.columns, [&](const std::string& c) { return normalize_key(c) == name; })
               ? Side::Inner
               : Side::Outer;
  }
  const auto* compound = reference.get_if<sqlkit::CompoundIdentifier>();
  if (!compound || compound->parts.size() != 2) return Side::Unknown;
  return ascii_lower(compound->parts.front().value) == inner.qualifier ? Side::Inner : Side::Outer;
}

// Whether every column `e` reads is the inner table's, and it holds neither a subquery nor a window call:
// it means the same inside a derived table of that table.
bool reads_inner_only(const Expr& e, const InnerTable& inner) {
  bool inner_only = true;
  walk_exprs_pruned(e, [&](const Expr& x) {
    if (!inner_only) return false;
    if (subquery_of(x) || is_window(x)) inner_only = false;
    else if (is_column_ref(x)) inner_only = side_of(x, inner) == Side::Inner;
    else return true;
    return false;
  });
  return inner_only;
}

// The SELECT of a subquery that can become a derived table of its one named table: a plain SELECT with no
// clause that the join would drop or that reads rows in another way (WITH, ORDER BY, limits, sampling,
// windows, DISTINCT ON, an alias list renaming the table's columns).
const sqlkit::Select* joinable_select(const sqlkit::Query& query) {
  if (query.with || query.order_by || query.limit_by || query.limit || query.offset || query.fetch ||
      !query.locks.empty() || !query.settings.empty() || query.format)
    return nullptr;
  const auto* select = query.body->get_if<sqlkit::Select>();
  if (!select || select->from.size() != 1 || !select->from.front().joins.empty() || select->prewhere ||
      select->qualify || !select->windows.empty() || (select->distinct && select->distinct->on_form))
    return nullptr;
  const auto* table = select->from.front().relation.get_if<sqlkit::Table>();
  if (!table || table->args || table->sample || table->with_ordinality || table->final || table->name.parts.empty() ||
      (table->alias && !table->alias->columns.empty()))
    return nullptr;
  return select;
}

// Whether a CTE in reach has the table's name: the subquery then reads the CTE, whose columns the catalog
// does not tell.
bool named_by_cte(const TableKey& key, const RewriteContext& context) {
  return std::ranges::any_of(context.cte_scopes, [&](const std::shared_ptr<const CteScope>& scope) {
    return std::ranges::any_of(scope->ctes(), [&](const CteScope::Entry& cte) { return cte.key == key.as_str(); });
  });
}

// The table as the references of the SELECT whose FROM names it read it.
InnerTable table_read(const sqlkit::Table& table, const TableCatalog& catalog) {
  InnerTable read{statement_table_key(table.name), table.name.parts.back().value, std::nullopt, "", nullptr};
  if (table.alias) read.alias = table.alias->name.value;
  read.qualifier = ascii_lower(read.alias ? *read.alias : read.name);
  read.columns = catalog.columns(read.key.as_str());
  return read;
}

InnerTable inner_table_of(const sqlkit::Select& select, const TableCatalog& catalog) {
  return table_read(*select.from.front().relation.get_if<sqlkit::Table>(), catalog);
}

// The policies a join of the subquery reading `inner` takes, in id order, one entry per conjunct: the active
// REMOVE policies on that table alone whose constraint aggregates and reads no column outside an aggregate,
// when the outer SELECT does not read the table.
std::expected<std::vector<JoinedPolicy>, RewriteError> joinable_policies(const LumaretRewriter& engine,
                                                                       const InnerTable& inner,
                                                                       const TableKeySet& outer,
                                                                       const RewriteContext& context) {
  std::vector<JoinedPolicy> joined;
  if (outer.contains(inner.key)) return joined;
  const TableKeySet tables{inner.key};
  AliasByBase aliases;
  // Unaliased, the table is read by the name the statement writes (PostgreSQL tells "Orders" from orders).
  aliases.insert(std::string_view(inner.key.as_str()), inner.alias ? *inner.alias : inner.name);
  RewriteStatsCell* stats = context.collect_stats ? &engine.stats() : nullptr;
  for (std::size_t id : engine.store.candidate_scope_lookup(tables, std::nullopt, false).iter()) {
    const CompiledPolicy* compiled = engine.store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    if (policy.on_fail.kind() != Resolution::Kind::Remove || policy.sink || !policy.dimension_tables.empty() ||
        compiled->source_keys.size() != 1 || compiled->source_keys.front() != inner.key ||
        compiled->names_output ||
        compiled_policy_applicability(*compiled, tables, std::nullopt, false) != PolicyApplicability::Applicable)
      continue;
    ConstraintExprCtx source{engine.store, id, stats};
    auto constraint = source.expr(policy.constraint);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    if (!context.registry->expr_contains_aggregate(*constraint) ||
        !reads_aggregates_only(*constraint, *context.registry))
      continue;
    auto filter = build_single_alias_tvr_filter_expr(policy, context, aliases, true, source);
    if (!filter) return std::unexpected(std::move(filter.error()));
    for (Expr& conjunct : flatten_and(std::move(*filter)))
      joined.push_back(joined_conjunct(id, std::move(conjunct), *context.registry));
  }
  return joined;
}

// How one EXISTS or IN conjunct becomes a join.
struct JoinPlan {
  std::size_t conjunct = 0;
  bool exists = false;
  InnerTable inner;
  // The derived table's SELECT, without its items: the subquery's FROM and WHERE (the correlation left
  // out), and for an IN subquery that groups by its key, its GROUP BY and HAVING.
  sqlkit::Select derived;
  // The key the derived table groups by and returns, and the name an IN item gives it.
  Expr inner_key;
  std::optional<sqlkit::Ident> key_alias;
  // What the key is matched with in the outer SELECT.
  Expr outer_key;
  std::vector<JoinedPolicy> policies;
  // NOT EXISTS: the derived table is left-joined, and an outer row is kept where its key's checks do not
  // all hold (no row of the key among them).
  bool negated = false;
};

// The derived table's SELECT for the subquery's FROM and `where`.
sqlkit::Select derived_base(const sqlkit::Select& subquery, std::optional<Expr> where) {
  sqlkit::Select derived;
  derived.from = subquery.from;
  derived.selection = std::move(where);
  return derived;
}

// An EXISTS (SELECT ... FROM t WHERE t.k = outer.x AND r) whose correlation the join can carry.
std::expected<std::optional<JoinPlan>, RewriteError> plan_exists(const LumaretRewriter& engine, const Expr& conjunct,
                                                                 const TableKeySet& outer,
                                                                 const RewriteContext& context) {
  const auto* exists = conjunct.get_if<sqlkit::Exists>();
  if (!exists) return std::nullopt;
  const sqlkit::Select* subquery = joinable_select(*exists->subquery);
  if (!subquery || !subquery->selection || !subquery->group_by.empty() || subquery->having ||
      select_is_aggregation(*subquery, *context.registry))
    return std::nullopt;
  // The items are not read: a subquery among them would go unread.
  bool unread_subquery = false;
  for_each_item_expr(subquery->projection,
                     [&](const Expr& e) { unread_subquery = unread_subquery || contains_subquery(e); });
  if (unread_subquery) return std::nullopt;

  InnerTable inner = inner_table_of(*subquery, engine.catalog);
  if (named_by_cte(inner.key, context)) return std::nullopt;
  std::vector<Expr> conjuncts = flatten_and(*subquery->selection);
  std::optional<std::size_t> key;
  bool inner_first = false;
  for (std::size_t n = 0; n < conjuncts.size() && !key; ++n) {
    const auto* equality = conjuncts[n].get_if<sqlkit::BinaryOp>();
    if (!equality || equality->op != sqlkit::BinaryOperator::Eq || !is_column_ref(*equality->left) ||
        !is_column_ref(*equality->right))
      continue;
    Side left = side_of(*equality->left, inner);
    Side right = side_of(*equality->right, inner);
    if ((left == Side::Inner && right == Side::Outer) || (left == Side::Outer && right == Side::Inner)) {
      key = n;
      inner_first = left == Side::Inner;
    }
  }
  if (!key) return std::nullopt;
  const auto& equality = *conjuncts[*key].get_if<sqlkit::BinaryOp>();
  const Expr& inner_key = inner_first ? *equality.left : *equality.right;
  const Expr& outer_key = inner_first ? *equality.right : *equality.left;

  // The rest must read the table alone; the same correlation written again goes with it.
  std::vector<Expr> remaining;
  for (const Expr& c : conjuncts) {
    if (const auto* other = c.get_if<sqlkit::BinaryOp>(); other && other->op == sqlkit::BinaryOperator::Eq) {
      const Expr& left = *other->left;
      const Expr& right = *other->right;
      if ((left == inner_key && right == outer_key) || (left == outer_key && right == inner_key)) continue;
    }
    if (!reads_inner_only(c, inner)) return std::nullopt;
    remaining.push_back(c);
  }

  auto policies = joinable_policies(engine, inner, outer, context);
  if (!policies) return std::unexpected(std::move(policies.error()));
  if (policies->empty()) return std::nullopt;
  sqlkit::Select derived = derived_base(*subquery, rebuild_and(std::move(remaining)));
  return JoinPlan{0,         true,        std::move(inner),     std::move(derived), inner_key,
                  std::nullopt, outer_key, std::move(*policies), exists->negated};
}

// x IN (SELECT k FROM t WHERE r [GROUP BY k HAVING h]), not correlated.
std::expected<std::optional<JoinPlan>, RewriteError> plan_in(const LumaretRewriter& engine, const Expr& conjunct,
                                                             const TableKeySet& outer, const RewriteContext& context) {
  const auto* in = conjunct.get_if<sqlkit::InSubquery>();
  if (!in || in->negated || !is_column_ref(*in->expr)) return std::nullopt;
  const sqlkit::Select* subquery = joinable_select(*in->subquery);
  if (!subquery || subquery->projection.size() != 1) return std::nullopt;
  const Expr* key = select_item_expr_if(subquery->projection.front());
  if (!key) return std::nullopt;
  InnerTable inner = inner_table_of(*subquery, engine.catalog);
  if (named_by_cte(inner.key, context) || !reads_inner_only(*key, inner) ||
      context.registry->expr_contains_aggregate(*key) ||
      (subquery->selection && !reads_inner_only(*subquery->selection, inner)))
    return std::nullopt;

  // Grouped by the key alone, the subquery's groups are the keys: its HAVING stays. Any other grouping
  // returns values that no key of the table stands for.
  const sqlkit::GroupBy& group_by = subquery->group_by;
  const bool grouped_by_key = !group_by.all && group_by.modifiers.empty() && group_by.exprs.size() == 1 &&
                              sql::expr_keys_equal(group_by.exprs.front(), *key);
  if (grouped_by_key) {
    if (subquery->having && !reads_inner_only(*subquery->having, inner)) return std::nullopt;
  } else if (select_is_aggregation(*subquery, *context.registry)) {
    return std::nullopt;
  }

  auto policies = joinable_policies(engine, inner, outer, context);
  if (!policies) return std::unexpected(std::move(policies.error()));
  if (policies->empty()) return std::nullopt;
  sqlkit::Select derived = derived_base(*subquery, subquery->selection);
  if (grouped_by_key) {
    derived.group_by = group_by;
    derived.having = subquery->having;
  }
  std::optional<sqlkit::Ident> key_alias;
  if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&subquery->projection.front()))
    key_alias = aliased->alias;
  return JoinPlan{0, false, std::move(inner), std::move(derived), *key, std::move(key_alias), *in->expr,
                  std::move(*policies)};
}

// The FROM item whose relations the outer key reads, so that the join's ON condition sees them: the item
// of the relation its qualifier names, or for a bare name the one item with a table the catalog gives that
// column. None when that cannot be told: the key is then matched in WHERE.
std::optional<std::size_t> from_item_of(const Expr& key, const sqlkit::Select& select, const TableCatalog& catalog) {
  std::optional<std::string> qualifier;
  if (const auto* compound = key.get_if<sqlkit::CompoundIdentifier>()) {
    if (compound->parts.size() != 2) return std::nullopt;
    qualifier = ascii_lower(compound->parts.front().value);
  }
  const std::string column = ascii_lower(column_ident(key)->value);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < select.from.size(); ++i) {
    bool here = false;
    auto look = [&](const sqlkit::TableFactor& factor) {
      std::optional<std::string> name;
      const std::vector<std::string>* columns = nullptr;
      if (const auto* table = factor.get_if<sqlkit::Table>()) {
        name = table->alias ? table->alias->name.value : table->name.parts.back().value;
        if (!table->args && (!table->alias || table->alias->columns.empty()))
          columns = catalog.columns(statement_table_key(table->name).as_str());
      } else if (const auto* derived = factor.get_if<sqlkit::Derived>(); derived && derived->alias) {
        name = derived->alias->name.value;
      } else if (const auto* function = factor.get_if<sqlkit::TableFunction>(); function && function->alias) {
        name = function->alias->name.value;
      } else if (const auto* nested = factor.get_if<sqlkit::NestedJoin>(); nested && nested->alias) {
        name = nested->alias->name.value;
      }
      if (qualifier) here = here || (name && ascii_lower(*name) == *qualifier);
      else if (columns)
        here = here || std::ranges::any_of(*columns, [&](const std::string& c) { return normalize_key(c) == column; });
    };
    const sqlkit::TableWithJoins& item = select.from[i];
    for_each_nested_factor(item.relation, look);
    for (const sqlkit::Join& join : item.joins) for_each_nested_factor(join.relation, look);
    if (!here) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// A wildcard of the outer SELECT that would return the derived table's columns too.
bool returns_every_column(const sqlkit::Select& select, SqlDialect dialect) {
  return std::ranges::any_of(select.projection, [&](const sqlkit::SelectItem& item) {
    return std::holds_alternative<sqlkit::Wildcard>(item) ||
           (is_multi_column_item(item, dialect) && !std::holds_alternative<sqlkit::QualifiedWildcard>(item));
  });
}

// Whether every policy naming the table `read` has one of the resolutions `allowed`.
bool resolved_only_by(const PolicyStore& store, const InnerTable& read,
                      std::initializer_list<Resolution::Kind> allowed) {
  if (!store.names_table(read.key) && store.policies_naming_table(normalize_key(read.name)).empty()) return true;
  for (std::size_t id : store.policies_naming_table(normalize_key(read.name))) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled || std::ranges::find(allowed, compiled->policy.on_fail.kind()) == allowed.end()) return false;
  }
  return true;
}

// Whether the statement reads the rows of the table `read` with the values they hold: every policy on it
// removes rows, stops the statement (REMOVE, KILL) or hands a flag to a function that returns the whole
// result or none of it (RELATION UDF); none hands a row to a function that could replace it. The rows that
// survive the SELECT's own conditions on such a table are among those the conditions keep of the table as
// stored.
bool keeps_values_as_read(const PolicyStore& store, const InnerTable& read) {
  return resolved_only_by(store, read,
                          {Resolution::Kind::Remove, Resolution::Kind::Kill, Resolution::Kind::RelationUdf});
}

// The keys a join's derived table needs, when the outer key is a column of a plain table of the SELECT
// whose policies keep its values as read (`keeps_values_as_read`) and that the SELECT's WHERE narrows by
// conditions on that table alone:
// `inner_key IN (SELECT outer_key FROM that table WHERE those conditions)`. Every outer row that
// survives the WHERE has its key among them, so the derived table loses only keys that meet no outer row,
// and computes its metrics over fewer keys. The table is read again, as written (its alias kept, in the
// innermost scope, so each name means what it meant), under no policy (`narrow_joined_rows` puts it in
// once the derived table is rewritten): the keys of rows that a policy removes or checks only add keys that
// meet no outer row.
std::optional<Expr> needed_keys(const LumaretRewriter& engine, const sqlkit::Select& select, const JoinPlan& plan,
                                const RewriteContext& context) {
  const std::optional<std::size_t> item = from_item_of(plan.outer_key, select, engine.catalog);
  if (!item || !select.selection) return std::nullopt;
  // A USING or NATURAL join of the item merges columns: a bare name there reads the merged column, whose
  // value comes from the other table on the rows this one does not match.
  if (std::ranges::any_of(select.from[*item].joins, [](const sqlkit::Join& join) {
        return std::holds_alternative<sqlkit::JoinUsing>(join.constraint) ||
               std::holds_alternative<sqlkit::JoinNatural>(join.constraint);
      }))
    return std::nullopt;
  const auto* table = select.from[*item].relation.get_if<sqlkit::Table>();
  if (!table || table->args || table->sample || table->with_ordinality || table->final || table->name.parts.empty() ||
      (table->alias && !table->alias->columns.empty()))
    return std::nullopt;
  const InnerTable outer = table_read(*table, engine.catalog);
  if (!outer.columns || named_by_cte(outer.key, context) || !keeps_values_as_read(engine.store, outer) ||
      side_of(plan.outer_key, outer) != Side::Inner)
    return std::nullopt;
  // The derived table's KILL, UDF and UI policies see the rows it reads: those stay all the rows of the
  // subquery's WHERE. A RELATION UDF's flag covers the rows it keeps, which hold every row of a key that meets
  // an outer row: a failing row of any other key changes no answer.
  if (!resolved_only_by(engine.store, plan.inner, {Resolution::Kind::Remove, Resolution::Kind::RelationUdf}))
    return std::nullopt;
  std::vector<Expr> narrowing;
  for (Expr& conjunct : flatten_and(*select.selection))
    if (plain_condition(conjunct) && reads_inner_only(conjunct, outer)) narrowing.push_back(std::move(conjunct));
  if (narrowing.empty()) return std::nullopt;

  sqlkit::Select keys;
  keys.projection.emplace_back(sqlkit::UnnamedExpr{plan.outer_key});
  keys.from.push_back(sqlkit::TableWithJoins{sqlkit::TableFactor(*table), {}});
  keys.selection = rebuild_and(std::move(narrowing));
  return Expr(sqlkit::InSubquery{plan.inner_key, sql::query_from_select(std::move(keys)), false});
}

// The named table of the SELECT's FROM clause whose column the outer key reads, as the key's references
// see it: the one relation its qualifier names, or for a bare name the one catalog table that lists the
// column, when every relation of the clause is a catalog table (another relation may hold a column of that
// name) and no USING or NATURAL join merges columns. None when that is not certain.
std::optional<InnerTable> outer_key_table(const Expr& key, const sqlkit::Select& select, const TableCatalog& catalog,
                                          const RewriteContext& context) {
  std::optional<std::string> qualifier;
  if (const auto* compound = key.get_if<sqlkit::CompoundIdentifier>()) {
    if (compound->parts.size() != 2) return std::nullopt;
    qualifier = ascii_lower(compound->parts.front().value);
  }
  const std::string column = ascii_lower(column_ident(key)->value);
  std::optional<InnerTable> found;
  bool unsure = false;
  for_each_from_factor(select, [&](const sqlkit::TableFactor& factor) {
    if (factor.is<sqlkit::NestedJoin>() && !std::visit([](const auto& f) { return f.alias.has_value(); }, factor))
      return;
    const auto* table = factor.get_if<sqlkit::Table>();
    if (!table || table->args || table->name.parts.empty() || (table->alias && !table->alias->columns.empty())) {
      const auto& alias = std::visit([](const auto& f) -> const auto& { return f.alias; }, factor);
      unsure = unsure || !qualifier || (alias && ascii_lower(alias->name.value) == *qualifier);
      return;
    }
    InnerTable read = table_read(*table, catalog);
    if (!qualifier && !read.columns) unsure = true;
    if (side_of(key, read) != Side::Inner) return;
    if (found) unsure = true;
    found = std::move(read);
  });
  const bool merged = std::ranges::any_of(select.from, [](const sqlkit::TableWithJoins& item) {
    return std::ranges::any_of(item.joins, [](const sqlkit::Join& join) {
      return std::holds_alternative<sqlkit::JoinUsing>(join.constraint) ||
             std::holds_alternative<sqlkit::JoinNatural>(join.constraint);
    });
  });
  if (unsure || !found || named_by_cte(found->key, context) || (!qualifier && merged)) return std::nullopt;
  return found;
}

// The comparison class of a column of a table (`exact_comparison_class` of its catalog type).
std::optional<std::string> column_class(const Expr& column, const InnerTable& table, const TableCatalog& catalog) {
  if (!is_column_ref(column) || side_of(column, table) != Side::Inner) return std::nullopt;
  std::optional<std::string> type = catalog.column_type(table.key.as_str(), column_ident(column)->value);
  return type ? exact_comparison_class(*type) : std::nullopt;
}

// Whether the join of a plan means what its subquery meant: the derived table groups the table's rows by
// the inner key, as `=` of the inner key's type and collation tells them apart, and the join matches each
// outer row with one group by `=` between the outer and the inner key, which may be looser (a NOCASE text
// against a text, a text against an integer, a BIGINT against a DOUBLE): one outer row would then meet
// several groups, each checked on part of the rows the subquery matched, and come back once per group. So
// both keys must be columns of catalog tables whose types compare exactly as the grouping groups.
bool keys_compare_exactly(const JoinPlan& plan, const sqlkit::Select& select, const TableCatalog& catalog,
                          const RewriteContext& context) {
  const std::optional<InnerTable> outer = outer_key_table(plan.outer_key, select, catalog, context);
  if (!outer) return false;
  const std::optional<std::string> inner_class = column_class(plan.inner_key, plan.inner, catalog);
  return inner_class && inner_class == column_class(plan.outer_key, *outer, catalog);
}

// Puts the plan's derived table into the SELECT and returns what it did.
void join_subquery(sqlkit::Select& select, JoinPlan plan, NameAllocator& names,
                   const absl::flat_hash_set<std::string>& outer_names, const TableCatalog& catalog,
                   SubqueryJoins& out) {
  const std::string alias = names.unused(plan.exists ? EXISTS_ALIAS : IN_ALIAS);
  // The derived table's columns: the key under the name the subquery gives it where the SELECT names
  // nothing so and the rewrite gave no such name, then one metric per policy.
  std::optional<sqlkit::Ident> natural = plan.key_alias ? plan.key_alias : column_ident(plan.inner_key);
  sqlkit::Ident key_name;
  if (natural && !outer_names.contains(ascii_lower(natural->value)) && !names.given_for(natural->value)) {
    key_name = *natural;
  } else {
    key_name = alias_ident(names.unused(natural ? natural->value : sql::lumaret_filter_temp_column("in_key")));
  }

  sqlkit::Select derived = std::move(plan.derived);
  const bool as_written = !plan.exists && !plan.key_alias && natural && key_name == *natural;
  if (as_written) derived.projection.emplace_back(sqlkit::UnnamedExpr{plan.inner_key});
  else derived.projection.emplace_back(sqlkit::ExprWithAlias{plan.inner_key, key_name});
  if (derived.group_by.empty()) derived.group_by.exprs.push_back(plan.inner_key);

  for (std::size_t n = 0; n < plan.policies.size(); ++n) {
    JoinedPolicy& policy = plan.policies[n];
    const std::string base = plan.exists ? fmt::format("agg_{}", n)
                                         : sql::lumaret_filter_temp_column(fmt::format("in_metric_{}", policy.id));
    const std::string metric = names.unused(base);
    // The EXISTS join reads its one table by its own name: the metric needs no qualifier.
    Expr value = plan.exists && !plan.inner.alias ? sql::unqualify_table_refs(std::move(policy.metric), plan.inner.name)
                                                   : std::move(policy.metric);
    derived.projection.emplace_back(sqlkit::ExprWithAlias{std::move(value), alias_ident(metric)});
    out.checks.push_back(ExtraQmkFilter{alias, metric, std::move(policy.threshold), policy.op, plan.negated});
    out.handled.insert(policy.id);
  }

  const std::optional<std::size_t> item = from_item_of(plan.outer_key, select, catalog);
  Expr condition = sql::binary_comparison(
      std::move(plan.outer_key), sqlkit::BinaryOperator::Eq,
      Expr(sqlkit::CompoundIdentifier{{alias_ident(alias), std::move(key_name)}}));
  sqlkit::TableFactor relation =
      sqlkit::Derived{false, sql::query_from_select(std::move(derived)), sqlkit::TableAlias{alias_ident(alias), {}}};
  sqlkit::Query* query = relation.get_if<sqlkit::Derived>()->subquery.get();
  if (item) {
    sqlkit::Join join;
    join.relation = std::move(relation);
    if (plan.negated) join.kind = sqlkit::JoinKind::Left;
    join.constraint = sqlkit::JoinOn{std::move(condition)};
    select.from[*item].joins.push_back(std::move(join));
  } else {
    select.from.push_back(sqlkit::TableWithJoins{std::move(relation), {}});
    add_filter(select, std::move(condition), false);
  }
  PolicyIdSet ids;
  for (const JoinedPolicy& policy : plan.policies) ids.insert(policy.id);
  out.joined.push_back(JoinedSubquery{query, plan.inner.key, std::move(ids)});
}

// Whether a conjunct of the AND chain is an EXISTS or IN subquery.
bool has_subquery_conjunct(const Expr& where) {
  return std::ranges::any_of(conjuncts_in_place(where),
                             [](const Expr* e) { return e->is<sqlkit::Exists>() || e->is<sqlkit::InSubquery>(); });
}

using Planner = std::expected<std::optional<JoinPlan>, RewriteError> (*)(const LumaretRewriter&, const Expr&,
                                                                        const TableKeySet&, const RewriteContext&);

// The conjuncts of WHERE that `plan` accepts become joins; the others stay, in their order.
std::expected<SubqueryJoins, RewriteError> join_conjuncts_of(const LumaretRewriter& engine, sqlkit::Select& select,
                                                             const RewriteContext& context, Planner plan) {
  SubqueryJoins out;
  if (!select.selection || select.from.empty() || context.sink_table || engine.store.aggregating_count() == 0 ||
      !has_subquery_conjunct(*select.selection) || returns_every_column(select, context.dialect))
    return out;
  const TableKeySet outer = TableScope::from_select(select).direct_tables;
  std::vector<Expr> conjuncts = flatten_and(*select.selection);
  std::vector<JoinPlan> plans;
  for (std::size_t n = 0; n < conjuncts.size(); ++n) {
    auto planned = plan(engine, conjuncts[n], outer, context);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (!*planned || !keys_compare_exactly(**planned, select, engine.catalog, context)) continue;
    // A left join goes beside the FROM item of the outer key.
    if ((*planned)->negated && !from_item_of((*planned)->outer_key, select, engine.catalog)) continue;
    (*planned)->conjunct = n;
    plans.push_back(std::move(**planned));
  }
  if (plans.empty()) return out;

  std::vector<Expr> kept;
  for (std::size_t n = 0, next = 0; n < conjuncts.size(); ++n) {
    if (next < plans.size() && plans[next].conjunct == n) ++next;
    else kept.push_back(std::move(conjuncts[n]));
  }
  select.selection = rebuild_and(std::move(kept));
  absl::flat_hash_set<std::string> outer_names;
  for (const std::string& name : sqlkit::identifiers(select)) outer_names.insert(ascii_lower(name));
  for (JoinPlan& p : plans) {
    std::optional<Expr> needed = needed_keys(engine, select, p, context);
    join_subquery(select, std::move(p), *context.names, outer_names, engine.catalog, out);
    out.joined.back().needed_keys = std::move(needed);
  }
  return out;
}


// ---------------------------------------------------------------------------------------------------------
// Per-key checks of the subqueries that no join takes

// A policy table of a subquery's FROM clause, and the policies a join of it would take.
struct CheckedTable {
  InnerTable table;
  std::vector<JoinedPolicy> policies;
};

// The tables of a subquery's SELECT whose policies a join would check per key (`joinable_policies`), each
// read once by its name (a table read twice, sampled, or under an alias list renaming its columns is
// refused: the check could not tell which of its rows the key stands for).
std::expected<std::vector<CheckedTable>, RewriteError> checked_tables(const LumaretRewriter& engine,
                                                                      const sqlkit::Select& body,
                                                                      const TableKeySet& outer,
                                                                      const RewriteContext& context) {
  std::vector<CheckedTable> out;
  std::optional<RewriteError> error;
  for_each_from_factor(body, [&](const sqlkit::TableFactor& factor) {
    const auto* table = factor.get_if<sqlkit::Table>();
    if (error || !table || table->args || table->name.parts.empty()) return;
    InnerTable read = table_read(*table, engine.catalog);
    if (named_by_cte(read.key, context)) return;
    auto policies = joinable_policies(engine, read, outer, context);
    if (!policies) {
      error = std::move(policies.error());
      return;
    }
    if (policies->empty()) return;
    const bool twice =
        std::ranges::any_of(out, [&](const CheckedTable& seen) { return seen.table.key == read.key; });
    if (twice || table->sample || table->with_ordinality || table->final ||
        (table->alias && !table->alias->columns.empty())) {
      error = refuse_statement(fmt::format(
                  "a subquery that reads {} twice, sampled or with renamed columns cannot have its aggregate "
                  "policy checked per key",
                  read.name))
                  .error();
      return;
    }
    out.push_back(CheckedTable{std::move(read), std::move(*policies)});
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// Whether a SELECT computes groups of the rows it reads: its own scope then checks the policies on its
// groups.
bool aggregates(const sqlkit::Select& select, const RewriteContext& context) {
  return !select.group_by.empty() || select.having || select_is_aggregation(select, *context.registry);
}

// Whether the rows of an IN's subquery stand for the IN's value: its items are not an aggregate's value,
// whether or not it groups (groups finer than its item would each be checked on part of a key's rows).
bool keyed_rows(const sqlkit::Select& select, const RewriteContext& context) {
  return std::ranges::none_of(select.projection, [&](const sqlkit::SelectItem& item) {
    const Expr* e = select_item_expr_if(item);
    return e && context.registry->expr_contains_aggregate(*e);
  });
}

// The table of a subquery whose own scope would check its rows apart from the key they stand for, under a
// policy that a join checks per key: a SELECT (or an operand of a set operation) that reads such a table
// and does not aggregate, or, under an IN (`keyed`), whose items are no aggregate's value. None when the
// subquery's scopes check the policy on groups that mean what the subquery means, or no such policy applies.
std::expected<std::optional<std::string>, RewriteError> row_checked_table(const LumaretRewriter& engine,
                                                                          const sqlkit::SetExpr& body,
                                                                          const TableKeySet& outer,
                                                                          const RewriteContext& context,
                                                                          bool keyed) {
  if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
    auto left = row_checked_table(engine, *operation->left, outer, context, keyed);
    if (!left || *left) return left;
    return row_checked_table(engine, *operation->right, outer, context, keyed);
  }
  if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) {
    return row_checked_table(engine, *nested->query->body, outer, context, keyed);
  }
  const auto* select = body.get_if<sqlkit::Select>();
  if (!select || (aggregates(*select, context) && !(keyed && keyed_rows(*select, context)))) return std::nullopt;
  auto tables = checked_tables(engine, *select, outer, context);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (tables->empty()) return std::nullopt;
  return tables->front().table.name;
}

// Whether every column `e` reads is known to lie outside the FROM clause of `body`: qualified by a name
// none of its relations has, or bare where every relation is a catalog table without that column. Such an
// expression means the same inside a SELECT with that FROM clause.
bool reads_outside(const Expr& e, const sqlkit::Select& body, const TableCatalog& catalog) {
  std::vector<InnerTable> relations;
  // The names of the other relations, which the catalog does not describe.
  std::vector<std::string> others;
  bool listed = true;
  for_each_from_factor(body, [&](const sqlkit::TableFactor& factor) {
    if (factor.is<sqlkit::NestedJoin>() && !std::visit([](const auto& f) { return f.alias.has_value(); }, factor))
      return;
    const auto* table = factor.get_if<sqlkit::Table>();
    if (table && !table->args && !table->name.parts.empty() && (!table->alias || table->alias->columns.empty())) {
      relations.push_back(table_read(*table, catalog));
      listed = listed && relations.back().columns;
      return;
    }
    listed = false;
    const auto& alias = std::visit([](const auto& f) -> const auto& { return f.alias; }, factor);
    if (alias) others.push_back(ascii_lower(alias->name.value));
  });
  bool outside = true;
  walk_exprs_pruned(e, [&](const Expr& x) {
    if (!outside) return false;
    if (subquery_of(x)) outside = false;
    else if (!is_column_ref(x)) return true;
    else if (x.get_if<sqlkit::Ident>()) outside = listed && std::ranges::none_of(relations, [&](const InnerTable& r) {
                                                  return side_of(x, r) == Side::Inner;
                                                });
    else
      outside = std::ranges::none_of(relations, [&](const InnerTable& r) { return side_of(x, r) != Side::Outer; }) &&
                std::ranges::none_of(others, [&](const std::string& name) {
                  const auto* compound = x.get_if<sqlkit::CompoundIdentifier>();
                  return ascii_lower(compound->parts.front().value) == name;
                });
    return false;
  });
  return outside;
}

// The check of one policy over the rows of a subquery's FROM clause that its WHERE (and `key`, the
// correlation an IN subquery compares its item with) keeps: `(SELECT metric FROM ... WHERE ...) op
// threshold`. Its SELECT is recorded with the policy, so that its scope leaves the policy to the check.
Expr policy_check(const sqlkit::Select& body, const std::optional<Expr>& key, JoinedPolicy policy,
                  std::vector<CheckedSubquery>& out) {
  sqlkit::Select check;
  check.from = body.from;
  check.selection = body.selection;
  if (key) check.selection = check.selection ? sql::and_expr(std::move(*check.selection), *key) : *key;
  check.projection.emplace_back(sqlkit::UnnamedExpr{std::move(policy.metric)});
  sqlkit::Query query = sql::query_from_select(std::move(check));
  out.push_back(CheckedSubquery{query.body->get_if<sqlkit::Select>(), PolicyIdSet{policy.id}});
  return sql::binary_comparison(Expr(sqlkit::Subquery{std::move(query)}), *comparison_operator(policy.op),
                                std::move(policy.threshold));
}

// Whether an expression has one value per row wherever it is evaluated again, as far as its tree tells:
// every call in it that is no aggregate, in its subqueries too, reads a column (`random()`, `nextval('s')`
// or `uuid()` read none, and a copy of them would draw other values).
bool evaluates_alike(const Expr& e, const AggregateRegistry& registry);

bool query_evaluates_alike(const sqlkit::SetExpr& body, const AggregateRegistry& registry) {
  if (const auto* operation = body.get_if<sqlkit::SetOperation>())
    return query_evaluates_alike(*operation->left, registry) && query_evaluates_alike(*operation->right, registry);
  if (const auto* nested = body.get_if<sqlkit::NestedQuery>())
    return query_evaluates_alike(*nested->query->body, registry);
  const auto* select = body.get_if<sqlkit::Select>();
  if (!select) return false;
  bool alike = true;
  for_each_select_expr(*select, [&](const Expr& e) { alike = alike && evaluates_alike(e, registry); });
  return alike;
}

bool evaluates_alike(const Expr& e, const AggregateRegistry& registry) {
  return sql::walk_exprs(e, [&](const Expr& x) {
    if (const sqlkit::Query* query = subquery_of(x); query && !query_evaluates_alike(*query->body, registry))
      return false;
    if (!x.is<sqlkit::Function>() || is_aggregate_call(x, registry)) return true;
    return !sql::walk_exprs(x, [&](const Expr& y) { return &y == &x || !is_column_ref(y); });
  });
}

// The checks of every policy of the tables, ANDed; the subquery's SELECT is recorded with them. Refused
// where the copies of the subquery's clauses (and the key) that the checks read could hold other rows.
std::expected<Expr, RewriteError> table_checks(const sqlkit::Select& body, const std::optional<Expr>& key,
                                               std::vector<CheckedTable> tables, const RewriteContext& context,
                                               std::vector<CheckedSubquery>& out) {
  const AggregateRegistry& registry = *context.registry;
  bool alike = !key || evaluates_alike(*key, registry);
  for (const sqlkit::TableWithJoins& item : body.from)
    for_each_from_item_expr(item, [&](const Expr& e) { alike = alike && evaluates_alike(e, registry); });
  if (!alike || (body.selection && !evaluates_alike(*body.selection, registry)))
    return refuse_statement(fmt::format(
        "the aggregate policy on {} is checked per key of a subquery whose conditions call a function that reads "
        "no column (it could draw other rows for the check)",
        tables.front().table.name));
  std::vector<Expr> checks;
  PolicyIdSet ids;
  for (CheckedTable& table : tables)
    for (JoinedPolicy& policy : table.policies) {
      ids.insert(policy.id);
      checks.push_back(policy_check(body, key, std::move(policy), out));
    }
  out.push_back(CheckedSubquery{&body, std::move(ids)});
  return *sql::and_exprs(std::move(checks));
}

// The per-key check of an IN conjunct whose subquery a join does not take: the IN's value compared with its
// one item, `value = item`, added to the subquery's WHERE. None when no such policy applies to it.
std::expected<std::optional<Expr>, RewriteError> in_check(const LumaretRewriter& engine,
                                                          const sqlkit::InSubquery& in, const TableKeySet& outer,
                                                          const RewriteContext& context,
                                                          std::vector<CheckedSubquery>& out) {
  auto at_risk = row_checked_table(engine, *in.subquery->body, outer, context, true);
  if (!at_risk) return std::unexpected(std::move(at_risk.error()));
  if (!*at_risk) return std::nullopt;
  const auto* body = in.subquery->body->get_if<sqlkit::Select>();
  const Expr* item = body && body->projection.size() == 1 ? select_item_expr_if(body->projection.front()) : nullptr;
  if (!item || in.subquery->with || !reads_outside(*in.expr, *body, engine.catalog))
    return refuse_statement(fmt::format(
        "the aggregate policy on {} is checked per key of an IN subquery, which needs one item, no WITH and a "
        "value whose columns are known to be the outer query's",
        **at_risk));
  auto tables = checked_tables(engine, *body, outer, context);
  if (!tables) return std::unexpected(std::move(tables.error()));
  // The IN's value on the left: SQLite compares `x IN (SELECT y ...)` as `x = y`, by the collation of x.
  auto checks = table_checks(*body, sql::binary_comparison(*in.expr, sqlkit::BinaryOperator::Eq, *item),
                             std::move(*tables), context, out);
  if (!checks) return std::unexpected(std::move(checks.error()));
  return std::move(*checks);
}

// An IN that is no conjunct of WHERE, or NOT IN, whose value and item the catalog shows comparing exactly as
// grouping by the item groups (`keys_compare_exactly`): the subquery keeps only the rows of its item's groups
// that pass, so that the IN reads what it would read from tables holding only allowed rows, NULLs included:
//   x NOT IN (SELECT k FROM t ... WHERE r ...)
//   x NOT IN (SELECT k FROM t ... WHERE r AND (k IN (SELECT k FROM t ... WHERE r GROUP BY k HAVING metric op
//             threshold) OR k IS NULL AND (SELECT metric FROM t ... WHERE r AND k IS NULL) op threshold) ...)
// (the copies of r read the copies of the FROM clause). True when it did so, false when no such policy
// applies; refused where the keys are not known to compare so.
std::expected<bool, RewriteError> keep_allowed_groups(const LumaretRewriter& engine, const sqlkit::Select& select,
                                                      sqlkit::InSubquery& in, const TableKeySet& outer,
                                                      const RewriteContext& context, std::vector<CheckedSubquery>& out) {
  auto at_risk = row_checked_table(engine, *in.subquery->body, outer, context, true);
  if (!at_risk) return std::unexpected(std::move(at_risk.error()));
  if (!*at_risk) return false;
  auto* body = in.subquery->body->get_if<sqlkit::Select>();
  const Expr* item = body && body->projection.size() == 1 ? select_item_expr_if(body->projection.front()) : nullptr;
  std::vector<CheckedTable> tables;
  if (item && !in.subquery->with) {
    auto found = checked_tables(engine, *body, outer, context);
    if (!found) return std::unexpected(std::move(found.error()));
    tables = std::move(*found);
  }
  const std::optional<InnerTable> value_table = outer_key_table(*in.expr, select, engine.catalog, context);
  const std::optional<std::string> item_class =
      tables.size() == 1 ? column_class(*item, tables.front().table, engine.catalog) : std::nullopt;
  if (!value_table || !item_class || item_class != column_class(*in.expr, *value_table, engine.catalog))
    return refuse_statement(fmt::format(
        "the aggregate policy on {} is checked per key of a NOT IN subquery, or an IN subquery outside the "
        "conjuncts of WHERE, only where its value and its one item are columns whose catalog types compare "
        "exactly",
        **at_risk));

  sqlkit::Select groups;
  groups.from = body->from;
  groups.selection = body->selection;
  groups.projection.emplace_back(sqlkit::UnnamedExpr{*item});
  groups.group_by.exprs.push_back(*item);
  std::vector<Expr> passes;
  PolicyIdSet ids;
  for (const JoinedPolicy& policy : tables.front().policies) {
    ids.insert(policy.id);
    passes.push_back(sql::binary_comparison(policy.metric, *comparison_operator(policy.op), policy.threshold));
  }
  groups.having = sql::and_exprs(std::move(passes));
  sqlkit::Query grouped = sql::query_from_select(std::move(groups));
  out.push_back(CheckedSubquery{grouped.body->get_if<sqlkit::Select>(), std::move(ids)});
  Expr null_item(sqlkit::IsCheck{*item, sqlkit::IsKind::Null, false});
  auto null_checks = table_checks(*body, null_item, std::move(tables), context, out);
  if (!null_checks) return std::unexpected(std::move(null_checks.error()));
  Expr null_group = sql::and_expr(null_item, std::move(*null_checks));
  Expr allowed(sqlkit::BinaryOp{Expr(sqlkit::InSubquery{*item, std::move(grouped), false}),
                                sqlkit::BinaryOperator::Or, Expr(sqlkit::Nested{std::move(null_group)})});
  body->selection = body->selection ? sql::and_expr(std::move(*body->selection), std::move(allowed))
                                    : Expr(sqlkit::Nested{std::move(allowed)});
  return true;
}

// The tables with a policy that a join would check per key (`joinable_policies`) whose rows a subquery reads
// one by one through its derived tables and CTEs: the rows of such a derived table are checked by its own
// scope, each alone, and stand for no key. Every set operation and DISTINCT hand such rows up (the operands
// of INTERSECT and EXCEPT check theirs one by one). A derived table or CTE that groups its rows (GROUP BY, an
// aggregate) hands up groups that its own scope checked, and is not followed. The tables that the subquery's
// own SELECT names are the per-key checks' (`checked_tables`).
class RowsThroughDerived {
 public:
  RowsThroughDerived(const LumaretRewriter& engine, const TableKeySet& outer, const RewriteContext& context)
      : engine_(engine), outer_(outer), context_(context) {}

  // Such a table of the subquery `query`, found where its SELECTs would check its rows apart from the key
  // they stand for: a SELECT that does not aggregate, or groups (`keyed`: whose items are no aggregate's
  // value), as `row_checked_table` tells for the tables it names.
  std::expected<std::optional<std::string>, RewriteError> of_subquery(const sqlkit::Query& query, bool keyed) {
    return within(query, [&] { return of_subquery_body(*query.body, keyed); });
  }

 private:
  using Found = std::expected<std::optional<std::string>, RewriteError>;

  template <class F>
  Found within(const sqlkit::Query& query, F&& f) {
    if (query.with) withs_.push_back(&*query.with);
    Found found = f();
    if (query.with) withs_.pop_back();
    return found;
  }

  Found of_subquery_body(const sqlkit::SetExpr& body, bool keyed) {
    if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
      Found left = of_subquery_body(*operation->left, keyed);
      if (!left || *left) return left;
      return of_subquery_body(*operation->right, keyed);
    }
    if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) return of_subquery(*nested->query, keyed);
    const auto* select = body.get_if<sqlkit::Select>();
    if (!select) return std::nullopt;
    const bool row_checked = !aggregates(*select, context_) ||
                             (keyed ? keyed_rows(*select, context_) : !select->group_by.empty());
    return row_checked ? through_from(*select, true) : Found(std::nullopt);
  }

  // The rows one SELECT's FROM clause reads one by one, through its derived tables and the CTEs it names,
  // and, below the subquery (not `top`), the tables it names. A derived table that the engine made (its alias
  // given by the statement's name allocator: a set operation's test) reads what the statement wrote
  // elsewhere, checked there.
  Found through_from(const sqlkit::Select& select, bool top) {
    Found found = std::nullopt;
    for_each_from_factor(select, [&](const sqlkit::TableFactor& factor) {
      if (!found || *found) return;
      if (const auto* derived = factor.get_if<sqlkit::Derived>()) {
        if (!(top && derived->alias && context_.names->given_for(derived->alias->name.value)))
          found = rows_of(*derived->subquery);
        return;
      }
      if (const auto* table = factor.get_if<sqlkit::Table>(); table && !table->args && !table->name.parts.empty())
        found = named(table->name, table->alias, top);
    });
    return found;
  }

  // A name of a FROM clause: the CTE it may name (followed), and the table it may name (below the
  // subquery; a name that could be either is taken as both).
  Found named(const sqlkit::ObjectName& name, const std::optional<sqlkit::TableAlias>& alias, bool top) {
    const TableKey key = statement_table_key(name);
    if (const sqlkit::Query* cte = cte_named(key); cte && !following_.contains(cte)) {
      following_.insert(cte);
      Found found = rows_of(*cte);
      following_.erase(cte);
      if (!found || *found) return found;
    }
    if (top) return std::nullopt;
    sqlkit::Table read_as;
    read_as.name = name;
    read_as.alias = alias;
    InnerTable read = table_read(read_as, engine_.catalog);
    auto policies = joinable_policies(engine_, read, outer_, context_);
    if (!policies) return std::unexpected(std::move(policies.error()));
    return policies->empty() ? Found(std::nullopt) : Found(read.name);
  }

  // The query of the CTE in reach with that name, innermost first: the subquery's own WITH clauses, then
  // those around the SELECT (as written).
  const sqlkit::Query* cte_named(const TableKey& key) const {
    for (auto with = withs_.rbegin(); with != withs_.rend(); ++with)
      for (const sqlkit::Cte& cte : (*with)->ctes)
        if (statement_table_key(sqlkit::ObjectName{{cte.alias.name}}) == key) return &*cte.query;
    for (auto scope = context_.cte_scopes.rbegin(); scope != context_.cte_scopes.rend(); ++scope)
      for (const CteScope::Entry& entry : (*scope)->ctes())
        if (entry.key == key.as_str()) return &*entry.cte.query;
    return nullptr;
  }

  // The rows a derived table's or CTE's query hands up one by one.
  Found rows_of(const sqlkit::Query& query) {
    return within(query, [&] { return rows_of_body(*query.body); });
  }

  Found rows_of_body(const sqlkit::SetExpr& body) {
    if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
      Found left = rows_of_body(*operation->left);
      if (!left || *left) return left;
      return rows_of_body(*operation->right);
    }
    if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) return rows_of(*nested->query);
    if (const auto* table = body.get_if<sqlkit::TableQuery>()) return named(table->name, std::nullopt, false);
    const auto* select = body.get_if<sqlkit::Select>();
    if (!select || aggregates(*select, context_)) return std::nullopt;
    return through_from(*select, false);
  }

  const LumaretRewriter& engine_;
  const TableKeySet& outer_;
  const RewriteContext& context_;
  std::vector<const sqlkit::With*> withs_;
  absl::flat_hash_set<const sqlkit::Query*> following_;
};

// Refuses a SELECT whose EXISTS, IN, scalar, ANY, ALL or other subquery reads a table with such a policy
// one by one through a derived table or CTE (`RowsThroughDerived`). Decided on the subqueries as the
// statement wrote them, before this SELECT's per-key checks and joins are made.
std::expected<void, RewriteError> refuse_rows_through_derived(const LumaretRewriter& engine,
                                                             sqlkit::Select& select, const TableKeySet& outer,
                                                             const RewriteContext& context) {
  std::vector<const Expr*> quantified;
  std::vector<std::pair<const sqlkit::Query*, const Expr*>> subqueries;
  for_each_select_expr(select, [&](Expr& root) {
    sql::walk_exprs(root, [&](Expr& e) {
      if (const auto* any_all = e.get_if<sqlkit::AnyAll>()) quantified.push_back(any_all->right.get());
      if (const sqlkit::Query* query = subquery_of(e)) subqueries.emplace_back(query, &e);
    });
  });
  RowsThroughDerived rows(engine, outer, context);
  for (const auto& [query, e] : subqueries) {
    // The rows of IN, ANY and ALL stand for the value they are compared with.
    const bool keyed = e->is<sqlkit::InSubquery>() || std::ranges::find(quantified, e) != quantified.end();
    auto found = rows.of_subquery(*query, keyed);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found)
      return refuse_statement(fmt::format("the aggregate policy on {} is checked per key of a subquery; this "
                                          "subquery reads its rows one by one through a derived table or CTE",
                                          **found));
  }
  return {};
}

// Whether the FROM clause of `select` names the table.
bool names_table(const sqlkit::Select& select, const TableKey& table) {
  bool named = false;
  for_each_from_factor(select, [&](const sqlkit::TableFactor& factor) {
    const auto* read = factor.get_if<sqlkit::Table>();
    named = named || (read && !read->args && !read->name.parts.empty() && statement_table_key(read->name) == table);
  });
  return named;
}

// The SELECT of a rewritten derived table that reads its table: its body, or where the rewrite gave it a
// WITH clause (a RELATION UDF's wrap returns the rows of one CTE past the decision of another), the SELECT
// of the CTE that names the table. Null where none does.
sqlkit::Select* select_reading(sqlkit::Query& query, const TableKey& table) {
  auto* body = query.body->get_if<sqlkit::Select>();
  if (!query.with || (body && names_table(*body, table))) return body;
  for (sqlkit::Cte& cte : query.with->ctes)
    if (auto* select = cte.query->body->get_if<sqlkit::Select>(); select && names_table(*select, table))
      return select;
  return nullptr;
}

}  // namespace

void narrow_joined_rows(std::vector<JoinedSubquery>& joined, const AggregateRegistry& registry,
                        const TableCatalog& catalog) {
  for (JoinedSubquery& subquery : joined) {
    sqlkit::Select* body = select_reading(*subquery.query, subquery.table);
    if (!body) continue;
    // A costly metric is computed for the groups the subquery's HAVING keeps.
    read_only_kept_groups(*body, conjunct_count(body->having), registry, catalog);
    if (!subquery.needed_keys) continue;
    body->selection = body->selection ? sql::and_expr(std::move(*body->selection), std::move(*subquery.needed_keys))
                                      : std::move(*subquery.needed_keys);
    subquery.needed_keys.reset();
  }
}

std::expected<std::vector<CheckedSubquery>, RewriteError> check_subqueries_per_key(const LumaretRewriter& engine,
                                                                                  sqlkit::Select& select,
                                                                                  const RewriteContext& context) {
  std::vector<CheckedSubquery> out;
  if (engine.store.aggregating_count() == 0) return out;
  const TableKeySet outer = TableScope::from_select(select).direct_tables;
  if (auto refused = refuse_rows_through_derived(engine, select, outer, context); !refused)
    return std::unexpected(std::move(refused.error()));
  absl::flat_hash_set<const sqlkit::Query*> checked;

  // IN conjuncts of WHERE: the IN keeps its meaning, and the check of its value's rows comes beside it.
  if (select.selection && has_subquery_conjunct(*select.selection)) {
    std::vector<Expr> conjuncts = flatten_and(*select.selection);
    std::vector<Expr> kept;
    bool changed = false;
    for (Expr& conjunct : conjuncts) {
      std::optional<Expr> check;
      if (const auto* in = conjunct.get_if<sqlkit::InSubquery>(); in && !in->negated) {
        auto planned = in_check(engine, *in, outer, context, out);
        if (!planned) return std::unexpected(std::move(planned.error()));
        check = std::move(*planned);
        checked.insert(in->subquery.get());
      }
      kept.push_back(std::move(conjunct));
      if (check) {
        kept.push_back(std::move(*check));
        changed = true;
      }
    }
    if (changed) select.selection = rebuild_and(std::move(kept));
  }

  // EXISTS and scalar subqueries anywhere: the rows of the subquery are the rows of the outer row's key, all
  // allowed or none. So `EXISTS (...)` over the allowed rows is `EXISTS (...) AND check IS TRUE`, NOT EXISTS
  // its negation, and a scalar subquery `CASE WHEN check IS TRUE THEN (...) END` (no row, no value). An EXISTS
  // conjunct of WHERE gets its check as a conjunct beside it. The subquery of ANY or ALL is no scalar.
  std::vector<const Expr*> quantified;
  std::vector<Expr*> nodes;
  for_each_select_expr(select, [&](Expr& root) {
    sql::walk_exprs(root, [&](Expr& e) {
      if (const auto* any_all = e.get_if<sqlkit::AnyAll>()) quantified.push_back(any_all->right.get());
      if (e.is<sqlkit::Exists>() || e.is<sqlkit::Subquery>() || e.is<sqlkit::InSubquery>()) nodes.push_back(&e);
    });
  });
  const std::vector<const Expr*> conjuncts = select.selection ? conjuncts_in_place(std::as_const(*select.selection))
                                                              : std::vector<const Expr*>{};
  // The checks made above are the engine's own, checked by nothing else.
  auto made_here = [&](const sqlkit::Select* body) {
    return std::ranges::any_of(out, [&](const CheckedSubquery& c) { return c.select == body; });
  };
  std::vector<Expr> beside;
  for (Expr* e : nodes) {
    if (std::ranges::find(quantified, e) != quantified.end()) continue;
    if (auto* in = e->get_if<sqlkit::InSubquery>()) {
      if (checked.contains(in->subquery.get())) continue;
      auto kept = keep_allowed_groups(engine, select, *in, outer, context, out);
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (*kept) checked.insert(in->subquery.get());
      continue;
    }
    auto* exists = e->get_if<sqlkit::Exists>();
    const sqlkit::Query& query = exists ? *exists->subquery : *e->get_if<sqlkit::Subquery>()->query;
    const auto* body = query.body->get_if<sqlkit::Select>();
    if (!body || made_here(body)) continue;
    auto tables = checked_tables(engine, *body, outer, context);
    if (!tables) return std::unexpected(std::move(tables.error()));
    if (tables->empty()) continue;
    checked.insert(&query);
    if (query.with)
      return refuse_statement(fmt::format(
          "the aggregate policy on {} is checked per key of a subquery, which needs it without WITH",
          tables->front().table.name));
    auto checks = table_checks(*body, std::nullopt, std::move(*tables), context, out);
    if (!checks) return std::unexpected(std::move(checks.error()));
    Expr check = std::move(*checks);
    if (exists && !exists->negated && std::ranges::find(conjuncts, e) != conjuncts.end()) {
      beside.push_back(std::move(check));
      continue;
    }
    Expr passes(sqlkit::IsCheck{Expr(sqlkit::Nested{std::move(check)}), sqlkit::IsKind::True, false});
    if (!exists) {
      sqlkit::Case value;
      value.whens.push_back(sqlkit::CaseWhen{std::move(passes), std::move(*e)});
      *e = Expr(std::move(value));
      continue;
    }
    const bool negated = exists->negated;
    exists->negated = false;
    Expr both = sql::and_expr(std::move(*e), std::move(passes));
    *e = negated ? Expr(sqlkit::UnaryOp{sqlkit::UnaryOperator::Not, Expr(sqlkit::Nested{std::move(both)})})
                 : Expr(sqlkit::Nested{std::move(both)});
  }
  for (Expr& check : beside) add_filter(select, std::move(check), false);

  // Any other subquery whose own scope would check such a table's rows one by one (ANY, ALL and ARRAY
  // subqueries, set operations): refused, never given the row form.
  std::optional<RewriteError> refused;
  for_each_select_expr(select, [&](Expr& root) {
    sql::walk_exprs(root, [&](Expr& e) {
      const sqlkit::Query* query = subquery_of(e);
      if (refused || !query || checked.contains(query) || made_here(query->body->get_if<sqlkit::Select>()))
        return;
      // The rows of ANY and ALL stand for the value they are compared with, as an IN's do.
      const bool keyed = std::ranges::find(quantified, &e) != quantified.end();
      auto at_risk = row_checked_table(engine, *query->body, outer, context, keyed);
      if (!at_risk) refused = std::move(at_risk.error());
      else if (*at_risk)
        refused = refuse_statement(fmt::format("the aggregate policy on {} is checked per key of an EXISTS or IN "
                                               "conjunct; this subquery reads its rows one by one",
                                               **at_risk))
                      .error();
    });
  });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

std::expected<SubqueryJoins, RewriteError> rewrite_exists_subqueries_as_joins_impl(const LumaretRewriter& engine,
                                                                                 sqlkit::Select& select,
                                                                                 const RewriteContext& context) {
  return join_conjuncts_of(engine, select, context, plan_exists);
}

std::expected<SubqueryJoins, RewriteError> rewrite_in_subqueries_as_joins_impl(const LumaretRewriter& engine,
                                                                             sqlkit::Select& select,
                                                                             const RewriteContext& context) {
  return join_conjuncts_of(engine, select, context, plan_in);
}

std::expected<SubqueryJoins, RewriteError> rewrite_subqueries_as_joins(const LumaretRewriter& engine,
                                                                      sqlkit::Select& select,
                                                                      const RewriteContext& context) {
  auto joins = rewrite_exists_subqueries_as_joins_impl(engine, select, context);
  if (!joins) return joins;
  auto in = rewrite_in_subqueries_as_joins_impl(engine, select, context);
  if (!in) return in;
  joins->handled.insert(in->handled.begin(), in->handled.end());
  std::ranges::move(in->checks, std::back_inserter(joins->checks));
  std::ranges::move(in->joined, std::back_inserter(joins->joined));
  return joins;
}

sqlkit::Expr semijoin_check_predicate(const ExtraQmkFilter& check) {
  return sql::binary_comparison(sql::qualified_column(check.alias, check.metric_column),
                                *comparison_operator(check.op), check.threshold);
}

std::expected<void, RewriteError> apply_in_semijoin_policy_filters(sqlkit::Select& select,
                                                                   std::vector<ExtraQmkFilter> checks) {
  if (std::ranges::any_of(checks, [](const ExtraQmkFilter& c) { return !comparison_operator(c.op); }))
    return refuse_statement("IN semijoin policy rewrite uses unsupported comparison operator");
  // The derived table holds one row per key: each outer row meets the metric of its own key, checked before
  // any grouping, so a row whose key fails is not counted into a group. Under NOT EXISTS a row is kept
  // where the checks of its key's rows do not all hold: none of them is there, or they fail.
  std::vector<std::pair<std::string, std::vector<sqlkit::Expr>>> negated;
  for (ExtraQmkFilter& check : checks) {
    if (!check.negated) {
      add_filter(select, semijoin_check_predicate(check), false);
      continue;
    }
    auto at = std::ranges::find(negated, check.alias, &std::pair<std::string, std::vector<sqlkit::Expr>>::first);
    if (at == negated.end()) at = negated.insert(negated.end(), {check.alias, {}});
    at->second.push_back(semijoin_check_predicate(check));
  }
  for (auto& [alias, predicates] : negated)
    add_filter(select,
               sqlkit::IsCheck{Expr(sqlkit::Nested{*sql::and_exprs(std::move(predicates))}), sqlkit::IsKind::True, true},
               false);
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// EXISTS conjuncts checked by key in the SELECT around

namespace {

// Where a column reference of the subquery reads, as `side_of` tells it, where the database's own rules for
// names (`folded_name`: PostgreSQL tells "A" from a) agree; unknown where they may not.
Side side_by_dialect(const Expr& reference, const InnerTable& inner, const sqlkit::Ident& qualifier,
                     SqlDialect dialect) {
  const Side side = side_of(reference, inner);
  if (side == Side::Unknown) return side;
  bool inner_by_dialect = false;
  if (const auto* compound = reference.get_if<sqlkit::CompoundIdentifier>()) {
    inner_by_dialect = dialect.folded_name(compound->parts.front()) == dialect.folded_name(qualifier);
  } else {
    const std::string name = dialect.folded_name(*reference.get_if<sqlkit::Ident>());
    inner_by_dialect = std::ranges::any_of(
        *inner.columns, [&](const std::string& c) { return dialect.folded_name(sql::written_ident(c)) == name; });
  }
  return inner_by_dialect == (side == Side::Inner) ? side : Side::Unknown;
}

// The pass condition of the policies on the table `inner` reads, under the name it has in the subquery, and
// their ids: where every live policy naming the table is a KILL policy on its single rows alone (no
// aggregate, subquery, dimension, sink or other source). None otherwise, or where no policy names it.
std::expected<std::optional<std::pair<PolicyIdSet, Expr>>, RewriteError> row_kill_policies(
    const LumaretRewriter& engine, const InnerTable& inner, const RewriteContext& context) {
  const TableKeySet tables{inner.key};
  std::vector<std::size_t> ids;
  for (std::size_t id : engine.store.candidate_scope_lookup(tables, std::nullopt, false).iter()) ids.push_back(id);
  for (std::size_t id : engine.store.policies_naming_table(normalize_key(inner.name)))
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  if (ids.empty()) return std::nullopt;
  std::ranges::sort(ids);
  AliasByBase aliases;
  aliases.insert(std::string_view(inner.key.as_str()), inner.alias ? *inner.alias : inner.name);
  RewriteStatsCell* stats = context.collect_stats ? &engine.stats() : nullptr;
  PolicyIdSet kept;
  std::vector<Expr> passes;
  for (std::size_t id : ids) {
    const CompiledPolicy* compiled = engine.store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    if (policy.on_fail.kind() != Resolution::Kind::Kill || policy.sink || !policy.dimension_tables.empty() ||
        compiled->source_keys.size() != 1 || compiled->source_keys.front() != inner.key ||
        !compiled->required_source_keys.empty() || compiled->names_output ||
        compiled_policy_applicability(*compiled, tables, std::nullopt, false) != PolicyApplicability::Applicable)
      return std::nullopt;
    ConstraintExprCtx source{engine.store, id, stats};
    auto constraint = source.expr(policy.constraint);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    if (context.registry->expr_contains_aggregate(*constraint) || contains_subquery(*constraint)) return std::nullopt;
    auto filter = build_single_alias_tvr_filter_expr(policy, context, aliases, false, source);
    if (!filter) return std::unexpected(std::move(filter.error()));
    if (contains_subquery(*filter)) return std::nullopt;
    passes.push_back(std::move(*filter));
    kept.insert(id);
  }
  std::optional<Expr> pass = sql::and_exprs(std::move(passes));
  if (!pass) return std::nullopt;
  return std::pair{std::move(kept), std::move(*pass)};
}

Expr is_true(Expr e, bool negated) { return sqlkit::IsCheck{Expr(sqlkit::Nested{std::move(e)}), sqlkit::IsKind::True, negated}; }

// SELECT items FROM from WHERE where.
sqlkit::Query select_query(std::vector<Expr> values, std::vector<sqlkit::TableWithJoins> from, std::optional<Expr> where) {
  std::vector<sqlkit::SelectItem> items;
  for (Expr& value : values) items.emplace_back(sqlkit::UnnamedExpr{std::move(value)});
  return sql::query_from_select(sql::grouped_select(std::move(items), std::move(from), std::move(where), {}));
}

// One EXISTS conjunct checked by key, when it has that shape; a NOT EXISTS subquery then reads the passing rows
// only (a row whose matching rows all fail is kept, and checked).
std::expected<std::optional<KeyedExists>, RewriteError> keyed_exists(const LumaretRewriter& engine,
                                                                     sqlkit::Exists& exists,
                                                                     const TableKeySet& outer,
                                                                     const sqlkit::Select& select,
                                                                     const RewriteContext& context) {
  const sqlkit::Select* subquery = joinable_select(*exists.subquery);
  if (!subquery || !subquery->selection || !subquery->group_by.empty() || subquery->having || subquery->distinct ||
      select_is_aggregation(*subquery, *context.registry))
    return std::nullopt;
  bool nested = false;
  for_each_item_expr(subquery->projection, [&](const Expr& e) { nested = nested || contains_subquery(e); });
  // Its conditions are read again, in the check: each must answer there as it does in the subquery.
  if (nested || contains_subquery(*subquery->selection) || !evaluates_alike(*subquery->selection, *context.registry))
    return std::nullopt;
  const auto& table = *subquery->from.front().relation.get_if<sqlkit::Table>();
  InnerTable inner = inner_table_of(*subquery, engine.catalog);
  const sqlkit::Ident qualifier = table.alias ? table.alias->name : table.name.parts.back();
  // DuckDB would read `qualifier.column` inside the check's own read of the table as a field of its column.
  if (!inner.columns || outer.contains(inner.key) || named_by_cte(inner.key, context) ||
      std::ranges::any_of(*inner.columns, [&](const std::string& c) { return normalize_key(c) == inner.qualifier; }))
    return std::nullopt;

  // Every column the WHERE reads is told apart; one equality correlates it, the rest reads the table alone.
  bool told = true;
  walk_exprs_pruned(*subquery->selection, [&](const Expr& x) {
    if (!is_column_ref(x)) return true;
    told = told && side_by_dialect(x, inner, qualifier, context.dialect) != Side::Unknown;
    return false;
  });
  if (!told) return std::nullopt;
  // The correlation: equalities of a column of the table with an outer column, each pair of types that
  // compare exactly, so that `IN` compares the outer keys with the table's as `=` does.
  std::vector<Expr> inner_keys;
  std::vector<Expr> outer_keys;
  std::vector<Expr> rest;
  for (Expr& conjunct : flatten_and(*subquery->selection)) {
    if (reads_inner_only(conjunct, inner)) {
      rest.push_back(std::move(conjunct));
      continue;
    }
    const auto* equality = conjunct.get_if<sqlkit::BinaryOp>();
    if (!equality || equality->op != sqlkit::BinaryOperator::Eq || !is_column_ref(*equality->left) ||
        !is_column_ref(*equality->right))
      return std::nullopt;
    const bool inner_first = side_of(*equality->left, inner) == Side::Inner;
    const Expr& own = inner_first ? *equality->left : *equality->right;
    const Expr& other = inner_first ? *equality->right : *equality->left;
    if (side_of(own, inner) != Side::Inner || side_of(other, inner) != Side::Outer) return std::nullopt;
    const std::optional<InnerTable> outer_table = outer_key_table(other, select, engine.catalog, context);
    if (!outer_table) return std::nullopt;
    const std::optional<std::string> key_class = column_class(own, inner, engine.catalog);
    if (!key_class || key_class != column_class(other, *outer_table, engine.catalog)) return std::nullopt;
    inner_keys.push_back(own);
    outer_keys.push_back(other);
  }
  if (inner_keys.empty()) return std::nullopt;
  auto policies = row_kill_policies(engine, inner, context);
  if (!policies) return std::unexpected(std::move(policies.error()));
  if (!*policies) return std::nullopt;
  auto& [ids, pass] = **policies;
  if (!evaluates_alike(pass, *context.registry)) return std::nullopt;

  // The table's rows of the same key read again under a name of the engine's: the bare columns of `rest`
  // read it as they read the table, the qualified ones are named anew.
  const sqlkit::Ident again = alias_ident(context.names->unused("keyed_rows"));
  auto read_again = [&](Expr e) {
    sql::walk_exprs(e, [&](Expr& x) {
      auto* compound = x.get_if<sqlkit::CompoundIdentifier>();
      if (compound && compound->parts.size() == 2 &&
          context.dialect.folded_name(compound->parts.front()) == context.dialect.folded_name(qualifier))
        compound->parts.front() = again;
    });
    return e;
  };
  sqlkit::Table renamed = table;
  renamed.alias = sqlkit::TableAlias{again, {}};
  std::vector<Expr> same_key;
  for (const Expr& key : inner_keys) {
    const sqlkit::Ident column = *column_ident(key);
    same_key.push_back(sql::binary_comparison(Expr(sqlkit::CompoundIdentifier{{again, column}}),
                                              sqlkit::BinaryOperator::Eq,
                                              Expr(sqlkit::CompoundIdentifier{{qualifier, column}})));
  }
  for (const Expr& conjunct : rest) same_key.push_back(read_again(conjunct));
  same_key.push_back(is_true(read_again(pass), false));
  sqlkit::Query passing = select_query({sql::int_literal(1)}, {sqlkit::TableWithJoins{std::move(renamed), {}}},
                                       sql::and_exprs(std::move(same_key)));

  // Several keys are one row value; a table's row with a NULL key matches no outer row by `=`, and is left
  // out, so that no database compares NULL fields as equal.
  if (inner_keys.size() > 1)
    for (const Expr& key : inner_keys) rest.push_back(sql::is_not_null(key));
  const Expr outer_value = outer_keys.size() == 1 ? outer_keys.front() : Expr(sqlkit::Tuple{outer_keys});
  std::vector<Expr> failing = rest;
  failing.push_back(is_true(pass, true));
  failing.push_back(sqlkit::Exists{std::move(passing), true});
  Expr fails = sqlkit::InSubquery{outer_value, select_query(inner_keys, subquery->from, sql::and_exprs(std::move(failing))),
                                  false};
  std::vector<Expr> matched = std::move(rest);
  if (exists.negated) matched.push_back(is_true(pass, false));
  Expr keys = sqlkit::InSubquery{outer_value, select_query(inner_keys, subquery->from, sql::and_exprs(std::move(matched))),
                                 false};
  if (exists.negated) add_filter(*exists.subquery->body->get_if<sqlkit::Select>(), is_true(pass, false), false);
  const std::size_t first = *std::ranges::min_element(ids);
  return KeyedExists{exists.subquery.get(), first, std::move(ids), std::move(fails),
                     exists.negated ? is_true(std::move(keys), true) : std::move(keys)};
}

}  // namespace

std::expected<std::vector<KeyedExists>, RewriteError> check_exists_by_keys(const LumaretRewriter& engine,
                                                                          sqlkit::Select& select,
                                                                          const RewriteContext& context) {
  std::vector<KeyedExists> out;
  if (!select.selection || select.from.empty() || context.sink_table || context.in_write ||
      context.limit_inner_pass || context.ui_mode != UiMode::None ||
      !context.dialect.evaluates_filter_branches_per_row() || !context.dialect.plans_subqueries_in_aggregate_arguments() ||
      !has_subquery_conjunct(*select.selection))
    return out;
  const TableKeySet outer = TableScope::from_select(select).direct_tables;
  // The check goes into the SELECT's own KILL check, which a policy of another resolution would wrap apart.
  for (std::size_t id : engine.store.candidate_scope_lookup(outer, std::nullopt, true).iter())
    if (const CompiledPolicy* compiled = engine.store.live_policy(id);
        compiled && compiled->policy.on_fail.kind() != Resolution::Kind::Remove &&
        compiled->policy.on_fail.kind() != Resolution::Kind::Kill)
      return out;
  for (Expr* conjunct : conjuncts_in_place(*select.selection)) {
    auto* exists = conjunct->get_if<sqlkit::Exists>();
    if (!exists) continue;
    auto keyed = keyed_exists(engine, *exists, outer, select, context);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    if (!*keyed) continue;
    out.push_back(std::move(**keyed));
  }
  return out;
}

const sqlkit::Expr* keyed_conjunct(const sqlkit::Select& select, const KeyedExists& exists) {
  if (!select.selection) return nullptr;
  for (const Expr* conjunct : conjuncts_in_place(*select.selection))
    if (const auto* read = conjunct->get_if<sqlkit::Exists>(); read && read->subquery.get() == exists.subquery)
      return conjunct;
  return nullptr;
}

}  // namespace lumaret::rewriter
