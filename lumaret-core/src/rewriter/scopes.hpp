// The tables visible in one SELECT (or UPDATE) scope and the aliases under which the query names them.
#pragma once

#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "identifiers.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret {

struct TableScope {
  // Every table visible in the scope: the named tables of the FROM clause and its joins (nested joins
  // included), the aliases of derived tables and nested joins, and the named tables inside derived tables
  // whose body is a plain SELECT, at any depth.
  TableKeySet tables;
  // The named tables that appear directly in the FROM clause, its joins and its nested joins.
  TableKeySet direct_tables;
  // Base table key to the alias the query uses for it; a later alias replaces an earlier one.
  AliasByBase alias_by_base;
  // Base table key text to every alias the query uses for it, in walk order.
  absl::flat_hash_map<std::string, std::vector<std::string>> aliases_by_base;

  // The scope of one SELECT block: each FROM item and each of its joins, in order, as directly named.
  static TableScope from_select(const sqlkit::Select& select);

  // Registers one FROM relation. Table keys come from `statement_table_key`; aliases are their identifier
  // values without quotes, case kept. Table functions, UNNEST, PIVOT and UNPIVOT register nothing.
  void add_table_factor(const sqlkit::TableFactor& factor, bool direct);
  // The relation and each of its joins, in order.
  void add_table_with_joins(const sqlkit::TableWithJoins& item, bool direct);
};

}  // namespace lumaret
