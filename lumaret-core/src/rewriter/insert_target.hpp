// The target of an INSERT: the columns its rows fill, the tables those rows come from, and the policies
// that check them. A policy checks the written rows when its constraint names `_OUTPUT_`, or when it is a
// policy of the target (its sink) whose constraint names the target's columns. Such a policy is enforced
// where the rows are produced: in each SELECT whose rows the INSERT writes (the body of its source, each
// operand of a set operation there), against every table read below that SELECT, CTEs followed, with
// each target column read as the item that fills it (by position, or BY NAME by name). No other SELECT of
// the statement enforces it, so that no check reads a column other than the one written. A VALUES source
// becomes a SELECT over its rows for the check; ON CONFLICT DO UPDATE checks the row it makes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy_store/policy_store.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/applicable_policy.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/applicability.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/projection.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

struct InsertTarget {
  // The target table as printed, and the alias the INSERT gives it.
  std::string sink;
  std::optional<std::string> alias;
  // The target's columns in the order the rows fill them: the INSERT's column list, else the catalog's
  // columns of the target; none when neither is known.
  std::optional<std::vector<std::string>> columns;
  // INSERT ... BY NAME: each item fills the target column of its name.
  bool by_name = false;
  // Lower-cased CTE name (of any WITH around the rows) to the tables its query reads.
  absl::flat_hash_map<std::string, TableKeySet> cte_tables;
  // Every table the rows may come from: the tables the source reads, CTEs followed.
  TableKeySet reads;
  // The constraints of the policies that check the written rows of this INSERT.
  std::vector<std::string> checks;
  SqlDialect dialect = SqlDialect::DuckDb;
};

// The target of `insert`, its checks not yet filled in.
InsertTarget insert_target_of(const sqlkit::Insert& insert, const TableCatalog& catalog, SqlDialect dialect);

// The number of columns of each row that `source` writes, where the statement and the catalog tell it: the
// items of its first SELECT (wildcards expanded from the catalog), the values of its first VALUES row, the
// catalog's columns of the table of a TABLE query.
std::optional<std::size_t> written_row_width(const sqlkit::Query& source, const TableCatalog& catalog,
                                             SqlDialect dialect);

// Whether the policy checks the rows written into `target`.
bool checks_written_rows(const CompiledPolicy& policy, const InsertTarget& target);

// The active policies that check the rows written into `target` and apply to the INSERT, ascending by id.
std::vector<ApplicablePolicy> written_rows_policies(const PolicyStore& store, const InsertTarget& target);

// The tables the rows of one SELECT come from: every table read below it, CTEs followed.
TableKeySet written_rows_tables(const InsertTarget& target, const sqlkit::Select& select);

// The target columns that the rows of one SELECT fill, each read as the item that fills it.
OutputColumnMapping written_rows_mapping(const InsertTarget& target, const sqlkit::Select& select);

// The policies to enforce in one SELECT scope that reads `tables` directly; in a statement's INSERT queries
// the policies that check the written rows only where the SELECT produces them.
ScopePolicies resolve_select_scope_policies(const PolicyStore& store, const sqlkit::Select& select,
                                            const TableKeySet& tables, const std::optional<std::string>& sink,
                                            const RewriteContext& context, const PolicyIdSet& pushed_down,
                                            const PolicyIdSet& exists_handled);

// The filter of a policy that checks the written rows, in the SELECT producing them, whose named tables
// are `occurrences`. The constraint may read the written columns and the tables the SELECT reads directly;
// a table it reads only below the SELECT is refused, as is a check of a window function's value.
std::expected<sqlkit::Expr, RewriteError> build_written_rows_filter(const PolicyStore& store, RewriteStatsCell* stats,
                                                                    const ApplicablePolicy& entry,
                                                                    const RewriteContext& context,
                                                                    std::span<const TableOccurrence> occurrences,
                                                                    bool aggregate_scope);

// The VALUES rows of an INSERT as a SELECT over them, so that the policies checking the rows can filter,
// kill or hand them on: SELECT __lumaret_values.column1 AS <first target column>, ... FROM (VALUES ...) AS
// __lumaret_values (column1, ...). Refused in dialects without such a derived table, and with DEFAULT
// among the values.
std::expected<sqlkit::Select, RewriteError> values_as_select(sqlkit::Values values, const InsertTarget& target,
                                                            NameAllocator& names);

// ON CONFLICT ... DO UPDATE writes a row of its own: every policy that checks the written rows checks it
// in the DO UPDATE's WHERE, its columns read as assigned (the others as the row holds them). A check that
// reads anything else, aggregates, or resolves other than by REMOVE or KILL is refused.
std::expected<void, RewriteError> check_on_conflict_update(const PolicyStore& store, RewriteStatsCell* stats,
                                                           const AggregateRegistry& registry, sqlkit::Insert& insert,
                                                           const InsertTarget& target,
                                                           const std::vector<ApplicablePolicy>& policies);

}  // namespace lumaret::rewriter
