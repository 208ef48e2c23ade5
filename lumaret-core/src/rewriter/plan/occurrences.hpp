// Every place where a SELECT block names a table in its FROM clause. A table named twice (a self-join) is
// two occurrences, each read under its own name; a policy on that table is enforced only when each of them
// is constrained.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sqlkit/ast.hpp>

#include "identifiers.hpp"

namespace lumaret::rewriter {

// Where a relation sits in a SELECT's FROM clause: the FROM item, then one position per level (0 the
// item's first relation, k + 1 the relation of its join k), a further level for each nested join entered.
struct FactorPath {
  std::size_t from_index = 0;
  std::vector<std::size_t> positions;

  bool operator==(const FactorPath&) const = default;
};

struct TableOccurrence {
  // The table's key, as the scope analysis keys it.
  TableKey key;
  // The name as written (quotes kept) and the alias (its value, without quotes).
  std::string name;
  std::optional<std::string> alias;
  FactorPath path;
  // Named inside a parenthesised join.
  bool in_nested_join = false;
  // The last part of the name as the statement prints it (its value, without quotes): what the table's
  // columns are qualified by where it has no alias. PostgreSQL reads "Orders" and orders as two tables,
  // which the engine's keys match alike, so a check reads the table by the name the statement wrote.
  std::string own_name;
};

// What the scope qualifies the occurrence's columns by: its alias, else its own name.
inline const std::string& read_as(const TableOccurrence& occurrence) {
  return occurrence.alias ? *occurrence.alias : occurrence.own_name;
}

// The named tables of the FROM clause, its joins and nested joins, in FROM order. Table functions,
// derived tables and what lies inside them are not occurrences of this block.
std::vector<TableOccurrence> select_table_occurrences(const sqlkit::Select& select);

// The occurrences of one table.
std::vector<const TableOccurrence*> occurrences_of(std::span<const TableOccurrence> occurrences, const TableKey& key);

// Whether the relation at `path` is on a side of a SEMI or ANTI join that only decides which rows of the
// other side are kept: none of its columns reach the SELECT's rows.
bool tested_only(const sqlkit::Select& select, const FactorPath& path);

// `tested_only` for one SELECT asked about many of its relations: what it reads of each FROM item's joins
// is worked out once. Borrows the SELECT, which must not change while it is asked.
class JoinTests {
 public:
  explicit JoinTests(const sqlkit::Select& select);
  JoinTests(const sqlkit::Select&&) = delete;
  bool tested_only(const FactorPath& path) const;

 private:
  const sqlkit::Select* select_;
  // Per FROM item, the index of its last RIGHT SEMI or ANTI join.
  std::vector<std::optional<std::size_t>> last_right_test_;
};

// The path of a relation of the SELECT's FROM clause, nested joins included, found by address.
std::optional<FactorPath> factor_path(const sqlkit::Select& select, const sqlkit::TableFactor& factor);

// The relation at `path`, or null when the FROM clause no longer has it.
sqlkit::TableFactor* factor_at(sqlkit::Select& select, const FactorPath& path);

}  // namespace lumaret::rewriter
