// Shared immutable strings and the interner that hands out one per distinct text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

namespace lumaret {

// An immutable string shared by reference counting (the count is atomic, so copies may cross threads).
using SharedStr = std::shared_ptr<const std::string>;

// Maps each exact text (bytes, case-sensitive) to one shared string, so equal texts share one allocation.
// Entries are never removed. Not synchronised: the owner changes it through exclusive access.
class StringInterner {
 public:
  // The shared string stored for exactly `text`; created and stored on first use.
  SharedStr intern(std::string_view text);
  // The shared string stored for exactly `text`, or null.
  SharedStr find(std::string_view text) const;
  // Adds to `target` every string of this interner that it lacks.
  void merge_into(StringInterner& target) const;

  std::size_t size() const { return strings_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
    std::size_t operator()(const SharedStr& s) const { return (*this)(std::string_view(*s)); }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view view(std::string_view s) { return s; }
    static std::string_view view(const SharedStr& s) { return *s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) == view(b);
    }
  };
  absl::flat_hash_set<SharedStr, Hash, Eq> strings_;
};

}  // namespace lumaret
