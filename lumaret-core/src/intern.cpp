#include "intern.hpp"

namespace lumaret {

SharedStr StringInterner::intern(std::string_view text) {
  if (auto it = strings_.find(text); it != strings_.end()) return *it;
  auto shared = std::make_shared<const std::string>(text);
  strings_.insert(shared);
  return shared;
}

}  // namespace lumaret
