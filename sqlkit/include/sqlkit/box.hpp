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

// An optional recursive child kept in one pointer: what std::optional<Box<T>> would hold, in half the
// room. `*x` is the Box and `**x` the child, as with std::optional<Box<T>>.
template <class T>
class OptionalBox {
public:
    OptionalBox() = default;
    OptionalBox(std::nullopt_t) {}  // NOLINT: implicit on purpose

    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, OptionalBox> &&
                 !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> && std::constructible_from<Box<T>, U &&>)
    OptionalBox(U&& value) : box_(std::forward<U>(value)) {}  // NOLINT: implicit on purpose

    OptionalBox& operator=(std::nullopt_t) {
        reset();
        return *this;
    }
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, OptionalBox> &&
                 !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> && std::constructible_from<Box<T>, U &&>)
    OptionalBox& operator=(U&& value) {
        box_ = Box<T>(std::forward<U>(value));
        return *this;
    }

    bool has_value() const { return static_cast<bool>(box_); }
    explicit operator bool() const { return has_value(); }

    Box<T>& operator*() { return box_; }
    const Box<T>& operator*() const { return box_; }
    Box<T>* operator->() { return &box_; }
    const Box<T>* operator->() const { return &box_; }
    Box<T>& value() { return box_; }
    const Box<T>& value() const { return box_; }

    template <class... Args>
    Box<T>& emplace(Args&&... args) {
        box_ = Box<T>(std::in_place, std::forward<Args>(args)...);
        return box_;
    }
    void reset() { box_ = Box<T>(nullptr); }

    friend bool operator==(const OptionalBox& a, const OptionalBox& b) { return a.box_ == b.box_; }
    friend bool operator==(const OptionalBox& a, std::nullopt_t) { return !a.has_value(); }

private:
    Box<T> box_{nullptr};
};

// An optional value kept on the heap, for fields that are rarely present: the size of one pointer
// instead of the value's. Reads like std::optional<T>: `*x` and `x->` reach the value.
template <class T>
class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t) {}  // NOLINT: implicit on purpose

    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, HeapOptional> &&
                 !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
                 !std::same_as<std::remove_cvref_t<U>, Box<T>> && std::constructible_from<T, U &&>)
    HeapOptional(U&& value) : box_(std::in_place, std::forward<U>(value)) {}  // NOLINT: implicit on purpose

    HeapOptional& operator=(std::nullopt_t) {
        reset();
        return *this;
    }
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, HeapOptional> &&
                 !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
                 !std::same_as<std::remove_cvref_t<U>, Box<T>> && std::constructible_from<T, U &&>)
    HeapOptional& operator=(U&& value) {
        if (box_) {
            *box_ = std::forward<U>(value);
        } else {
            box_ = Box<T>(std::in_place, std::forward<U>(value));
        }
        return *this;
    }

    bool has_value() const { return static_cast<bool>(box_); }
    explicit operator bool() const { return has_value(); }

    T& operator*() { return *box_; }
    const T& operator*() const { return *box_; }
    T* operator->() { return box_.get(); }
    const T* operator->() const { return box_.get(); }
    T& value() {
        if (!box_) throw std::bad_optional_access();
        return *box_;
    }
    const T& value() const {
        if (!box_) throw std::bad_optional_access();
        return *box_;
    }

    template <class... Args>
    T& emplace(Args&&... args) {
        box_ = Box<T>(std::in_place, std::forward<Args>(args)...);
        return *box_;
    }
    void reset() { box_ = Box<T>(nullptr); }

    friend bool operator==(const HeapOptional& a, const HeapOptional& b) { return a.box_ == b.box_; }
    friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.has_value(); }

private:
    Box<T> box_{nullptr};
};

}  // namespace sqlkit
