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
// target's identity columns, then the assigned columns) and writes them into the target: only into rows
// the first statement handed to the person, and only values that pass the UPDATE's other policies.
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
#include "rewriter/helpers.hpp"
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

// What the UI resolution of an UPDATE reads of the statement.
struct UiUpdateStatement {
  const std::vector<sqlkit::Assignment>& assignments;
  // The target table; null when the target is not a named table.
  const sqlkit::Table* target;
  // The named tables of the UPDATE's scope: the target, its joins and the FROM clause.
  std::span<const TableOccurrence> occurrences;
  const TableCatalog& catalog;
  // The rows that may reach the person: the UPDATE's WHERE as written and the REMOVE predicates of its
  // policies; null when there are none. A row outside them is never handed to the UI function.
  const sqlkit::Expr* shown = nullptr;
};

// The predicate of one UI action of an UPDATE, over its pass condition:
//   CASE WHEN pass THEN true WHEN (shown) IS NOT TRUE THEN false ELSE function(values, texts...) END
// In approval-only mode the function is "lumaret_ui_approve" and the values are the policy's source columns,
// the assigned columns and the target's identity columns; in edited-rows mode it is
// "address_violating_rows" and the values are the source columns and the stream's columns. A policy whose
// sink is the target judges the row as it will be written, and its values are read so: an assigned column
// of the target is its assigned value. Otherwise the values are those the target row holds, read under the
// target's alias when it has one. Refused: any other mode ("UI resolution for UPDATE requires
// update-specific rewrite mode"), a target that is not a named table, a policy sink that is not the target,
// and in edited-rows mode a dialect without a follow-up form (code "unsupported_backend_capability"), a
// target without identity columns, a tuple assignment, a missing endpoint and a stream column whose type the
// catalog does not give. The follow-up UPDATE is made by `ui_edited_update_followup` once the statement's
// plan is applied.
std::expected<sqlkit::Expr, RewriteError> update_ui_predicate(sqlkit::Expr pass, std::size_t policy_id,
                                                              const PolicyIr& policy, const RewriteContext& context,
                                                              const PolicyStore& store, const UiUpdateStatement& update);

// `expr` with every reference to an assigned column of `target` (under its alias, else its name) replaced by
// the value of its last assignment; what a replaced value holds is not looked into.
void read_assigned_values(sqlkit::Expr& expr, const sqlkit::Table& target,
                          std::span<const sqlkit::Assignment> assignments);

// The column an assignment writes: the last part of its target as written; a tuple target is refused ("UI
// edited UPDATE requires simple column assignment targets").
std::expected<sqlkit::Ident, RewriteError> assignment_column_name(const sqlkit::Assignment& assignment);

// The columns of the edited-rows stream: the identity columns, then each assigned column not listed yet
// (names compared ASCII case-insensitively, as the database compares them). Refused: no identity column
// ("UI edited UPDATE requires target row identity columns (primary key or register unique columns in
// catalog)") and a tuple assignment.
std::expected<std::vector<sqlkit::Ident>, RewriteError> ui_edited_update_stream_column_names(
    const std::vector<sqlkit::Assignment>& assignments, const std::vector<std::string>& identity);

// The rows a person sends back, as the follow-up UPDATE reads them: the derived table `alias` whose column
// `values[i]` holds the stream's column `columns[i]` converted to the target column's type, and
// `copies`, the number of the stream's rows with the same identity.
struct UiStagedRows {
  sqlkit::Ident alias;
  // The reader of the stream inside the derived table.
  sqlkit::Ident stream;
  std::vector<sqlkit::Ident> columns;
  std::vector<sqlkit::Ident> values;
  sqlkit::Ident copies;
  // The original UPDATE's assignments, each column taking its staged value: c = staged.value.
  std::vector<sqlkit::Assignment> assignments;
};

// The staged rows of an edited-rows UPDATE of `target` with the identity columns `identity`, named by
// `names` (so that no name of the statement reads one). Refused as `ui_edited_update_stream_column_names`.
std::expected<UiStagedRows, RewriteError> ui_staged_rows(const std::vector<sqlkit::Assignment>& assignments,
                                                         const std::vector<std::string>& identity,
                                                         NameAllocator& names);

// The follow-up UPDATE of an edited-rows rewrite, one statement:
//   [WITH ...] UPDATE target [AS alias] SET c = staged.v, ...
//   FROM [the UPDATE's FROM items, ] (staged rows) AS staged
//   WHERE target.k = staged.v_k AND ... AND staged.copies = 1 AND conditions...
// The staged rows read the stream as text, every field as it is written (no quoting, no NULL, no guessed
// type), and convert each to the type the catalog gives its column; a row whose identity the stream gives
// twice is not written. DuckDB reads the stream with read_csv; PostgreSQL reads the server's file with
// pg_read_file and splits it into lines and fields (a line with another number of fields is not written).
// `update` is the first statement (its target, WITH and FROM are kept); `conditions` read the target row
// and the staged values. Refused: another dialect (code "unsupported_backend_capability"), an empty
// endpoint ("UI edited UPDATE requires a configured stream endpoint") and a stream column whose type the
// catalog does not give.
std::expected<sqlkit::Statement, RewriteError> ui_edited_update_followup(const sqlkit::Update& update,
                                                                         const UiStagedRows& staged,
                                                                         const TableCatalog& catalog,
                                                                         std::vector<sqlkit::Expr> conditions,
                                                                         std::string_view endpoint,
                                                                         SqlDialect dialect);

}  // namespace lumaret::rewriter
