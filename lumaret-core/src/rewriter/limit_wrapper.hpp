// A query that limits its rows (LIMIT, OFFSET or FETCH) enforces its REMOVE policies before the limit picks
// (a removed row neither takes a place nor steers the order), as any query does. The policies of the other
// resolutions (KILL, UDF, RELATION UDF, UI) are resolved on the rows the limit picks, not before it: the
// query keeps its shape, ordering and limit inside a CTE, and the resolutions apply to the rows that CTE
// returns:
//
//   WITH __lumaret_limited AS (inner query) SELECT output columns FROM __lumaret_limited [WHERE UI predicates]
//   [ORDER BY the inner query's order, read from the CTE], wrapped by KILL, UDF or RELATION UDF resolution
//
// Values that the filters or the order read and the query does not return travel through the CTE as hidden
// items ("__lumaret_filter_...", "__lumaret_order_..."), which the outer SELECT does not return.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "query_analysis.hpp"
#include "rewriter/types.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/actions.hpp"

namespace lumaret {
class LumaretRewriter;
}

namespace lumaret::rewriter {

inline constexpr std::string_view LIMITED_CTE_NAME = "__lumaret_limited";

// Replaces a limited query by its wrapper, its inner query rewritten with its REMOVE policies enforced (true),
// or leaves it for the caller to rewrite its body itself (false): the query does not limit its rows, its
// body is not a plain SELECT, no policy applies to the tables it names, or it is the inner pass of a wrapper
// already. A wildcard is
// expanded from the catalog; one that the catalog cannot expand is kept on DuckDB (the hidden items then
// come first and the outer SELECT returns the CTE's columns but those) and refused elsewhere. In a SELECT
// DISTINCT a policy is checked on the returned columns, or else, when it reads single rows (REMOVE and
// KILL), on the rows before DISTINCT; any other is refused. The query is moved into the wrapper, not copied: after an error it is left unusable, and the
// caller drops the statement.
std::expected<bool, RewriteError> wrap_limited_policy_query(const LumaretRewriter& engine, sqlkit::Query& query,
                                                            const RewriteContext& context);

// The statement, when it is a query whose body is a SELECT limiting its rows on whose tables a policy
// applies, rewritten in place (its resolutions other than REMOVE in the wrapper CTE `cte_name`) and printed;
// none otherwise (the statement is left as it was). The rest of the statement (subqueries, derived tables,
// CTEs) is rewritten as anywhere else. `analysis`: as `rewrite_statement_full_push` has it.
std::expected<std::optional<std::string>, RewriteError> try_render_limited_policy_wrapper(
    const LumaretRewriter& engine, sqlkit::Statement& statement, const RewriteOptions& options,
    std::string_view cte_name, const StatementAnalysis* analysis = nullptr);

// The actions of the policies that apply to the scope of `select`, planned apart from the scope plan (whose
// diagnostics they do not join), and whether the SELECT aggregates. `without_remove`: the REMOVE policies
// are left out (the scope enforces them itself).
struct SelectScopeActions {
  std::vector<PolicyResolutionAction> actions;
  bool aggregating = false;
  // The conjuncts of the SELECT's WHERE as written (`conjunct_count`), and whether it has a HAVING.
  std::size_t written_where = 0;
  bool written_having = false;
};

// The wrapper around `inner`, whose body is a SELECT after the inner pass (`RewriteContext.limit_inner_pass`),
// with `planned`, the actions of that SELECT's scope but its REMOVE policies (which the inner pass enforced),
// planned on the SELECT as written, applied to the outer SELECT. When no action applies, `inner` itself:
// the inner pass rewrote it as the plain rewrite would have. `limited` is the place in the statement of the
// query the wrapper replaces.
std::expected<sqlkit::Query, RewriteError> build_limited_policy_wrapper(const LumaretRewriter& engine,
                                                                       sqlkit::Query inner,
                                                                       SelectScopeActions planned,
                                                                       const RewriteContext& context,
                                                                       std::string_view cte_name,
                                                                       const sqlkit::Query& limited);
std::expected<SelectScopeActions, RewriteError> plan_select_scope_actions(const LumaretRewriter& engine,
                                                                         const sqlkit::Select& select,
                                                                         const RewriteContext& context,
                                                                         bool without_remove = false);

// Whether an active policy is a candidate for the tables the SELECT names directly.
bool select_has_applicable_policy(const LumaretRewriter& engine, const sqlkit::Select& select);

// The items the inner SELECT gets for the outer filters, shared by all filters of one wrapper, in the order
// they were made. Their aliases differ from each other and from the inner SELECT's own output names.
class HiddenItems {
 public:
  struct Entry {
    std::string key;
    sqlkit::Expr expr;
    std::string alias;
  };

  // `names`: where the entries' aliases come from.
  explicit HiddenItems(NameAllocator& names) : names_(&names) {}

  // The alias of the entry under `key`; a new entry holds a copy of `expr` and the alias `base`, or `base`
  // followed by "_2", "_3", ... when a name is taken (`NameAllocator::unused`).
  const std::string& alias_for(const std::string& key, const sqlkit::Expr& expr, std::string_view base);

  std::size_t size() const { return entries_.size(); }
  std::vector<Entry> take_entries() { return std::move(entries_); }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, std::size_t> by_key_;
  NameAllocator* names_;
};

// A column reference as the wrapper compares them: its qualifier's parts (empty for a bare name) and its
// column name, ASCII lower-cased, the parts kept apart so that "a.b".c and a.b.c differ.
struct ColumnName {
  std::string qualifier;
  std::string column;

  bool operator==(const ColumnName&) const = default;
};

// The column that `expr` reads, when it is a bare or qualified column reference, parenthesised or not.
std::optional<ColumnName> column_name_of(const sqlkit::Expr& expr);

// The key of a column in `LimitedOutput::by_reads`.
std::string reads_key(const ColumnName& column);

// The inner SELECT as the outer filters see it. It reads the SELECT's items and the names the outer SELECT
// reads them by where they are (`select`, `names`), which outlive it; it keeps an index per name.
struct LimitedOutput {
  const sqlkit::Select* select = nullptr;
  const std::vector<sqlkit::Ident>* names = nullptr;
  // ASCII lower-cased output name to the first item of that name.
  absl::flat_hash_map<std::string, std::uint32_t> columns;
  // `reads_key` of each column that such an item returns unchanged to the item of the least output name of
  // those that do.
  absl::flat_hash_map<std::string, std::uint32_t> by_reads;
  // The name (alias, else table name) of the one named table the FROM clause reads, lower-cased, when it
  // reads exactly one and nothing else: a bare column of the SELECT reads that table.
  std::optional<std::string> only_table;
  // The SELECT aggregates: a policy's aggregates are computed in it, as hidden items.
  bool aggregating = false;

  // The identifier under which the outer SELECT reads the item.
  const sqlkit::Ident& name(std::uint32_t item) const { return (*names)[item]; }
  // The column the item returns unchanged, when the item is a column reference.
  std::optional<ColumnName> reads(std::uint32_t item) const;
};

// `LimitedOutput::only_table` of the SELECT.
std::optional<std::string> limited_output_table(const sqlkit::Select& select);

// The name of the output column that returns unchanged the column that `reference` (a column reference)
// reads: the column of that name when it does, else the first by name of those that do.
const sqlkit::Ident* output_column_of_reference(const sqlkit::Expr& reference, const LimitedOutput& output);

// The filter, written for the inner SELECT, rewritten to read the CTE's columns: in an aggregating SELECT
// each aggregate call becomes a hidden item; each column reference reads the output column of that name
// when that item is the same column of the same table, else a hidden item of its own.
sqlkit::Expr rewrite_filter_for_outer(sqlkit::Expr filter, const LimitedOutput& output,
                                      const AggregateRegistry& registry, HiddenItems& hidden);

// Appends copies of the aggregate calls of `expr` (pre-order; the arguments of a call are searched too).
void collect_aggregate_exprs(const sqlkit::Expr& expr, const AggregateRegistry& registry,
                             std::vector<sqlkit::Expr>& out);

// Replaces every part of `expr` equal to `target` by a copy of `replacement`, not looking into a part it
// has replaced.
void replace_expr_exact(sqlkit::Expr& expr, const sqlkit::Expr& target, const sqlkit::Expr& replacement);

}  // namespace lumaret::rewriter
