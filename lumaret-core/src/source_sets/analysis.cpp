/*
 * Derives the table keys a query reads, the tables an outer join can null out, and whether a set
 * operation needs its cross-source policies split. `table_factor_source_tables` and
 * `set_expr_source_tables` recurse into each other through derived tables, nested joins, pivots
 * and SUMMARIZE, and the results are merged as sets, so repeated tables collapse.
 * `set_operation_requires_cross_source_policies_for_store` gathers the tables of both operands,
 * then tests each live multi-source policy of the store with `policy_requires_set_split`.
 */
#include "source_sets/analysis.hpp"

#include <algorithm>

namespace lumaret::source_sets {

namespace {

// The key comes from the normalised table name, unlike `policy_source_keys`, which builds keys
// straight from the source strings.
TableKey table_key_of(const sqlkit::ObjectName& name) { return TableKey::from_table(TableName::from_object_name(name)); }

void add_all(TableKeySet& into, const TableKeySet& from) { into.insert(from.begin(), from.end()); }

// Every joined relation counts, whatever the join kind.
TableKeySet table_with_joins_source_tables(const sqlkit::TableWithJoins& item) {
  TableKeySet tables = table_factor_source_tables(item.relation);
  for (const sqlkit::Join& join : item.joins) add_all(tables, table_factor_source_tables(join.relation));
  return tables;
}

}  // namespace

// Repeated sources collapse: {"a", "a", "b"} gives two keys.
TableKeySet policy_source_keys(std::span<const std::string> sources) {
  TableKeySet keys;
  for (const std::string& source : sources) keys.insert(TableKey(source));
  return keys;
}

TableKeySet table_factor_source_tables(const sqlkit::TableFactor& factor) {
  struct Visitor {
    TableKeySet operator()(const sqlkit::Table& table) const {
      // A name with arguments is a table function.
      if (table.args) return {};
      return {table_key_of(table.name)};
    }
    // Only the subquery's body is searched; its WITH clause is not.
    TableKeySet operator()(const sqlkit::Derived& derived) const { return set_expr_source_tables(*derived.subquery->body); }
    TableKeySet operator()(const sqlkit::NestedJoin& nested) const { return table_with_joins_source_tables(*nested.table); }
    TableKeySet operator()(const sqlkit::Pivot& pivot) const { return table_factor_source_tables(*pivot.table); }
    TableKeySet operator()(const sqlkit::Unpivot& unpivot) const { return table_factor_source_tables(*unpivot.table); }
    TableKeySet operator()(const sqlkit::TableFunction&) const { return {}; }
    TableKeySet operator()(const sqlkit::Unnest&) const { return {}; }
    // SUMMARIZE reads the rows of its table or query; DESCRIBE and SHOW read only the catalog.
    TableKeySet operator()(const sqlkit::ShowRef& show) const {
      if (show.kind != sqlkit::ShowKind::Summarize) return {};
      if (show.table) return {table_key_of(*show.table)};
      // Both the optional and the pointer it holds are checked before the query is read.
      if (show.query && *show.query) return set_expr_source_tables(*(*show.query)->body);
      return {};
    }
  };
  // The cast selects the variant base so that `std::visit` applies to it.
  return std::visit(Visitor{}, static_cast<const sqlkit::TableFactor::variant&>(factor));
}

TableKeySet select_source_tables(const sqlkit::Select& select) {
  TableKeySet tables;
  for (const sqlkit::TableWithJoins& item : select.from) add_all(tables, table_with_joins_source_tables(item));
  return tables;
}

TableKeySet set_expr_source_tables(const sqlkit::SetExpr& body) {
  const sqlkit::SetExpr* current = &body;
  while (const auto* nested = current->get_if<sqlkit::NestedQuery>()) current = nested->query->body.get();
  if (const auto* select = current->get_if<sqlkit::Select>()) return select_source_tables(*select);
  if (const auto* operation = current->get_if<sqlkit::SetOperation>()) {
    TableKeySet tables = set_expr_source_tables(*operation->left);
    add_all(tables, set_expr_source_tables(*operation->right));
    return tables;
  }
  if (const auto* table = current->get_if<sqlkit::TableQuery>()) return {table_key_of(table->name)};
  if (const auto* pivot = current->get_if<sqlkit::PivotStatement>()) return table_with_joins_source_tables(pivot->source);
  if (const auto* unpivot = current->get_if<sqlkit::UnpivotStatement>())
    return table_with_joins_source_tables(unpivot->source);
  // Any other body form reads no table here.
  return {};
}

TableKeySet select_nullable_source_tables(const sqlkit::Select& select) {
  TableKeySet nullable;
  auto outer = [](const sqlkit::Join& join) {
    return join.kind == sqlkit::JoinKind::Left || join.kind == sqlkit::JoinKind::Right ||
           join.kind == sqlkit::JoinKind::Full;
  };
  for (const sqlkit::TableWithJoins& item : select.from) {
    // An item with only inner or cross joins nulls out no table.
    if (std::ranges::none_of(item.joins, outer)) continue;
    // `seen` holds every table joined so far to the left of the current join.
    TableKeySet seen = table_factor_source_tables(item.relation);
    for (const sqlkit::Join& join : item.joins) {
      TableKeySet right = table_factor_source_tables(join.relation);
      switch (join.kind) {
        case sqlkit::JoinKind::Left:
          // Tracing a LEFT JOIN b RIGHT JOIN c: the LEFT join adds {b} and `seen` becomes {a, b};
          // the RIGHT join then adds a and b, giving {a, b}.
          add_all(nullable, right);
          break;
        case sqlkit::JoinKind::Right:
          add_all(nullable, seen);
          break;
        case sqlkit::JoinKind::Full:
          add_all(nullable, seen);
          add_all(nullable, right);
          break;
        // Inner, cross and any other join kinds null out nothing.
        default:
          break;
      }
      add_all(seen, right);
    }
  }
  return nullable;
}

bool policy_requires_set_split(const PolicyIr& policy, const TableKeySet& left, const TableKeySet& right) {
  const TableKeySet keys = policy_source_keys(policy.sources);
  // A policy with fewer than two distinct source keys never needs a split.
  if (keys.size() < 2) return false;
  bool all_left = true;
  bool all_right = true;
  for (const TableKey& key : keys) {
    const bool in_left = left.contains(key);
    const bool in_right = right.contains(key);
    // A policy naming a table from neither operand does not apply to this operation.
    if (!in_left && !in_right) return false;
    all_left = all_left && in_left;
    all_right = all_right && in_right;
  }
  // True only when every source is on some side but not every source is on both. Sources {a, b}
  // with left {a} and right {b} give true; left {a, b} with right {a, b} give false.
  return !(all_left && all_right);
}

bool set_operation_requires_cross_source_policies_for_store(const PolicyStore& store, const sqlkit::SetExpr& left,
                                                           const sqlkit::SetExpr& right) {
  const TableKeySet left_tables = set_expr_source_tables(left);
  const TableKeySet right_tables = set_expr_source_tables(right);
  // An operand that reads no table never calls for a split.
  if (left_tables.empty() || right_tables.empty()) return false;
  // Only ids filed in the store's multi-source index that are still live are visited; a null
  // policy is skipped.
  for (std::size_t id : PolicyIndexActiveIter(store.scope_source_sets().id_index(), LivePolicies(store))) {
    const CompiledPolicy* policy = store.live_policy(id);
    if (policy && policy_requires_set_split(policy->policy, left_tables, right_tables)) return true;
  }
  return false;
}

}  // namespace lumaret::source_sets
