// The id sets that the policy store files under each of its keys, and the walks that read them.
//
// A policy id is the position of a policy in the store's policy list. An index holds ids in ascending order:
// a plain array while it is small, a compressed bitmap once it reaches BITMAP_MIN_IDS ids. The store takes a
// deleted policy's id out of every index, so that a walk's cost follows the live policies; walks still skip
// ids that are not live (ids beyond the policy list, policies a live one implies). Indexes, views and walks
// borrow; none may outlive a change to the indexes or the store.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <roaring/roaring.hh>

#include "diagnostics.hpp"

namespace lumaret {

// The largest id an index can hold: ids are stored in 32 bits.
inline constexpr std::size_t MAX_INDEXED_POLICY_ID = std::numeric_limits<std::uint32_t>::max();

// Tells the walks which ids are live: below the store's policy count and belonging to an active policy.
// A non-owning handle on the store (any type with `bool is_live(std::size_t) const`); it must not outlive it.
class LivePolicies {
 public:
  template <class Store>
    requires requires(const Store& store, std::size_t id) {
      { store.is_live(id) } -> std::convertible_to<bool>;
    }
  explicit LivePolicies(const Store& store)
      : store_(&store),
        test_([](const void* s, std::size_t id) -> bool { return static_cast<const Store*>(s)->is_live(id); }) {}
  template <class Store>
  explicit LivePolicies(const Store&&) = delete;

  // The ids for which the store's own test `Test` holds (for example `PolicyStore::is_enforced`).
  template <auto Test, class Store>
  static LivePolicies by(const Store& store) {
    LivePolicies live;
    live.store_ = &store;
    live.test_ = [](const void* s, std::size_t id) -> bool { return (static_cast<const Store*>(s)->*Test)(id); };
    return live;
  }

  bool operator()(std::size_t id) const { return test_(store_, id); }

 private:
  LivePolicies() = default;
  const void* store_ = nullptr;
  bool (*test_)(const void*, std::size_t) = nullptr;
};

// An ascending set of policy ids.
class PolicyIndex {
 public:
  // The number of ids at which the index turns from an array into a bitmap, for good.
  static constexpr std::size_t BITMAP_MIN_IDS = 512;

  // Adds `id`; an id already held changes nothing. An id above MAX_INDEXED_POLICY_ID is a broken invariant
  // of the store: it is reported and the index is left unchanged.
  [[nodiscard]] std::expected<void, RewriteError> push_id(std::size_t id);
  // Takes `id` out; an id not held changes nothing. A bitmap stays a bitmap.
  void remove_id(std::size_t id);

  bool empty() const;
  std::size_t size() const;
  bool is_bitmap() const { return std::holds_alternative<::Roaring>(ids_); }
  bool contains(std::size_t id) const;
  // Every id held, live or not, ascending.
  std::vector<std::size_t> stored_ids() const;

 private:
  friend class PolicyIndexCursor;
  std::variant<std::vector<std::uint32_t>, ::Roaring> ids_;
};

// A read position in one index: the ids not yet consumed, with the live head found among them cached, so
// that asking for the head again costs nothing. The walks call these for every id: they are kept inline.
class PolicyIndexCursor {
 public:
  // What `head` returns when no live id is left.
  static constexpr std::uint64_t NO_ID = std::numeric_limits<std::uint64_t>::max();

  explicit PolicyIndexCursor(const PolicyIndex& index);

  // The smallest live id not yet consumed, or NO_ID. Skips (and drops) the non-live ids before it.
  std::uint64_t head(LivePolicies live) {
    if (!head_found_) {
      while (!at_end() && !live(current())) advance();
      head_found_ = !at_end();
    }
    return head_found_ ? current() : NO_ID;
  }
  // Drops the head that `head` returned.
  void consume() {
    if (head_found_) advance();
    head_found_ = false;
  }

 private:
  bool at_end() const { return bitmap_ ? !bits_.has_value : next_ == end_; }
  std::uint32_t current() const { return bitmap_ ? bits_.current_value : *next_; }
  void advance() {
    if (bitmap_) roaring_advance_uint32_iterator(&bits_);
    else ++next_;
  }

  // List form: the ids from `next_` to `end_`. Bitmap form: the bitmap's iterator.
  const std::uint32_t* next_ = nullptr;
  const std::uint32_t* end_ = nullptr;
  roaring_uint32_iterator_t bits_{};
  bool bitmap_ = false;
  bool head_found_ = false;
};

// Lets a walk with `std::optional<std::size_t> next()` serve in a range-for.
template <class Walk>
class LiveIdIterator {
 public:
  using value_type = std::size_t;
  using difference_type = std::ptrdiff_t;

  explicit LiveIdIterator(Walk* walk) : walk_(walk), id_(walk->next()) {}
  std::size_t operator*() const { return *id_; }
  LiveIdIterator& operator++() {
    id_ = walk_->next();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const LiveIdIterator& it, std::default_sentinel_t) { return !it.id_; }

 private:
  Walk* walk_;
  std::optional<std::size_t> id_;
};

// The live ids of one index, ascending.
class PolicyIndexActiveIter {
 public:
  PolicyIndexActiveIter(const PolicyIndex& index, LivePolicies live) : cursor_(index), live_(live) {}
  PolicyIndexActiveIter(const PolicyIndex&&, LivePolicies) = delete;

  std::optional<std::size_t> next();
  // The remaining live ids, ascending.
  std::vector<std::size_t> collect();

  LiveIdIterator<PolicyIndexActiveIter> begin() { return LiveIdIterator<PolicyIndexActiveIter>(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  PolicyIndexCursor cursor_;
  LivePolicies live_;
};

class PolicyIndexMergeIter;

// Several indexes read as one: the result of a candidate lookup. The order in which indexes are added
// carries no meaning.
class MergedPolicyIndexView {
 public:
  explicit MergedPolicyIndexView(LivePolicies live) : live_(live) {}

  void add(const PolicyIndex& index) { indexes_.push_back(&index); }
  void add(const PolicyIndex&&) = delete;

  std::size_t index_count() const { return indexes_.size(); }
  // A fresh walk over the union of the indexes.
  PolicyIndexMergeIter iter() const;

 private:
  absl::InlinedVector<const PolicyIndex*, 16> indexes_;
  LivePolicies live_;
};

// The live ids of the union of a view's indexes, ascending, each once.
class PolicyIndexMergeIter {
 public:
  std::optional<std::size_t> next();
  // The remaining live ids, ascending.
  std::vector<std::size_t> collect();

  LiveIdIterator<PolicyIndexMergeIter> begin() { return LiveIdIterator<PolicyIndexMergeIter>(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  friend class MergedPolicyIndexView;
  explicit PolicyIndexMergeIter(LivePolicies live) : live_(live) {}

  // Up to this many cursors a step compares every head; beyond it a min-heap of the heads serves, so that
  // a union of many indexes (a join of many tables) costs a logarithm of their number per id.
  static constexpr std::size_t LINEAR_MAX_CURSORS = 8;

  std::optional<std::size_t> next_linear();
  std::optional<std::size_t> next_heap();

  absl::InlinedVector<PolicyIndexCursor, 8> cursors_;
  // (head, cursor position), a min-heap on the head; built on the first step of a walk over many cursors.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> heap_;
  bool heap_built_ = false;
  LivePolicies live_;
};

}  // namespace lumaret
