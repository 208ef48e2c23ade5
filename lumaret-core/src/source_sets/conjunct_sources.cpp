/*
 * Tells which policy sources one constraint fragment concerns by walking its expressions. Each
 * column qualifier and each `t.*` call argument is resolved through the policy's table names;
 * source hits are collected, dimensions resolve but add nothing, and a subquery or an unknown
 * qualifier stops the walk and makes the answer none.
 */
#include "source_sets/conjunct_sources.hpp"

#include <variant>

#include "sql/expr_walk.hpp"

namespace lumaret::source_sets {

namespace {

// Adds the source a qualifier names; false when it names nothing of the policy.
bool add_qualifier(const std::optional<TableKey>& qualifier, const PolicyTableNames& names, TableKeySet& sources) {
  // A bare column has no qualifier, so it adds no source but keeps the fragment known; `x > 0`
  // gives an empty set.
  if (!qualifier) return true;  // a bare name
  std::optional<ColumnTable> table = names.resolve(*qualifier);
  if (!table) return false;
  if (table->role == PolicyTableRole::Source) sources.insert(std::move(table->table));
  return true;
}

bool is_subquery(const sqlkit::Expr& e) {
  return e.is<sqlkit::Exists>() || e.is<sqlkit::Subquery>() || e.is<sqlkit::InSubquery>() ||
         e.is<sqlkit::ArraySubquery>();
}

}  // namespace

std::optional<TableKeySet> conjunct_source_keys(const sqlkit::Expr& expr, const PolicyTableNames& names) {
  TableKeySet sources;
  const bool known = sql::walk_exprs(expr, [&](const sqlkit::Expr& e) {
    // Returning false ends the walk, so any subquery makes the whole fragment unknown.
    if (is_subquery(e)) return false;
    if (const auto* column = e.get_if<sqlkit::CompoundIdentifier>())
      return add_qualifier(column_qualifier_key(*column), names, sources);
    // t.* as a call argument names t.
    if (const auto* call = e.get_if<sqlkit::Function>(); call && call->args) {
      for (const sqlkit::FunctionArg& arg : call->args->args) {
        const auto* star = std::get_if<sqlkit::QualifiedWildcard>(&arg.value);
        if (star && !add_qualifier(TableKey::from_table(TableName::from_object_name(star->qualifier)), names, sources))
          return false;
      }
    }
    return true;
  });
  // `known` is false exactly when some callback returned false: a subquery or an unresolvable
  // qualifier.
  if (!known) return std::nullopt;
  return sources;
}

}  // namespace lumaret::source_sets
