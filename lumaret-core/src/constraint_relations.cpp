/*
 * Refuses a constraint that qualifies a column by a name the policy never declares, by gathering
 * every declared relation name into one set of normalized keys and testing each qualified column
 * reference against it.
 */
#include "constraint_relations.hpp"

#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "identifiers.hpp"
#include "rewriter/columns.hpp"

namespace lumaret {

std::expected<void, RewriteError> check_constraint_relations(const PolicyIr& policy,
                                                             const ParsedPolicyConstraint& constraint) {
  // The keys of the names, as `TableKey` compares them.
  absl::flat_hash_set<std::string> declared{normalize_key(rewriter::OUTPUT_MARKER)};
  // Declarations and qualifiers both pass through `normalize_key`, so the lookup below compares
  // the same form on each side; a name declared twice is stored once.
  auto declare = [&declared](std::string_view name) { declared.insert(normalize_key(name)); };
  for (const std::string& name : policy.sources) declare(name);
  for (const std::string& name : policy.required_sources) declare(name);
  // Only the alias of each pair is added. The table behind an alias counts only if it is also
  // listed by name in another field.
  for (const auto& [alias, table] : policy.source_aliases) declare(alias);
  if (policy.sink) declare(*policy.sink);
  if (policy.sink_alias) declare(*policy.sink_alias);
  for (const std::string& name : policy.dimension_tables) declare(name);
  for (const auto& [alias, table] : policy.dimension_aliases) declare(alias);
  for (const auto& [alias, query] : policy.dimension_queries) declare(alias);

  // Stops at the first undeclared qualifier, so the error names that reference alone and later
  // ones go unchecked.
  for (const QualifiedColumn& reference : constraint.qualified_columns) {
    if (declared.contains(normalize_key(reference.table))) continue;
    return std::unexpected(RewriteError::catalog_with_context(
        ErrorKind::UnknownTable,
        fmt::format("Column '{}.{}' referenced in constraint is qualified by '{}', which is not one of the policy's "
                    "sources, sink, dimensions or {}",
                    reference.table, reference.column, reference.table, rewriter::OUTPUT_MARKER),
        reference.table, reference.column, constraint.sql, "constraint_syntax"));
  }
  // Every qualifier was declared, which includes a constraint with no qualified columns at all.
  return {};
}

}  // namespace lumaret
