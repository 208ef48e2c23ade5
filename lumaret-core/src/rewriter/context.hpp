// The traversal state of one statement's rewrite, handed down by reference and copied (deeply) wherever a
// scope or a branch needs a variant of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "rewriter/subquery_reads.hpp"
#include "rewriter/names.hpp"
#include "rewriter/projection.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

using PolicyIdSet = absl::flat_hash_set<std::size_t>;

// The check of one subquery join (rewriter/subquery_joins.hpp): the per-key metric that the derived table
// `alias` computes in its column `metric_column` compared with the policy's `threshold` under `op`.
struct ExtraQmkFilter {
  std::string alias;
  std::string metric_column;
  // The right side of the policy's comparison, in the statement's dialect.
  sqlkit::Expr threshold;
  // One of ">", "<", ">=", "<=", "=", "!=".
  std::string_view op;
  // Of a NOT EXISTS: the row is kept where the checks of its join do not all hold.
  bool negated = false;

  bool operator==(const ExtraQmkFilter&) const = default;
};

struct CteScope;

// A policy's check of the groups of a SELECT over rows that reach it through a derived table or CTE.
struct CarriedCheck {
  std::size_t policy_id = 0;
  sqlkit::Expr check;
};

struct InsertTarget;            // rewriter/insert_target.hpp
struct InsertOutputPolicyPlan;  // rewriter/insert_output.hpp

// Which statement the UI resolution runs in.
enum class UiMode : std::uint8_t {
  None = 0,
  Insert = 1,
  Query = 2,           // a query while an active UI policy exists
  UpdateApproval = 3,  // UPDATE, approval only
  UpdateEdited = 4,    // UPDATE, edited rows
};

// The windows of the aggregate window calls of a query's ORDER BY, which the SELECT that is the query's body
// computes beside its own.
struct OrderedWindows {
  const sqlkit::Select* select = nullptr;
  std::vector<sqlkit::WindowType> windows;
};

struct RewriteContext {
  // Recognises aggregate calls while the statement's scopes are planned: the engine's registry for a query,
  // an INSERT or a DELETE, borrowed for the call (nothing changes it while a rewrite runs). Never null.
  const AggregateRegistry* registry = &AggregateRegistry::builtins(SqlDialect::DuckDb);
  // The dialect the statement is read and printed in: every policy expression is lowered into it.
  SqlDialect dialect = SqlDialect::DuckDb;
  // The engine's catalog, borrowed for the call; none where a rewrite runs without the engine.
  const TableCatalog* catalog = nullptr;
  // The printed target table of the INSERT or UPDATE being rewritten; none for a query and for MERGE.
  std::optional<std::string> sink_table;
  // The statement's output columns: an UPDATE's new row; empty for a query, whose scopes each use their own
  // projection, and for an INSERT, whose SELECTs that produce the written rows map them one by one.
  OutputColumnMapping output_mapping;
  // The INSERT whose queries are being rewritten: the columns its rows fill and what its CTEs read. Shared by
  // every copy of the context; none outside an INSERT.
  std::shared_ptr<const InsertTarget> insert_target;
  // The SELECT blocks reached from here without entering a nested query (the body of the INSERT's source,
  // each operand of a set operation there) produce the rows the INSERT writes. The policies that check the
  // written rows are enforced there and in no other SELECT of the statement.
  bool writes_rows = false;
  // The SELECT reached from here without entering a nested query or a set operation is the one whose rows
  // the query statement returns: `_OUTPUT_` names its items. A policy that reads `_OUTPUT_` met in any other
  // SELECT of a query statement is refused there.
  bool returns_rows = false;
  // The aggregate output plan of the INSERT being rewritten, when it has one.
  std::shared_ptr<const InsertOutputPolicyPlan> insert_output_plan;
  // While a plan is present: the CTE of the INSERT's source whose own SELECT is being rewritten (none in the
  // queries nested in that SELECT, and outside the CTEs).
  std::optional<std::string> current_cte;
  // Policies that the SELECT scope being planned leaves to the HAVING of the SELECT that reads it as a
  // derived table (derived-table propagation). Set only on the context of that one scope's planning.
  PolicyIdSet derived_policy_ids;
  // While the parts of a SELECT with derived-table propagations are rewritten: per derived SELECT (by
  // address, which stays put while it is rewritten in place) the policies its own scope leaves to the
  // outer HAVING. Its subqueries, CTEs and every other scope enforce them as usual.
  absl::flat_hash_map<const sqlkit::Select*, PolicyIdSet> derived_scope_policy_ids;
  // Per SELECT of an EXISTS subquery (by address) the KILL policies of its table that the SELECT around
  // checks by key (`check_exists_by_keys`): its own scope leaves them to that check.
  absl::flat_hash_map<const sqlkit::Select*, PolicyIdSet> checked_by_outer_keys;
  // Likewise: per SELECT below that groups rows carried up to it (by address), its own checks of them,
  // planned with the SELECT above.
  absl::flat_hash_map<const sqlkit::Select*, std::vector<CarriedCheck>> derived_planned_checks;
  // The checks of RELATION UDF policies that a SELECT makes over rows carried up to it (by address), until
  // the relation resolution of the query whose body it is takes them; one left over is refused. Owned by
  // the outermost query being rewritten.
  absl::flat_hash_map<const sqlkit::Select*, std::vector<CarriedCheck>>* carried_relation_checks = nullptr;
  // The WITH clauses in reach of the query being rewritten, innermost last, as they were written: a SELECT
  // that aggregates a CTE's rows reads them from its own copy of the CTE's query.
  std::vector<std::shared_ptr<const CteScope>> cte_scopes;
  // The tables each CTE in reach reads, per WITH clause as written, innermost last: kept while some policy's
  // check calls a function, which asks whether a subquery condition reads the tables of its failing rows.
  std::vector<std::shared_ptr<const CteReads>> cte_reads;
  // Derived tables that the engine itself put into the tree, recognised by the address of their query
  // (which no SQL text can produce), never by their alias.
  absl::flat_hash_set<const sqlkit::Query*> engine_derived_tables;
  // Derived tables (by the address of their query) whose rows carry no aggregate policy to the SELECT that
  // reads them: the engine's copies of grouped derived tables whose checks are made apart over their rows.
  // They are rewritten as any other derived table.
  absl::flat_hash_set<const sqlkit::Query*> uncarried_derived_tables;
  // Where the scopes of the statement record the policies they enforce (applicable or pushed down), so
  // that the dispatcher can tell a policy that no scope took up. Owned by the dispatcher; may be null.
  PolicyIdSet* enforced_policy_ids = nullptr;
  // Set while an INSERT, UPDATE, DELETE or MERGE is rewritten. A RELATION UDF check empties the query whose
  // rows it refuses; in a write that may stand only on `written_rows`, the query whose rows are the rows
  // written (an INSERT's source). Anywhere else an emptied query would change what is written: a value set
  // to NULL, a row more or fewer changed.
  bool in_write = false;
  const sqlkit::Query* written_rows = nullptr;
  std::optional<std::string> ui_stream_endpoint;
  // Set while the queries of a subquery expression (scalar, EXISTS, IN, ...) are rewritten, at any depth.
  bool in_subquery_expression = false;
  // The query of the EXISTS being rewritten (by its address; not the queries inside it): whether it returns
  // a row is all that is read of it, never its items.
  const sqlkit::Query* exists_query = nullptr;
  // The query of the innermost subquery expression being rewritten, and the SELECT whose expressions hold it.
  const sqlkit::Query* expression_query = nullptr;
  const sqlkit::Select* enclosing_select = nullptr;
  // A set-operation branch rewritten by the cross-source fallback: candidate lookups accept any overlap.
  bool cross_source_fallback = false;
  // The inner pass of the LIMIT wrapper: the limited SELECT's scope enforces its REMOVE policies, before the
  // limit picks its rows, and leaves the other resolutions to the wrapper.
  bool limit_inner_pass = false;
  // The aggregate windows of the ORDER BY of the query being rewritten, and its body's SELECT.
  OrderedWindows ordered;
  // The LIMIT wrapper's own plan of that scope: its REMOVE policies, which the inner pass enforces, are left
  // out. Set only on the context of that one plan.
  bool plan_without_remove = false;
  // The name of the CTE in which the LIMIT wrapper keeps a limited query ("__lumaret_limited"; the
  // partial-push rewrite names its own "__lumaret_partial").
  std::string_view limited_cte_name = "__lumaret_limited";
  bool collect_stats = false;
  UiMode ui_mode = UiMode::None;
  // The aliases of the tuple wraps that resolve a table's rows inside a subquery expression and read nothing
  // of the statement: their CTEs go to the head of the statement's outermost query once it is rewritten,
  // where the dialect plans CTEs inside a subquery per evaluation (`charges_subquery_ctes_per_evaluation`).
  // Shared by every copy of the context; null where the statement is no query (nothing is moved then).
  std::shared_ptr<absl::flat_hash_set<std::string>> statement_level_resolutions;
  // Where every name the rewrite writes into the statement comes from; shared by every copy of the context.
  SharedNames names = std::make_shared<NameAllocator>();
};

}  // namespace lumaret::rewriter
