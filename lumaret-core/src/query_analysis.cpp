#include "query_analysis.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "rewriter/expr_positions.hpp"
#include "rewriter/projection.hpp"
#include "source_sets/analysis.hpp"
#include "sql/ast_stats.hpp"
#include "sql/expr_walk.hpp"
#include "statement_tables.hpp"

namespace lumaret {

namespace {

// Walks one part of a statement and appends an analysis for every SELECT block it meets, in pre-order.
class ScopeCollector {
 public:
  ScopeCollector(const AggregateRegistry& registry, std::vector<SelectAnalysis>& out, std::uint32_t next_id)
      : registry_(registry), out_(out), next_id_(next_id) {}

  std::uint32_t next_id() const { return next_id_; }
  // Tables read where no SELECT scope sees them: TABLE bodies and the tables under PIVOT and UNPIVOT.
  const TableKeySet& unscoped_tables() const { return unscoped_tables_; }

  // SELECT blocks that aggregate only through an aggregate in their query's ORDER BY.
  const std::vector<const sqlkit::Select*>& ordered_by_aggregate() const { return ordered_by_aggregate_; }

  void query(const sqlkit::Query& query) {
    if (query.with)
      for (const sqlkit::Cte& cte : query.with->ctes) this->query(*cte.query);
    set_expr(*query.body);
    if (const auto* select_block = query.body->get_if<sqlkit::Select>();
        select_block && query.order_by && !select_is_aggregation(*select_block, registry_) &&
        std::ranges::any_of(query.order_by->exprs,
                            [&](const sqlkit::OrderByExpr& item) { return registry_.expr_contains_aggregate(item.expr); }))
      ordered_by_aggregate_.push_back(select_block);
    // Subqueries of the query's own clauses.
    rewriter::for_each_query_clause_expr(query, [&](const sqlkit::Expr& e) { expr(e); });
  }

  void set_expr(const sqlkit::SetExpr& body) {
    if (const auto* select_block = body.get_if<sqlkit::Select>()) {
      select(*select_block);
    } else if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
      set_expr(*operation->left);
      set_expr(*operation->right);
    } else if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) {
      query(*nested->query);
    } else if (const auto* table = body.get_if<sqlkit::TableQuery>()) {
      unscoped_tables_.insert(statement_table_key(table->name));
    } else if (const auto* values = body.get_if<sqlkit::Values>()) {
      for (const std::vector<sqlkit::Expr>& row : values->rows) exprs(row);
    } else if (const auto* source = rewriter::pivot_statement_source(body)) {
      // The source of a PIVOT or UNPIVOT statement is read where no SELECT scope sees it.
      auto read = [&](const sqlkit::TableFactor& f) {
        relation(f);
        if (const auto* table = f.get_if<sqlkit::Table>(); table && !table->args)
          unscoped_tables_.insert(statement_table_key(table->name));
      };
      rewriter::for_each_nested_factor(source->relation, read);
      for (const sqlkit::Join& join : source->joins) rewriter::for_each_nested_factor(join.relation, read);
      rewriter::for_each_pivot_statement_expr(body, [&](const sqlkit::Expr& e) { expr(e); });
    }
  }

  // One SELECT block: its derived tables (also inside nested joins, PIVOT and UNPIVOT), then the subqueries
  // of every expression position, through the same walkers as the rewrite.
  void select(const sqlkit::Select& select) {
    out_.push_back(SelectAnalysis::from_select_with_id(select, next_id_, registry_));
    ++next_id_;
    rewriter::for_each_from_factor(select, [&](const sqlkit::TableFactor& factor) { relation(factor); });
    rewriter::for_each_select_expr(
        select, [&](const sqlkit::Expr& e) { expr(e); }, rewriter::SelectClauseOrder::FiltersFirst);
  }

  // One relation met by the walks above: a derived table, and the query that SUMMARIZE reads, are queries
  // of their own; the named table under a PIVOT or UNPIVOT, or that SUMMARIZE reads, is read where no
  // SELECT scope sees it.
  void relation(const sqlkit::TableFactor& factor) {
    const sqlkit::TableFactor* under = nullptr;
    if (const auto* derived = factor.get_if<sqlkit::Derived>()) query(*derived->subquery);
    else if (const auto* show = factor.get_if<sqlkit::ShowRef>(); show && show->kind == sqlkit::ShowKind::Summarize) {
      if (show->query && *show->query) query(**show->query);
      if (show->table) unscoped_tables_.insert(statement_table_key(*show->table));
    }
    else if (const auto* pivot = factor.get_if<sqlkit::Pivot>()) under = &*pivot->table;
    else if (const auto* unpivot = factor.get_if<sqlkit::Unpivot>()) under = &*unpivot->table;
    if (!under) return;
    if (const auto* table = under->get_if<sqlkit::Table>(); table && !table->args)
      unscoped_tables_.insert(statement_table_key(table->name));
  }

  // Every subquery inside the expression, whatever expression form holds it.
  void expr(const sqlkit::Expr& root) {
    sql::walk_exprs(root, [&](const sqlkit::Expr& e) {
      if (const sqlkit::Query* subquery = rewriter::subquery_of(e)) query(*subquery);
      return true;
    });
  }
  void exprs(const std::vector<sqlkit::Expr>& list) {
    for (const sqlkit::Expr& e : list) expr(e);
  }

 private:
  const AggregateRegistry& registry_;
  std::vector<SelectAnalysis>& out_;
  std::uint32_t next_id_;
  TableKeySet unscoped_tables_;
  std::vector<const sqlkit::Select*> ordered_by_aggregate_;
};

bool has_join_kind(const sqlkit::Select& select, std::initializer_list<sqlkit::JoinKind> kinds) {
  for (const sqlkit::TableWithJoins& item : select.from)
    for (const sqlkit::Join& join : item.joins)
      for (sqlkit::JoinKind kind : kinds)
        if (join.kind == kind) return true;
  return false;
}

// The scope of an UPDATE: its target with its joins, then its FROM items, all directly named.
SelectAnalysis update_scope(const sqlkit::Update& update) {
  SelectAnalysis analysis;
  analysis.scope.add_table_with_joins(update.table, true);
  for (const sqlkit::TableWithJoins& item : update.from) analysis.scope.add_table_with_joins(item, true);
  return analysis;
}

// Appends the statement's SELECT analyses and adds the tables that no SELECT scope sees to `tables`, and the
// SELECT blocks that aggregate only through their query's ORDER BY to `ordered_by_aggregate`.
void collect_statement_scopes(const sqlkit::Statement& statement, const AggregateRegistry& registry,
                              std::vector<SelectAnalysis>& selects, TableKeySet& tables,
                              std::vector<const sqlkit::Select*>& ordered_by_aggregate) {
  // The synthetic target scope of an UPDATE keeps id 0; the SELECT blocks of the statement follow it.
  if (const auto* update = statement.get_if<sqlkit::Update>()) selects.push_back(update_scope(*update));
  ScopeCollector collect(registry, selects, static_cast<std::uint32_t>(selects.size()));
  rewriter::for_each_statement_part(
      statement, [&](const sqlkit::Query& query) { collect.query(query); },
      [&](const sqlkit::TableFactor& factor) {
        // A named table of a write's own FROM-like clauses.
        if (const auto* table = factor.get_if<sqlkit::Table>(); table && !table->args)
          tables.insert(statement_table_key(table->name));
        collect.relation(factor);
      },
      [&](const sqlkit::Expr& e) { collect.expr(e); });
  tables.insert(collect.unscoped_tables().begin(), collect.unscoped_tables().end());
  ordered_by_aggregate = collect.ordered_by_aggregate();
}

}  // namespace

bool select_is_aggregation(const sqlkit::Select& select, const AggregateRegistry& registry) {
  if (select.group_by.all || !select.group_by.exprs.empty() || select.having) return true;
  auto aggregates = [&](const sqlkit::Expr& e) { return registry.expr_contains_aggregate(e); };
  for (const sqlkit::SelectItem& item : select.projection) {
    const sqlkit::Expr* e = rewriter::select_item_expr_if(item);
    if (e && aggregates(*e)) return true;
  }
  // The windows of QUALIFY and the named windows are computed over the groups too.
  if (select.qualify && aggregates(*select.qualify)) return true;
  bool windowed = false;
  for (const sqlkit::NamedWindow& window : select.windows)
    sql::for_each_window_definition_expr(window.spec, [&](const sqlkit::Expr& e) { windowed = windowed || aggregates(e); });
  return windowed;
}

SelectAnalysis SelectAnalysis::from_select_with_id(const sqlkit::Select& select, std::uint32_t id,
                                                   const AggregateRegistry& registry) {
  SelectAnalysis analysis;
  analysis.scope = TableScope::from_select(select);
  analysis.nullable_tables = source_sets::select_nullable_source_tables(select);
  analysis.is_aggregation = select_is_aggregation(select, registry);
  analysis.has_full_outer_join = has_join_kind(select, {sqlkit::JoinKind::Full});
  analysis.has_anti_join =
      has_join_kind(select, {sqlkit::JoinKind::Anti, sqlkit::JoinKind::LeftAnti, sqlkit::JoinKind::RightAnti});
  analysis.source_occurrence_counts = direct_source_occurrence_counts(select);
  analysis.select_id = id;
  return analysis;
}

StatementAnalysis StatementAnalysis::from_statement_with_registry(const sqlkit::Statement& statement,
                                                                  const AggregateRegistry& registry,
                                                                  RewriteStatsCell* stats) {
  StatementAnalysis analysis;
  auto start = std::chrono::steady_clock::now();
  analysis.table_keys = statement_table_keys(statement);
  analysis.sink_key = statement_sink_key(statement);
  if (stats) stats->add_elapsed_statement_tables(StageDuration::since(start));

  start = std::chrono::steady_clock::now();
  collect_statement_scopes(statement, registry, analysis.selects, analysis.table_keys, analysis.ordered_by_aggregate);
  if (stats) {
    stats->add_elapsed_scope_analysis(StageDuration::since(start));
    stats->add_ast_nodes_visited_analysis(sql::count_statement(statement));
  }
  return analysis;
}

bool mark_aggregating_by_order([[maybe_unused]] sqlkit::Statement& statement, const StatementAnalysis& analysis) {
  // The analysis holds the blocks as it read them; they belong to `statement`, which the caller may change.
  for (const sqlkit::Select* select : analysis.ordered_by_aggregate)
    const_cast<sqlkit::Select*>(select)->having = sqlkit::Expr(sqlkit::BoolLit{true});
  return !analysis.ordered_by_aggregate.empty();
}

namespace {

template <class Collect>
TableKeySet read_tables(Collect collect_part) {
  std::vector<SelectAnalysis> scopes;
  ScopeCollector collect(AggregateRegistry::builtins(SqlDialect::DuckDb), scopes, 0);
  collect_part(collect);
  TableKeySet tables = collect.unscoped_tables();
  for (const SelectAnalysis& scope : scopes) tables.insert(scope.scope.direct_tables.begin(), scope.scope.direct_tables.end());
  return tables;
}

}  // namespace

TableKeySet select_read_tables(const sqlkit::Select& select) {
  return read_tables([&](ScopeCollector& collect) { collect.select(select); });
}

TableKeySet query_read_tables(const sqlkit::Query& query) {
  return read_tables([&](ScopeCollector& collect) { collect.query(query); });
}

std::uint32_t collect_query_scopes(const sqlkit::Query& query, const AggregateRegistry& registry,
                                   std::vector<SelectAnalysis>& out, std::uint32_t next_id) {
  ScopeCollector collect(registry, out, next_id);
  collect.query(query);
  return collect.next_id();
}

std::uint32_t collect_set_expr_scopes(const sqlkit::SetExpr& body, const AggregateRegistry& registry,
                                      std::vector<SelectAnalysis>& out, std::uint32_t next_id) {
  ScopeCollector collect(registry, out, next_id);
  collect.set_expr(body);
  return collect.next_id();
}

std::uint32_t walk_expr_subqueries(const sqlkit::Expr& expr, const AggregateRegistry& registry,
                                   std::vector<SelectAnalysis>& out, std::uint32_t next_id) {
  ScopeCollector collect(registry, out, next_id);
  collect.expr(expr);
  return collect.next_id();
}

}  // namespace lumaret
