// Which tables the subqueries of a condition read, through the CTEs in reach: a condition whose subqueries
// read none of the tables a check's failing rows come from answers alike once those rows are gone.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "identifiers.hpp"

namespace lumaret::rewriter {

// The relations a query or an expression's subqueries read: the names of the tables (a CTE's name among
// them), the CTEs they define themselves, and whether they read a relation no name tells (a table function,
// a relation of another kind).
struct RelationReads {
  std::vector<TableKey> tables;
  absl::flat_hash_set<std::string> own_ctes;
  bool opaque = false;
};

// The reads of each CTE of one WITH clause as written, by the CTE's key.
using CteReads = absl::flat_hash_map<std::string, RelationReads>;

CteReads cte_reads_of(const sqlkit::With& with);

// The tables whose rows fail a check, and what tells the tables a name stands for: the catalog, which lists
// the tables, and the WITH clauses in reach, innermost last.
struct FailingSources {
  std::vector<TableKey> sources;
  const TableCatalog* catalog = nullptr;
  std::span<const std::shared_ptr<const CteReads>> ctes;
};

// Whether a subquery (or a dimension read) of `e` may read a table of `failing.sources`: one of its names,
// or of the CTEs it reads at any depth, is such a table (compared by the last part of the name too), is no
// table the catalog lists, or it reads a relation no name tells. Without a catalog every subquery may.
bool subqueries_may_read(const sqlkit::Expr& e, const FailingSources& failing);

}  // namespace lumaret::rewriter
