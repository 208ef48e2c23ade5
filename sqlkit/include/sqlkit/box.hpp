#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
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

// An optional value kept on the heap behind one pointer, for fields that are rarely present or that
// would make their node large: the size of a pointer instead of the value's. It keeps the value semantics
// of std::optional (absent by default, deep copies, structural equality). With `kBoxAccess`, `*x` is the
// Box holding the value (as with std::optional<Box<T>>, whose stand-in it is); otherwise `*x` is the value.
template <class T, bool kBoxAccess>
class OptionalOnHeap {
    template <class U>
    static constexpr bool kAccepts = !std::same_as<std::remove_cvref_t<U>, OptionalOnHeap> &&
                                     !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
                                     (std::same_as<std::remove_cvref_t<U>, Box<T>> || std::constructible_from<T, U &&>);

public:
    using Access = std::conditional_t<kBoxAccess, Box<T>, T>;

    OptionalOnHeap() = default;
    OptionalOnHeap(std::nullopt_t) {}  // NOLINT: implicit on purpose

    template <class U>
        requires kAccepts<U>
    OptionalOnHeap(U&& value) : box_(boxed(std::forward<U>(value))) {}  // NOLINT: implicit on purpose

    OptionalOnHeap& operator=(std::nullopt_t) {
        reset();
        return *this;
    }
    // The new value is built before the old one goes, so it may be taken from a part of the old one.
    template <class U>
        requires kAccepts<U>
    OptionalOnHeap& operator=(U&& value) {
        box_ = boxed(std::forward<U>(value));
        return *this;
    }

    bool has_value() const { return static_cast<bool>(box_); }
    explicit operator bool() const { return has_value(); }

    Access& operator*() { return access(box_); }
    const Access& operator*() const { return access(box_); }
    Access* operator->() { return &access(box_); }
    const Access* operator->() const { return &access(box_); }
    Access& value() { return access(checked(box_)); }
    const Access& value() const { return access(checked(box_)); }

    template <class... Args>
    Access& emplace(Args&&... args) {
        box_ = Box<T>(std::in_place, std::forward<Args>(args)...);
        return access(box_);
    }
    void reset() { box_ = Box<T>(nullptr); }

    friend bool operator==(const OptionalOnHeap& a, const OptionalOnHeap& b) { return a.box_ == b.box_; }
    friend bool operator==(const OptionalOnHeap& a, std::nullopt_t) { return !a.has_value(); }

private:
    template <class U>
    static Box<T> boxed(U&& value) {
        if constexpr (std::same_as<std::remove_cvref_t<U>, Box<T>>) {
            return Box<T>(std::forward<U>(value));
        } else {
            return Box<T>(std::in_place, std::forward<U>(value));
        }
    }
    // The Box or its value, const as the Box is.
    template <class B>
    static decltype(auto) access(B& box) {
        if constexpr (kBoxAccess) {
            return (box);
        } else {
            return (*box);
        }
    }
    template <class B>
    static B& checked(B& box) {
        if (!box) throw std::bad_optional_access();
        return box;
    }

    Box<T> box_{nullptr};
};

// Stands for std::optional<Box<T>>: `*x` is the Box, `**x` the child.
template <class T>
using OptionalBox = OptionalOnHeap<T, true>;

// Stands for std::optional<T>: `*x` and `x->` reach the value.
template <class T>
using HeapOptional = OptionalOnHeap<T, false>;

}  // namespace sqlkit
