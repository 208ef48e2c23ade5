#include "constraint_relations.hpp"

#include <string>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "identifiers.hpp"
#include "rewriter/columns.hpp"

namespace lumaret {

std::expected<void, RewriteError> check_constraint_relations(const PolicyIr& policy,
                                                             const ParsedPolicyConstraint& constraint) {
  absl::flat_hash_set<TableKey> declared{TableKey(rewriter::OUTPUT_MARKER)};
  for (const std::string& name : policy.sources) declared.insert(TableKey(name));
  for (const std::string& name : policy.required_sources) declared.insert(TableKey(name));
  for (const auto& [alias, table] : policy.source_aliases) declared.insert(TableKey(alias));
  if (policy.sink) declared.insert(TableKey(*policy.sink));
  if (policy.sink_alias) declared.insert(TableKey(*policy.sink_alias));
  for (const std::string& name : policy.dimension_tables) declared.insert(TableKey(name));
  for (const auto& [alias, table] : policy.dimension_aliases) declared.insert(TableKey(alias));
  for (const auto& [alias, query] : policy.dimension_queries) declared.insert(TableKey(alias));

  for (const QualifiedColumn& reference : constraint.qualified_columns) {
    if (declared.contains(TableKey(reference.table))) continue;
    return std::unexpected(RewriteError::catalog_with_context(
        ErrorKind::UnknownTable,
        fmt::format("Column '{}.{}' referenced in constraint is qualified by '{}', which is not one of the policy's "
                    "sources, sink, dimensions or {}",
                    reference.table, reference.column, reference.table, rewriter::OUTPUT_MARKER),
        reference.table, reference.column, constraint.sql, "constraint_syntax"));
  }
  return {};
}

}  // namespace lumaret
