// A policy whose resolution is UI lets a person decide about the rows that fail it. The engine does not talk
// to that person: it writes a predicate that keeps the rows satisfying the policy and hands every other
// row, with the values the person needs to judge it, to a database function whose answer decides whether
// the row stays:
//
//   CASE WHEN pass THEN true
//        ELSE address_violating_rows(e1, ..., ek, 'constraint', 'description', '["n1",...,"nk"]', 'endpoint') END
//
// A row whose pass condition is false or NULL calls the function and stays exactly when it answers true.
// The values e1 ... ek are the policy's source columns (each column its constraint reads, under the name
// the statement reads the table by) and the statement's output columns; n1 ... nk name them. Every text
// goes into the statement as a string literal of the syntax tree, which the printer escapes for the
// dialect: no name or value can change what the statement does.
//
// An UPDATE offers two ways (`UiMode`): approval only asks "lumaret_ui_approve" about every failing row;
// edited rows hands it to "address_violating_rows" with the stream endpoint and writes a follow-up UPDATE
// that reads the rows the person edited from that endpoint (a tab-separated file without header: the
// target's identity columns, then the assigned columns) and writes them into the target.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/types.hpp"

namespace lumaret::rewriter {

inline constexpr std::string_view UI_FUNCTION = "address_violating_rows";
inline constexpr std::string_view UI_APPROVAL_FUNCTION = "lumaret_ui_approve";

// The values that accompany a failing row: names and expressions, the i-th name labelling the i-th
// expression; the policy's source columns first, then the output columns.
struct UiColumns {
  std::vector<std::string> names;
  std::vector<sqlkit::Expr> exprs;
};

// What the predicate judges: single rows (in WHERE, before any grouping) or the groups of an aggregating
// SELECT (in HAVING). A group has no single source row, so it goes to the person with the output columns
// alone; a single row cannot carry an aggregate's or a window's value, so such output columns are left out.
enum class UiJudged : std::uint8_t { Rows, Groups };

// The values for the UI policy `policy_id`, in `select`, whose named tables are `occurrences`:
//   - source columns: each (table, column) the compiled constraint reads on one of the policy's sources,
//     in the store's order, read under the name of each occurrence of the table (its alias, else its
//     name), as the policy's filter reads it; named "table.column", or "name.column" after the name the
//     statement reads it by when the table occurs more than once; none when judging groups;
//   - output columns: each item's output name and expression, in projection order (an unaliased computed
//     item named as a reader of the SELECT would name it); a wildcard gives the columns the catalog
//     expands it to; an output name equal to a source column's name is not listed again.
// Refused: no active compiled policy under the id ("UI resolution requires a compiled policy"), a wildcard
// the catalog cannot expand and an item that may become several columns (`is_multi_column_item`), whose
// values no name could label, and an empty list.
std::expected<UiColumns, RewriteError> collect_ui_udf_columns(const sqlkit::Select& select, const PolicyStore& store,
                                                              std::size_t policy_id,
                                                              std::span<const TableOccurrence> occurrences,
                                                              const TableCatalog& catalog,
                                                              const RewriteContext& context, UiJudged judged);

// The sink checks of a UI policy in an INSERT ... SELECT (a sink naming the target) and an UPDATE (a target
// table; a sink, when the policy has one, naming it). No check in other statements.
std::expected<void, RewriteError> check_ui_target(const UiResolutionSpec& spec, const RewriteContext& context);

// CASE WHEN pass THEN true ELSE address_violating_rows(columns, 'constraint', 'description', 'names',
// 'endpoint') END; the description and the endpoint are '' when absent.
std::expected<sqlkit::Expr, RewriteError> ui_pass_filter_from_columns(sqlkit::Expr pass, UiColumns columns,
                                                                      const UiResolutionSpec& spec,
                                                                      const std::optional<std::string>& endpoint);

// The UI predicate of the policy of `spec` in `select` (`collect_ui_udf_columns`, then
// `ui_pass_filter_from_columns` with the context's stream endpoint).
std::expected<sqlkit::Expr, RewriteError> ui_pass_filter(sqlkit::Expr pass, const sqlkit::Select& select,
                                                         const UiResolutionSpec& spec, const PolicyStore& store,
                                                         std::span<const TableOccurrence> occurrences,
                                                         const TableCatalog& catalog, const RewriteContext& context,
                                                         UiJudged judged);

// CASE WHEN pass THEN true ELSE lumaret_ui_approve(columns, 'constraint', 'description', 'names') END.
std::expected<sqlkit::Expr, RewriteError> ui_approval_pass_filter_from_columns(
    sqlkit::Expr pass, UiColumns columns, std::string_view constraint, const std::optional<std::string>& description);

// ---------------------------------------------------------------------------------------------------------
// UPDATE

// What the UI resolution of an UPDATE reads of the statement, and where it leaves the follow-up UPDATE.
struct UiUpdateStatement {
  const std::vector<sqlkit::Assignment>& assignments;
  // The target table; null when the target is not a named table.
  const sqlkit::Table* target;
  // The named tables of the UPDATE's scope: the target, its joins and the FROM clause.
  std::span<const TableOccurrence> occurrences;
  const TableCatalog& catalog;
  UiFollowupCell& followup;
};

// The predicate of one UI action of an UPDATE, over its pass condition: in approval-only mode the approval
// predicate, whose values are the assigned columns and then the target's identity columns; in edited-rows
// mode the UI predicate, whose values are the stream's columns, and the follow-up UPDATE goes into the
// cell. The values are those the target row holds, read under the target's alias when it has one. Refused:
// any other mode ("UI resolution for UPDATE requires update-specific rewrite mode"), a target that is not
// a named table, a policy sink that is not the target, and in edited-rows mode a target without identity
// columns, a tuple assignment and a missing endpoint.
std::expected<sqlkit::Expr, RewriteError> update_ui_predicate(sqlkit::Expr pass, std::size_t policy_id,
                                                              const PolicyIr& policy, const RewriteContext& context,
                                                              const PolicyStore& store, const UiUpdateStatement& update);

// The column an assignment writes: the last part of its target as written; a tuple target is refused ("UI
// edited UPDATE requires simple column assignment targets").
std::expected<sqlkit::Ident, RewriteError> assignment_column_name(const sqlkit::Assignment& assignment);

// The columns of the edited-rows stream: the identity columns, then each assigned column not listed yet
// (names compared ASCII case-insensitively, as the database compares them). Refused: no identity column
// ("UI edited UPDATE requires target row identity columns (primary key or register unique columns in
// catalog)") and a tuple assignment.
std::expected<std::vector<sqlkit::Ident>, RewriteError> ui_edited_update_stream_column_names(
    const std::vector<sqlkit::Assignment>& assignments, const std::vector<std::string>& identity);

// The follow-up UPDATE of an edited-rows rewrite, as a statement:
//   UPDATE target SET c = staged.c, ...
//   FROM (SELECT * FROM read_csv('endpoint', delim='\t', header=false, names=['k', ..., 'c', ...])) AS staged
//   WHERE target.k = staged.k AND ...
// ("staged_2" for the staged rows of a target named staged).
// Refused: an empty endpoint ("UI edited UPDATE requires a configured stream endpoint"), and what
// `ui_edited_update_stream_column_names` refuses.
std::expected<sqlkit::Statement, RewriteError> ui_edited_update_followup(const sqlkit::ObjectName& target,
                                                                         const std::vector<sqlkit::Assignment>& assignments,
                                                                         const std::vector<std::string>& identity,
                                                                         std::string_view endpoint);

}  // namespace lumaret::rewriter
