/*
 * Keeps one shared string per exact text in a hash set whose transparent Hash and Eq accept a
 * string_view, so probing needs no allocation.
 */
#include "intern.hpp"

namespace lumaret {

SharedStr StringInterner::intern(std::string_view text) {
  // Returning the stored pointer makes equal texts share one allocation.
  if (auto it = strings_.find(text); it != strings_.end()) return *it;
  auto shared = std::make_shared<const std::string>(text);
  strings_.insert(shared);
  return shared;
}

SharedStr StringInterner::find(std::string_view text) const {
  auto it = strings_.find(text);
  return it == strings_.end() ? nullptr : *it;
}

void StringInterner::merge_into(StringInterner& target) const {
  // A text already present in `target` keeps target's own pointer.
  for (const SharedStr& text : strings_) target.strings_.insert(text);
}

}  // namespace lumaret
