// The table that a column reference in a policy's constraint names.
//
// One rule serves every analysis of a constraint (the columns it reads, the sources its conjuncts concern,
// the equalities that join its dimensions): the table of a qualified column (two or more parts) is its
// qualifier, that is every part but the last, printed with its quotes, joined with "." and normalised as a
// key. That key is matched against the policy's own names for its tables:
//   - a source key names that source;
//   - a source alias names the source it stands for;
//   - a dimension key (a dimension table, an alias of a dimension table, the alias of a dimension subquery)
//     names that dimension.
// So s.orders.amount belongs to the source s.orders, and o.amount to the source orders when the policy
// aliases orders as o. A qualifier that is none of these names no table of the policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include <sqlkit/ast.hpp>

#include "identifiers.hpp"
#include "policy.hpp"

namespace lumaret {

using TableKeyList = absl::InlinedVector<TableKey, 4>;
using TableKeySet = absl::flat_hash_set<TableKey>;

// The key of the qualifier of a qualified column; none for a name of fewer than two parts.
std::optional<TableKey> column_qualifier_key(const sqlkit::CompoundIdentifier& column);

enum class PolicyTableRole : std::uint8_t { Source, Dimension };

struct ColumnTable {
  TableKey table;  // for a source alias, the key of the source
  PolicyTableRole role;
};

class PolicyTableNames {
 public:
  using MakeKey = absl::FunctionRef<TableKey(std::string_view)>;

  // The names of `policy`: its sources and source aliases, its dimension tables, their aliases and its
  // dimension subqueries. Keys are made by `make_key` (the store passes its interner).
  static PolicyTableNames for_policy(const PolicyIr& policy, MakeKey make_key);
  static PolicyTableNames for_policy(const PolicyIr& policy);
  // Sources only: the keys in policy order, and aliases (alias -> source table name).
  PolicyTableNames(TableKeyList source_keys, const PolicyNameMap& source_aliases);

  // The source keys, in policy order (repeats kept).
  const TableKeyList& source_keys() const { return sources_; }
  bool has_dimensions() const { return !dimensions_.empty(); }

  // What a qualifier key names.
  std::optional<ColumnTable> resolve(const TableKey& qualifier) const;
  // What the table of a column reference names; none for any expression but a qualified column.
  std::optional<ColumnTable> table_of(const sqlkit::Expr& expr) const;
  // The source, respectively the dimension, that a column reference names.
  std::optional<TableKey> source_of(const sqlkit::Expr& expr) const;
  std::optional<TableKey> dimension_of(const sqlkit::Expr& expr) const;

 private:
  PolicyTableNames() = default;
  void add_source_aliases(const PolicyNameMap& source_aliases);

  TableKeyList sources_;
  absl::flat_hash_set<TableKey> source_set_;
  absl::flat_hash_map<TableKey, TableKey> source_aliases_;
  absl::flat_hash_set<TableKey> dimensions_;
};

}  // namespace lumaret
