// Making the secret and its constant-time check (libcrypto), apart from the
// file handling so that programs that only read the secret do not load libcrypto.

#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/bus/secret.hpp"

namespace quorvane::bus {

namespace {
constexpr std::size_t SECRET_BYTES = 32;
}

std::string generate_secret() {
    try {
        return random_hex(SECRET_BYTES);
    } catch (const SystemFailure&) {
        throw RuntimeFailure("the secure random source failed");
    }
}

namespace {

// Walks a JSON text as far as it goes and stops at the first top-level auth
// member; a cut or broken text simply ends the walk.
class AuthFinder final : public nlohmann::ordered_json::json_sax_t {
public:
    using Base = nlohmann::ordered_json::json_sax_t;
    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t& text) override {
        if (auth_next_) {
            found = std::move(text);
            return false;
        }
        return value();
    }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        if (auth_next_) return false;
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        auth_next_ = depth_ == 1 && name == "auth";
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (auth_next_) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A top-level auth that is not text ends the walk without a find.
    bool value() { return !auth_next_; }
    int depth_ = 0;
    bool auth_next_ = false;
};

bool same_secret(std::string_view given, std::string_view expected) {
    if (given.empty()) return false;
    // The time taken may tell the length, never where the texts differ.
    if (given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

bool prefix_carries_secret(std::string_view json_prefix, std::string_view expected) {
    AuthFinder finder;
    nlohmann::ordered_json::sax_parse(json_prefix.begin(), json_prefix.end(), &finder);
    return finder.found && same_secret(*finder.found, expected);
}

bool validate_secret(const nlohmann::ordered_json& request, std::string_view expected) {
    if (!request.is_object()) return false;
    auto it = request.find("auth");
    if (it == request.end() || !it->is_string()) return false;
    return same_secret(it->get_ref<const std::string&>(), expected);
}

}  // namespace quorvane::bus
