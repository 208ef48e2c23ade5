#pragma once

// How much stack the calling thread has left. The parser stops (with an error) before the remaining
// stack gets small, keeping room for the walks over the tree that come after it, whatever stack the host
// thread was given; those walks check it too where they can fail.

#include <cstddef>

namespace sqlkit {

// Bytes of stack left below the caller's frame on the calling thread; a large number where the thread's
// stack cannot be measured. The thread's stack bounds are looked up once per thread.
std::size_t remaining_stack();

// Room kept free below the deepest frame of any walk: what a leaf call (the allocator, formatting, the
// C library) may need.
inline constexpr std::size_t kStackReserve = std::size_t{64} << 10;

// Whether a recursive walk may go one level deeper.
inline bool stack_allows_recursion() { return remaining_stack() > kStackReserve; }

}  // namespace sqlkit
