#include "rewriter/names.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "catalog.hpp"
#include "policy_store/policy_store.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

NameAllocator::NameAllocator(const sqlkit::Statement& statement, const PolicyStore* store,
                             const TableCatalog* catalog)
    : store_(store) {
  // A table's name repeats where the statement reads it again: its catalog columns are taken once. Only
  // the tables are kept apart, not every name (a statement may have a million).
  absl::flat_hash_set<std::string_view> tables;
  const std::vector<std::string> names = sqlkit::identifiers(statement);
  for (const std::string& name : names) {
    take(name);
    const std::vector<std::string>* columns = catalog ? catalog->columns(name) : nullptr;
    if (columns && tables.insert(name).second)
      for (const std::string& column : *columns) take(column);
  }
}

// A hash that is the same in every run, so that the names given do not vary between runs.
std::uint64_t NameAllocator::name_hash(std::string_view lower) { return std::hash<std::string_view>{}(lower); }

void NameAllocator::take(std::string_view name) { taken_.insert(name_hash(ascii_lower(name))); }

void NameAllocator::take_names_of(const sqlkit::Statement& statement) {
  for (const std::string& name : sqlkit::identifiers(statement)) take(name);
}

void NameAllocator::take_names_of(const sqlkit::Expr& expr) {
  for (const std::string& name : sqlkit::identifiers(expr)) take(name);
}

bool NameAllocator::policy_names(const std::string& lower) const {
  return store_ && store_->names_identifier(lower);
}

bool NameAllocator::free(std::string_view name) const {
  const std::string lower = ascii_lower(name);
  return !taken_.contains(name_hash(lower)) && !given_.contains(lower) && !policy_names(lower);
}

std::string NameAllocator::unused(std::string_view base) {
  // Names are only ever taken, never freed: the search for a base resumes past the candidates an earlier
  // search found taken, so that n names of one base cost n probes, not n squared.
  int& next = next_candidate_[ascii_lower(base)];  // 0 stands for `base` itself, then 2, 3, ...
  std::string name;
  for (;; next = next == 0 ? 2 : next + 1) {
    name = next == 0 ? std::string(base) : fmt::format("{}_{}", base, next);
    if (free(name)) break;
  }
  next = next == 0 ? 2 : next + 1;
  given_.emplace(ascii_lower(name), std::string(base));
  return name;
}

std::optional<std::string_view> NameAllocator::given_for(std::string_view name) const {
  auto found = given_.find(ascii_lower(name));
  if (found == given_.end()) return std::nullopt;
  return std::string_view(found->second);
}

bool is_engine_name(std::string_view name) {
  constexpr std::string_view PREFIX = "__lumaret_";
  return name.size() >= PREFIX.size() && ascii_iequals(name.substr(0, PREFIX.size()), PREFIX);
}

}  // namespace lumaret::rewriter
