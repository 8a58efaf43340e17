#pragma once

// Generator: a lazy sequence on a coroutine, whose destruction releases what its body holds.

#include <coroutine>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

namespace quorvane {

// A lazily produced sequence. The body runs only as the caller pulls; it is
// suspended between items. Destroying a suspended Generator destroys its frame,
// so every RAII object the body holds (locks, channels, files) is released.
// Exceptions thrown by the body reach the caller from next() / operator++.
//
// Argument checks belong in a plain function that returns the Generator, so
// they happen at the call and not at the first pull.
template <typename T>
class Generator {
public:
    struct promise_type {
        std::optional<T> current;
        std::exception_ptr error;

        Generator get_return_object() {
            return Generator{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        template <typename U = T>
        std::suspend_always yield_value(U&& value) {
            current.emplace(std::forward<U>(value));
            return {};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
        // Generators never await anything but their own yields.
        template <typename U>
        std::suspend_never await_transform(U&&) = delete;
    };

    using handle_type = std::coroutine_handle<promise_type>;

    Generator() = default;
    Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Generator& operator=(Generator&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() { reset(); }

    // Advances to the next item; empty once the sequence has ended.
    std::optional<T> next() {
        if (!handle_ || handle_.done()) return std::nullopt;
        handle_.promise().current.reset();
        handle_.resume();
        if (handle_.promise().error) {
            auto error = std::exchange(handle_.promise().error, nullptr);
            std::rethrow_exception(error);
        }
        if (handle_.done()) return std::nullopt;
        return std::move(handle_.promise().current);
    }

    bool done() const noexcept { return !handle_ || handle_.done(); }

    // Ends the sequence where it stands and releases what it holds.
    void reset() noexcept {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using difference_type = std::ptrdiff_t;
        using value_type = T;

        iterator() = default;
        explicit iterator(Generator* gen) : gen_(gen) { advance(); }
        T& operator*() { return *item_; }
        T* operator->() { return &*item_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.item_; }

    private:
        void advance() { item_ = gen_->next(); }
        Generator* gen_ = nullptr;
        std::optional<T> item_;
    };

    iterator begin() { return iterator{this}; }
    std::default_sentinel_t end() { return {}; }

private:
    explicit Generator(handle_type h) : handle_(h) {}
    handle_type handle_{};
};

}  // namespace quorvane
