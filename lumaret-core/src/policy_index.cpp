/*
 * Implements the policy id sets and their walks. An index keeps ascending 32-bit ids in a sorted
 * vector and turns into a Roaring bitmap once it holds BITMAP_MIN_IDS ids. A cursor reads either
 * form and caches its live head, testing liveness through the predicate each walk passes in on
 * every call. The single-index walk drains one cursor, and the merge walk unions the cursors of
 * several indexes, comparing all heads when there are few and using a min-heap of heads when there
 * are many.
 */
#include "policy_index.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace lumaret {

// ---------------------------------------------------------------------------------------------------------
// PolicyIndex

std::expected<void, RewriteError> PolicyIndex::push_id(std::size_t id) {
  // An id that cannot fit in 32 bits is reported and the index is left as it was.
  if (id > MAX_INDEXED_POLICY_ID) return std::unexpected(RewriteError::invariant_violation("policy id exceeds u32"));
  const auto id32 = static_cast<std::uint32_t>(id);
  if (auto* bitmap = std::get_if<::Roaring>(&ids_)) {
    bitmap->add(id32);
    return {};
  }
  auto& list = std::get<std::vector<std::uint32_t>>(ids_);
  // The store pushes each new id after every smaller one, so this is an append; an id out of order still
  // lands in its place, keeping the list an ascending set like the bitmap.
  if (list.empty() || list.back() < id32) {
    list.push_back(id32);
  } else {
    auto at = std::lower_bound(list.begin(), list.end(), id32);
    // Reaching here, the list is non-empty and its last id is at least id32, so lower_bound finds
    // an element. With [2, 5, 9], pushing 5 stops here and pushing 4 inserts it before 5.
    if (*at == id32) return {};
    list.insert(at, id32);
  }
  // The bitmap is built from the list before the assignment replaces it, so list.data() is still
  // valid. Pushing the 512th id converts the index, and removal never converts it back.
  if (list.size() >= BITMAP_MIN_IDS) ids_ = ::Roaring(list.size(), list.data());
  return {};
}

void PolicyIndex::remove_id(std::size_t id) {
  // An id this large cannot be held, so there is nothing to remove.
  if (id > MAX_INDEXED_POLICY_ID) return;
  const auto id32 = static_cast<std::uint32_t>(id);
  if (auto* bitmap = std::get_if<::Roaring>(&ids_)) {
    bitmap->remove(id32);
    return;
  }
  auto& list = std::get<std::vector<std::uint32_t>>(ids_);
  // Erasing keeps the list ascending; an id not held changes nothing.
  if (auto at = std::lower_bound(list.begin(), list.end(), id32); at != list.end() && *at == id32) list.erase(at);
}

bool PolicyIndex::empty() const { return size() == 0; }

std::size_t PolicyIndex::size() const {
  if (const auto* bitmap = std::get_if<::Roaring>(&ids_)) return bitmap->cardinality();
  return std::get<std::vector<std::uint32_t>>(ids_).size();
}

bool PolicyIndex::contains(std::size_t id) const {
  if (id > MAX_INDEXED_POLICY_ID) return false;
  const auto id32 = static_cast<std::uint32_t>(id);
  if (const auto* bitmap = std::get_if<::Roaring>(&ids_)) return bitmap->contains(id32);
  const auto& list = std::get<std::vector<std::uint32_t>>(ids_);
  return std::binary_search(list.begin(), list.end(), id32);
}

std::vector<std::size_t> PolicyIndex::stored_ids() const {
  std::vector<std::size_t> out;
  // Reserving the size up front gives one allocation for either form.
  out.reserve(size());
  if (const auto* bitmap = std::get_if<::Roaring>(&ids_)) {
    // The bitmap yields its ids ascending, like the list.
    for (std::uint32_t id : *bitmap) out.push_back(id);
  } else {
    for (std::uint32_t id : std::get<std::vector<std::uint32_t>>(ids_)) out.push_back(id);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Cursor

PolicyIndexCursor::PolicyIndexCursor(const PolicyIndex& index) {
  if (const auto* bitmap = std::get_if<::Roaring>(&index.ids_)) {
    bitmap_ = true;
    // The cursor borrows the index's storage: the bitmap iterator, or the raw pointers into the
    // vector below, are invalidated by any later change to the index.
    roaring_init_iterator(&bitmap->roaring, &bits_);
  } else {
    const auto& list = std::get<std::vector<std::uint32_t>>(index.ids_);
    next_ = list.data();
    end_ = list.data() + list.size();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Walks

namespace {

template <class Walk>
std::vector<std::size_t> collect_rest(Walk& walk) {
  // Draining starts from the walk's current position, so ids already returned by next are left
  // out.
  std::vector<std::size_t> ids;
  while (auto id = walk.next()) ids.push_back(*id);
  return ids;
}

}  // namespace

std::optional<std::size_t> PolicyIndexActiveIter::next() {
  // head skips the ids that are not live; consuming it afterwards lets the next call move past the
  // returned id.
  std::uint64_t head = cursor_.head(live_);
  if (head == PolicyIndexCursor::NO_ID) return std::nullopt;
  cursor_.consume();
  return head;
}

std::vector<std::size_t> PolicyIndexActiveIter::collect() { return collect_rest(*this); }

PolicyIndexMergeIter MergedPolicyIndexView::iter() const {
  PolicyIndexMergeIter walk(live_);
  // Empty indexes get no cursor; with none at all, the first step returns nothing.
  for (const PolicyIndex* index : indexes_)
    if (!index->empty()) walk.cursors_.emplace_back(*index);
  return walk;
}

std::optional<std::size_t> PolicyIndexMergeIter::next() {
  // The cursor count is fixed once iter has built the walk, so one walk keeps to one strategy and
  // the heap is built at most once.
  return cursors_.size() <= LINEAR_MAX_CURSORS ? next_linear() : next_heap();
}

std::optional<std::size_t> PolicyIndexMergeIter::next_linear() {
  std::uint64_t smallest = PolicyIndexCursor::NO_ID;
  // With heads 3, 7 and 3, the smallest is 3; both cursors holding 3 consume it, and 3 is returned
  // once.
  for (auto& cursor : cursors_) smallest = std::min(smallest, cursor.head(live_));
  if (smallest == PolicyIndexCursor::NO_ID) return std::nullopt;
  // Every index is an ascending set, so the id is consumed wherever it is held and comes out once.
  for (auto& cursor : cursors_)
    if (cursor.head(live_) == smallest) cursor.consume();
  return smallest;
}

std::optional<std::size_t> PolicyIndexMergeIter::next_heap() {
  // With std::greater the heap keeps the smallest head at its front.
  constexpr auto later = std::greater<>{};
  if (!heap_built_) {
    heap_built_ = true;
    heap_.reserve(cursors_.size());
    for (std::size_t i = 0; i < cursors_.size(); ++i)
      if (std::uint64_t head = cursors_[i].head(live_); head != PolicyIndexCursor::NO_ID)
        heap_.emplace_back(head, static_cast<std::uint32_t>(i));
    // Exhausted cursors never enter the heap, so an empty heap means the walk is over.
    std::ranges::make_heap(heap_, later);
  }
  if (heap_.empty()) return std::nullopt;
  const std::uint64_t smallest = heap_.front().first;
  // Every cursor whose head is the smallest id consumes it and goes back with its next head, if any.
  while (!heap_.empty() && heap_.front().first == smallest) {
    // pop_heap moves the front entry to the back, where it is refilled with the cursor's next head
    // and pushed again, or dropped once that cursor is exhausted. With heads 4, 4 and 9, both 4s
    // are consumed and 4 is returned once.
    std::ranges::pop_heap(heap_, later);
    PolicyIndexCursor& cursor = cursors_[heap_.back().second];
    cursor.consume();
    if (std::uint64_t head = cursor.head(live_); head != PolicyIndexCursor::NO_ID) {
      heap_.back().first = head;
      std::ranges::push_heap(heap_, later);
    } else {
      heap_.pop_back();
    }
  }
  return smallest;
}

std::vector<std::size_t> PolicyIndexMergeIter::collect() { return collect_rest(*this); }

}  // namespace lumaret
