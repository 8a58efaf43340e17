#pragma once

// A string for passwords and passphrases: its bytes are overwritten when it
// is cleared, assigned over, moved from or destroyed, so that a secret does
// not outlive its use in freed memory. Built implicitly from std::string and
// C strings, so callers hand theirs over as before; read it with str(),
// c_str() or view(). It never grows in place, so no buffer is left behind
// unwiped by a reallocation. (Users link OpenSSL's libcrypto.)

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvane {

class SecretString {
public:
    SecretString() = default;
    // Takes the text over; what stays in value (a short text is copied, not
    // moved) is wiped.
    SecretString(std::string&& value) noexcept : value_(std::move(value)) { wipe(value); }  // NOLINT: implicit
    SecretString(const std::string& value) : value_(value) {}                               // NOLINT: implicit
    SecretString(const char* value) : value_(value) {}                                     // NOLINT: implicit
    explicit SecretString(std::string_view value) : value_(value) {}
    SecretString(const SecretString& other) : value_(other.value_) {}
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            SecretString copy(other);
            swap(copy);
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe(value_);
            value_ = std::move(other.value_);
            wipe(other.value_);
        }
        return *this;
    }
    ~SecretString() { wipe(value_); }

    void clear() noexcept { wipe(value_); }
    void swap(SecretString& other) noexcept { value_.swap(other.value_); }

    const std::string& str() const noexcept { return value_; }
    const char* c_str() const noexcept { return value_.c_str(); }
    std::string_view view() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }
    std::size_t size() const noexcept { return value_.size(); }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.value_ == b.value_; }
    template <typename Text>
        requires std::is_convertible_v<const Text&, std::string_view>
    friend bool operator==(const SecretString& a, const Text& b) noexcept {
        return a.value_ == std::string_view(b);
    }

private:
    // Every byte the string may have held, then empty.
    static void wipe(std::string& s) noexcept {
        if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
        s.clear();
    }

    std::string value_;
};

}  // namespace quorvane
