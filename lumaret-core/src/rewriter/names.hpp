// The one source of the names that a rewrite writes into a statement: CTEs, aliases, hidden columns, join
// keys. A name is handed out only when no identifier of the statement, of the policies that may be put into
// it, or of an earlier name handed out has the same spelling (ASCII case ignored), so that no reference of
// the statement or of a policy can read an engine name, nor an engine reference a name of theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

namespace lumaret {
class PolicyStore;
class TableCatalog;
}

namespace lumaret::rewriter {

class NameAllocator {
 public:
  NameAllocator() = default;
  // Every identifier of `statement` is taken; with `store`, those of its live policies too (looked up as
  // names are asked for: they do not change while a statement is rewritten).
  // With `catalog`, the columns it lists for every table the statement names are taken too: the rewrite
  // writes them where it expands a wildcard or names a row by its identity columns.
  explicit NameAllocator(const sqlkit::Statement& statement, const PolicyStore* store = nullptr,
                         const TableCatalog* catalog = nullptr);

  // Marks `name` as used by the statement.
  void take(std::string_view name);
  void take_names_of(const sqlkit::Statement& statement);
  void take_names_of(const sqlkit::Expr& expr);

  bool free(std::string_view name) const;
  // `base`, or `base` followed by "_2", "_3", ... when that is taken; the name is handed out.
  std::string unused(std::string_view base);
  // The base of `name` when this allocator handed it out: a name in the tree that it gave can only have been
  // put there by the rewrite that asked for it.
  std::optional<std::string_view> given_for(std::string_view name) const;
  // Whether it handed out any name: a statement the rewrite wrote none into holds nothing of the engine's.
  bool gave_names() const { return !given_.empty(); }

 private:
  // Whether a live policy of the store names `lower` (ASCII lower-cased).
  bool policy_names(const std::string& lower) const;

  // The ASCII lower-cased names taken, kept as their hashes (`name_hash`): a statement of a million
  // identifiers keeps 8 bytes per name rather than a string. Two names of one hash make the second look
  // taken, which only passes over a name that was free.
  static std::uint64_t name_hash(std::string_view lower);
  const PolicyStore* store_ = nullptr;
  absl::flat_hash_set<std::uint64_t> taken_;
  absl::flat_hash_map<std::string, std::string> given_;
  // Per ASCII lower-cased base, the first candidate `unused` has not yet found taken.
  absl::flat_hash_map<std::string, int> next_candidate_;
};

using SharedNames = std::shared_ptr<NameAllocator>;

// Whether `name` begins with "__lumaret_" (ASCII case ignored), the prefix of every name the engine writes.
bool is_engine_name(std::string_view name);

}  // namespace lumaret::rewriter
