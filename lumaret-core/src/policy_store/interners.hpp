// The interners through which compiled policies share their keys and constraint texts: one shared handle
// per normalised table name, per normalised column name and per exact constraint text.
//
// A staged set of interners (`over`) compiles policies beside a store without changing it: it finds what
// the store's interners hold there and keeps only what is new, which `merge_into` hands to the store when
// the policies are published. Not synchronised: the store's interners may be read while a staged set reads
// them, and changed only when nothing stages over them.
#pragma once

#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "identifiers.hpp"
#include "intern.hpp"

namespace lumaret {

class PolicyInterners {
 public:
  template <class Key>
  using KeyInterner = absl::flat_hash_map<std::string, Key>;

  PolicyInterners() = default;
  // An empty set that first looks names up in `base`, which must outlive it and not change meanwhile.
  static PolicyInterners over(const PolicyInterners& base);

  // The one shared key of `normalize_key(name)`, whatever the spelling of `name`.
  TableKey intern_table_key(std::string_view name);
  ColumnKey intern_column_key(std::string_view name);
  // The one shared string of exactly `text`.
  SharedStr intern_constraint_text(std::string_view text);

  // Adds to `target` every entry of this set that it lacks (a staged set's new entries; `target` is its
  // base or a copy of it).
  void merge_into(PolicyInterners& target) &&;

  const KeyInterner<TableKey>& table_keys() const { return table_keys_; }
  const KeyInterner<ColumnKey>& column_keys() const { return column_keys_; }
  const StringInterner& constraint_texts() const { return constraint_texts_; }

 private:
  const PolicyInterners* base_ = nullptr;
  KeyInterner<TableKey> table_keys_;
  KeyInterner<ColumnKey> column_keys_;
  StringInterner constraint_texts_;
};

}  // namespace lumaret
