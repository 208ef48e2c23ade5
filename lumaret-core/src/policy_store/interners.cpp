/*
 * Interns table keys, column keys and constraint texts, either into this set alone or, for a
 * staged set, after first looking in the base set. A name the base already holds keeps the base's
 * handle, so only new names land in the staged maps. Keys are stored under their normalized text.
 * `merge_into` moves a staged set's entries into the target and keeps any entry the target already
 * has.
 */
#include "policy_store/interners.hpp"

#include <utility>

namespace lumaret {

namespace {

template <class Key>
Key intern_key(PolicyInterners::KeyInterner<Key>& interner, const PolicyInterners::KeyInterner<Key>* base,
               std::string_view name) {
  std::string normalized = normalize_key(name);
  if (base)
    if (auto found = base->find(normalized); found != base->end()) return found->second;
  if (auto found = interner.find(normalized); found != interner.end()) return found->second;
  Key key(normalized);
  interner.emplace(std::move(normalized), key);
  return key;
}

template <class Key>
void merge_keys(PolicyInterners::KeyInterner<Key>& from, PolicyInterners::KeyInterner<Key>& into) {
  // try_emplace leaves an entry the target already holds untouched and moves from `key` only when
  // it inserts.
  for (auto& [text, key] : from) into.try_emplace(text, std::move(key));
}

}  // namespace

PolicyInterners PolicyInterners::over(const PolicyInterners& base) {
  PolicyInterners staged;
  staged.base_ = &base;
  return staged;
}

TableKey PolicyInterners::intern_table_key(std::string_view name) {
  return intern_key(table_keys_, base_ ? &base_->table_keys_ : nullptr, name);
}

ColumnKey PolicyInterners::intern_column_key(std::string_view name) {
  return intern_key(column_keys_, base_ ? &base_->column_keys_ : nullptr, name);
}

SharedStr PolicyInterners::intern_constraint_text(std::string_view text) {
  if (base_)
    if (SharedStr found = base_->constraint_texts_.find(text)) return found;
  return constraint_texts_.intern(text);
}

void PolicyInterners::merge_into(PolicyInterners& target) && {
  merge_keys(table_keys_, target.table_keys_);
  merge_keys(column_keys_, target.column_keys_);
  constraint_texts_.merge_into(target.constraint_texts_);
}

}  // namespace lumaret
