// The output columns of a statement: which projected expression each output name stands for, for the
// constraints that speak about the output through `_OUTPUT_`, the sink alias or the sink table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

struct OutputColumnMapping {
  // ASCII lower-cased output name to the expression that produces it.
  absl::flat_hash_map<std::string, sqlkit::Expr> columns;
  // Lower-cased names that two projected expressions with different printed SQL claim. A name is never
  // in both; once ambiguous it stays so.
  absl::flat_hash_set<std::string> ambiguous;
  // Lower-cased INSERT column names bound by position at or after a wildcard item: the wildcard expands
  // to a number of columns not known here, so no known expression stands for them. A name here is in
  // neither of the sets above.
  absl::flat_hash_set<std::string> after_wildcard;
  // The mapping holds every column the statement writes (an INSERT's target columns): a sink column that
  // none of the sets above holds is one the statement does not write.
  bool complete = false;
  // Set when the columns the statement writes are not known, saying why: every output or sink column then
  // fails to resolve.
  std::optional<std::string> unknown;

  // No output information at all.
  bool empty() const {
    return columns.empty() && ambiguous.empty() && after_wildcard.empty() && !complete && !unknown;
  }
  bool operator==(const OutputColumnMapping&) const = default;
};

// Binds the lower-cased `name` to `expr`, unless the name is ambiguous; a name already bound to an
// expression of other printed SQL becomes ambiguous.
void insert_output_mapping(OutputColumnMapping& mapping, std::string_view name, sqlkit::Expr expr);

// The mapping of a SELECT's projection: aliases, bare and qualified column references by their (last)
// name, and wildcards expanded through the catalog. Unaliased computed items give nothing.
OutputColumnMapping select_output_column_mapping(const sqlkit::Select& select, const TableCatalog& catalog);

// Binds each catalog column of a plain named table to alias.column (or name.column without alias). With a
// qualifier, only the table that the qualifier names in this SELECT contributes.
void expand_wildcard_from_table_factor(const sqlkit::TableFactor& factor, const TableCatalog& catalog,
                                       std::optional<std::string_view> qualifier, OutputColumnMapping& mapping);

// The columns that the rows of one SELECT fill in a target whose columns are `targets`, in order: by
// position (the item at position i fills target i), or with `by_name` each named item the target column of
// its name. The mapping is complete. Targets from a wildcard item's position on (by name: every target a
// named item does not fill, once the SELECT has a wildcard) have no known expression; so do the targets of
// an item that the dialect may turn into several columns.
OutputColumnMapping target_output_mapping(std::span<const std::string> targets, bool by_name,
                                          const sqlkit::Select& select, SqlDialect dialect);

// The row an UPDATE (or ON CONFLICT ... DO UPDATE) writes: each column assigned by name (a later assignment
// replacing an earlier one; a tuple assignment gives nothing), then each of `columns` not assigned as the
// row holds it, read as `qualifier`.column.
OutputColumnMapping assigned_row_mapping(std::span<const sqlkit::Assignment> assignments,
                                         const std::vector<sqlkit::Ident>& qualifier,
                                         const std::vector<std::string>* columns);

// `*` or `t.*`.
bool is_wildcard_item(const sqlkit::SelectItem& item);

// A wildcard, or an item that the dialect may turn into several columns, whose names a query reading the
// SELECT cannot know: on DuckDB one that calls unnest (of a struct) or COLUMNS, on ClickHouse COLUMNS or
// untuple.
bool is_multi_column_item(const sqlkit::SelectItem& item, SqlDialect dialect);

// Replaces each `*` and `t.*` item by the columns it stands for, as the database expands it: the named
// tables' columns in catalog order (a column list of the alias renaming the first ones), a derived table's
// output names, FROM items and joins in order, the USING columns of an inner or left join once, the
// filtering side of a semi or anti join left out; EXCLUDE, EXCEPT, REPLACE and RENAME applied. Each column
// becomes a reference qualified by its table's name in the query. False, changing nothing, when some
// column is not known that way: a table the catalog lacks or lists without columns, a table function, a
// computed item of a derived table without alias, a NATURAL join, USING on a right or full join, and the
// like.
bool expand_wildcards(sqlkit::Select& select, const TableCatalog& catalog);

// The identifier that names one projection item: the alias, a bare column, or a qualified column's last
// part; none for other expressions and wildcards.
const sqlkit::Ident* select_item_name_ident(const sqlkit::SelectItem& item);
// Its text as written (no quotes).
std::optional<std::string> select_item_output_name(const sqlkit::SelectItem& item);

// The expression of a plain or aliased item; none for a wildcard.
const sqlkit::Expr* select_item_expr_if(const sqlkit::SelectItem& item);
sqlkit::Expr* select_item_expr_if(sqlkit::SelectItem& item);
// The expression of a plain or aliased item (not of a wildcard).
const sqlkit::Expr& select_item_expr(const sqlkit::SelectItem& item);

// The identifier under which a query reading the SELECT names a plain or aliased item: its alias, the
// column it reads (last part, quoting kept), or for another expression its SQL text as one identifier.
sqlkit::Ident select_item_output_ident(const sqlkit::SelectItem& item);

// The output column (counting from 1) that an ORDER BY, GROUP BY or DISTINCT ON item names by position: an
// unsigned integer literal.
std::optional<std::size_t> output_position(const sqlkit::Expr& expr);

// The item of `select` that an ORDER BY expression names by its position or by its alias (compared as
// written); none where it names none.
const sqlkit::SelectItem* ordered_item(const sqlkit::Select& select, const sqlkit::Expr& expr);

// The positional references of the SELECT's GROUP BY and DISTINCT ON moved by `by` places.
void shift_positions(sqlkit::Select& select, int by);

// Puts `front`, then the items of `select` from position `returned` on, before its first `returned` items,
// and moves the positional references of its GROUP BY and DISTINCT ON, and of `order` (the ORDER BY of the
// query whose body it is) when given, with them. Returns the names of the items put in front. Where a
// wildcard or another item of several columns stays, the engine's columns go first: the database reads the
// first of two columns of one name.
std::vector<sqlkit::Ident> put_in_front(sqlkit::Select& select, std::vector<sqlkit::SelectItem> front,
                                        std::size_t returned, std::optional<sqlkit::OrderBy>* order = nullptr);

// Gives every unaliased item that is not a column reference an alias made from its SQL text
// (`sql::sanitize_projection_alias`), so that a query reading the SELECT can name each of its columns.
// The aliases differ from each other and from the names the items already have ("_2", "_3", ... where
// two would meet), and from the bare names `order` reads: there such a name that no item has means an input
// column, which an item given that name would take the place of. Column references, aliased items and
// wildcards stay as they are.
void ensure_projection_aliases(sqlkit::Select& select, const std::optional<sqlkit::OrderBy>& order = std::nullopt);

// ClickHouse names the column of an unaliased `b.region` "b.region", where the other databases name it
// "region": in ClickHouse every such item is given its column's name (`b.region AS region`), by which a
// query reading the SELECT names it.
void name_qualified_columns(sqlkit::Select& select, SqlDialect dialect);

}  // namespace lumaret::rewriter
