#pragma once

// How much stack the calling thread has left. The parser stops (with an error) before the remaining
// stack gets small, keeping room for the walks over the tree that come after it, whatever stack the host
// thread was given; those walks check it too where they can fail.

#include <cstddef>
#include <cstdint>

namespace sqlkit {

// The lowest address of the calling thread's stack, or 0 where it cannot be measured. Looked up once per
// thread.
std::uintptr_t stack_limit();

// Bytes of stack left below `frame` (a frame address of the calling thread) above `limit`; a large number
// where the limit is unknown.
inline std::size_t stack_left(std::uintptr_t frame, std::uintptr_t limit) {
    if (limit == 0) return std::size_t{1} << 40;
    return frame > limit ? frame - limit : 0;
}

// Bytes of stack left below the caller's frame on the calling thread.
std::size_t remaining_stack();

// Room kept free below the deepest frame of any walk: what a leaf call (the allocator, formatting, the
// C library) may need.
inline constexpr std::size_t kStackReserve = std::size_t{64} << 10;

// Whether a recursive walk may go one level deeper.
inline bool stack_allows_recursion() { return remaining_stack() > kStackReserve; }

}  // namespace sqlkit
