#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace sqlkit {

// An owning pointer with value semantics: copying deep-copies the pointee and `==` compares the pointees.
// Used for recursive children of syntax-tree nodes. A default-constructed Box holds a default-constructed T;
// only a moved-from Box is empty.
template <class T>
class Box {
public:
    Box() : ptr_(new T()) {}
    explicit Box(std::nullptr_t) : ptr_(nullptr) {}  // an empty Box

    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, Box> && !std::same_as<std::remove_cvref_t<U>, std::nullptr_t>)
    Box(U&& value) : ptr_(new T(std::forward<U>(value))) {}  // NOLINT: implicit on purpose

    // Builds the pointee in place from the arguments.
    template <class... Args>
    explicit Box(std::in_place_t, Args&&... args) : ptr_(new T(std::forward<Args>(args)...)) {}

    Box(const Box& other) : ptr_(other.ptr_ ? new T(*other.ptr_) : nullptr) {}
    Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

    Box& operator=(const Box& other) {
        if (this != &other) {
            Box copy(other);
            swap(copy);
        }
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        if (this != &other) {
            Box taken(std::move(other));
            swap(taken);
        }
        return *this;
    }

    ~Box() { delete ptr_; }

    void swap(Box& other) noexcept { std::swap(ptr_, other.ptr_); }

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_; }
    const T* operator->() const { return ptr_; }
    T* get() { return ptr_; }
    const T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Gives up ownership; the Box becomes empty.
    T* release() { return std::exchange(ptr_, nullptr); }

    friend bool operator==(const Box& a, const Box& b) {
        if (a.ptr_ == b.ptr_) return true;
        if (!a.ptr_ || !b.ptr_) return false;
        return *a.ptr_ == *b.ptr_;
    }

private:
    T* ptr_;
};

}  // namespace sqlkit
