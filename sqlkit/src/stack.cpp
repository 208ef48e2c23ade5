#include "sqlkit/stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace sqlkit {

namespace {

// The lowest address of the calling thread's stack (stacks grow down on the platforms built for), or 0
// where it cannot be measured.
std::uintptr_t measure_stack_low() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return got == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

}  // namespace

std::uintptr_t stack_limit() {
    // A fact of the thread, measured once: for the main thread the C library reads it from the process's
    // memory map, which is too slow to repeat.
    thread_local const std::uintptr_t low = measure_stack_low();
    return low;
}

std::size_t remaining_stack() {
    return stack_left(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), stack_limit());
}

}  // namespace sqlkit
