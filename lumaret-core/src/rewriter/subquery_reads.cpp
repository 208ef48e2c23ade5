/*
 * Tells whether the subqueries of a condition may read a table whose rows fail a check. A walk
 * over a copy of the expression, or of each CTE's query, gathers the table names it reads, the
 * CTEs it defines and whether it reads a relation no name tells. `may_read` then places each name
 * as a failing source, as a CTE in reach whose reads are followed, or as a catalog table, and
 * counts any name it cannot place as a possible read.
 */
#include "rewriter/subquery_reads.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "rewriter/dimension_reads.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/statement_walk.hpp"
#include "sql/expr_walk.hpp"
#include "statement_tables.hpp"

namespace lumaret::rewriter {

namespace {

struct ReadsCollector {
  RelationReads reads;

  // Returning true lets the walk go on into the expression's children.
  bool expr(sqlkit::Expr& e) {
    if (is_dimension_read(e)) reads.opaque = true;
    return true;
  }
  void select(sqlkit::Select& select, const SelectPlace&) {
    // A table function reads what its arguments say; a relation of another kind than a table or a query is
    // not told by a name either.
    for (sqlkit::TableWithJoins& item : select.from) {
      // A table factor with arguments is a table function call; any kind other than a table,
      // derived table or nested join makes the reads opaque.
      auto look = [&](sqlkit::TableFactor& factor) {
        if (const auto* table = factor.get_if<sqlkit::Table>()) reads.opaque = reads.opaque || table->args.has_value();
        else if (!factor.is<sqlkit::Derived>() && !factor.is<sqlkit::NestedJoin>()) reads.opaque = true;
      };
      for_each_nested_factor(item.relation, look);
      for (sqlkit::Join& join : item.joins) for_each_nested_factor(join.relation, look);
    }
  }
  void table(const sqlkit::ObjectName& name) { reads.tables.push_back(statement_table_key(name)); }
  void enter(const sqlkit::With& with) {
    for (const sqlkit::Cte& cte : with.ctes)
      reads.own_ctes.insert(statement_table_key(sqlkit::ObjectName{{cte.alias.name}}).as_str());
  }
  void leave() {}
  bool stopped() const { return false; }
};

std::string_view last_part(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

const RelationReads* cte_named(const std::string& key, const FailingSources& failing) {
  // Searches from the innermost WITH outward, so an inner CTE hides an outer one of the same name.
  for (auto scope = failing.ctes.rbegin(); scope != failing.ctes.rend(); ++scope)
    if (auto found = (*scope)->find(key); found != (*scope)->end()) return &found->second;
  return nullptr;
}

bool may_read(const RelationReads& reads, const FailingSources& failing, absl::flat_hash_set<std::string>& seen) {
  if (reads.opaque) return true;
  for (const TableKey& table : reads.tables) {
    const std::string& key = table.as_str();
    // Comparing last parts too makes `s.t` match a source `t`, and `t` match `s.t`.
    if (std::ranges::any_of(failing.sources, [&](const TableKey& source) {
          return source.as_str() == key || last_part(source.as_str()) == last_part(key);
        }))
      return true;
    if (reads.own_ctes.contains(key)) continue;
    if (const RelationReads* cte = cte_named(key, failing)) {
      // `seen` follows each CTE once, so a CTE that names itself, or one reached twice, ends the
      // search there.
      if (seen.insert(key).second && may_read(*cte, failing, seen)) return true;
      continue;
    }
    // A name that is neither a CTE in reach nor a listed table may stand for anything, so it
    // counts as a read.
    if (!failing.catalog->columns(key)) return true;
  }
  return false;
}

}  // namespace

CteReads cte_reads_of(const sqlkit::With& with) {
  CteReads reads;
  for (const sqlkit::Cte& cte : with.ctes) {
    ReadsCollector collector;
    // The walk takes a mutable query, so it walks a copy and leaves the WITH clause as written.
    sqlkit::Query copy = *cte.query;
    StatementWalk<ReadsCollector>(collector).query(copy);
    reads.try_emplace(statement_table_key(sqlkit::ObjectName{{cte.alias.name}}).as_str(), std::move(collector.reads));
  }
  return reads;
}

bool subqueries_may_read(const sqlkit::Expr& e, const FailingSources& failing) {
  // Without a catalog no name can be ruled out.
  if (!failing.catalog) return true;
  ReadsCollector collector;
  sqlkit::Expr copy = e;
  StatementWalk<ReadsCollector>(collector).expr(copy);
  absl::flat_hash_set<std::string> seen;
  return may_read(collector.reads, failing, seen);
}

}  // namespace lumaret::rewriter
