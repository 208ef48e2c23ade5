// Statement and scope analysis: which tables a statement reads and writes and, for every SELECT block, the
// tables it can see, its outer joins and whether it aggregates. Describes the tree without changing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "identifiers.hpp"
#include "policy_store/policy_store.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/scopes.hpp"

namespace lumaret {

struct SelectAnalysis {
  TableScope scope;
  // Tables on the NULL-extended side of the SELECT's outer joins.
  TableKeySet nullable_tables;
  // How often each base table is named directly in FROM and JOIN (`direct_source_occurrence_counts`).
  absl::flat_hash_map<std::string, std::size_t> source_occurrence_counts;
  // Pre-order number of the SELECT within its statement.
  std::uint32_t select_id = 0;
  bool is_aggregation = false;
  bool has_full_outer_join = false;
  bool has_anti_join = false;

  static SelectAnalysis from_select_with_id(const sqlkit::Select& select, std::uint32_t id,
                                            const AggregateRegistry& registry);
};

struct StatementAnalysis {
  // One per SELECT block, in pre-order; an UPDATE starts with one synthetic entry for its target scope.
  std::vector<SelectAnalysis> selects;
  // The tables the statement reads or writes (`statement_table_keys`), plus those that no SELECT scope
  // sees, keyed by identifier value.
  TableKeySet table_keys;
  std::optional<TableKey> sink_key;
  // The SELECT blocks that neither group nor project an aggregate, but whose query orders by one: each is
  // one group all the same (`mark_aggregating_by_order`).
  std::vector<const sqlkit::Select*> ordered_by_aggregate;

  // With a statistics cell, the statement-table and scope-analysis times and the statement's node count
  // are added to it.
  static StatementAnalysis from_statement_with_registry(const sqlkit::Statement& statement,
                                                        const AggregateRegistry& registry, RewriteStatsCell* stats);
};

// Whether a SELECT aggregates: GROUP BY ALL, a GROUP BY expression, HAVING, or an aggregate call (as the
// registry knows them; window calls do not aggregate) in a projection item's expression, in QUALIFY or in a
// named window's definition. An aggregate only
// in the ORDER BY of its query is made a HAVING first (`mark_aggregating_by_order`).
bool select_is_aggregation(const sqlkit::Select& select, const AggregateRegistry& registry);

// Gives each SELECT of `analysis.ordered_by_aggregate` (blocks of `statement`) the HAVING TRUE that says
// what the database reads it as, one group, so that every question about it answers "aggregates"; true when
// there was one.
bool mark_aggregating_by_order(sqlkit::Statement& statement, const StatementAnalysis& analysis);

// Every table read below a SELECT block or a query: the tables its SELECT scopes name (derived tables,
// subqueries and the CTEs of nested queries included) and those read where no SELECT scope sees them (TABLE
// bodies, PIVOT and UNPIVOT). CTE names are among them as they are written.
TableKeySet select_read_tables(const sqlkit::Select& select);
TableKeySet query_read_tables(const sqlkit::Query& query);

// Number and collect the SELECT blocks of a part of the tree, every subquery included (derived tables,
// subqueries in any expression of any clause). Each takes the next free id and returns the next free id.
std::uint32_t collect_query_scopes(const sqlkit::Query& query, const AggregateRegistry& registry,
                                   std::vector<SelectAnalysis>& out, std::uint32_t next_id);
std::uint32_t collect_set_expr_scopes(const sqlkit::SetExpr& body, const AggregateRegistry& registry,
                                      std::vector<SelectAnalysis>& out, std::uint32_t next_id);
std::uint32_t walk_expr_subqueries(const sqlkit::Expr& expr, const AggregateRegistry& registry,
                                   std::vector<SelectAnalysis>& out, std::uint32_t next_id);

}  // namespace lumaret
