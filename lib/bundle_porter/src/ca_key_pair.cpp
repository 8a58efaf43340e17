// The local CA private key against an imported CA public key: ca sign signs
// with the private key, so a public key of another pair must never stand
// beside it.

#include "ca_key_pair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::bundle_porter::detail {

namespace {

namespace fs = std::filesystem;

// A CA key file is a few kilobytes at most (RSA 16384 bits stays below 20).
constexpr std::uintmax_t MAX_PRIVATE_KEY_FILE_BYTES = 64 * 1024;
constexpr std::string_view BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view MAGIC{"openssh-key-v1\0", 15};

// Reads the length-prefixed fields of the key format, never past the end.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    std::optional<std::uint32_t> u32() {
        if (data_.size() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data_[i]);
        data_.remove_prefix(4);
        return v;
    }
    std::optional<std::string_view> field() {
        auto n = u32();
        if (!n || *n > data_.size()) return std::nullopt;
        std::string_view out = data_.substr(0, *n);
        data_.remove_prefix(*n);
        return out;
    }
    bool skip(std::string_view prefix) {
        if (!data_.starts_with(prefix)) return false;
        data_.remove_prefix(prefix.size());
        return true;
    }

private:
    std::string_view data_;
};

// The key block is wrapped in lines.
std::optional<std::string> decode_wrapped_base64(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
    if (clean.empty()) return std::nullopt;
    return decode_base64(clean);
}

}  // namespace

std::optional<std::string> public_half_of_private_key(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw SystemFailure(ec.value(), "Cannot read " + path.string() + ": " + ec.message());
    if (size > MAX_PRIVATE_KEY_FILE_BYTES) return std::nullopt;
    const std::string text = read_file(path);
    const std::size_t begin = text.find(BEGIN);
    const std::size_t end = text.find(END);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return std::nullopt;
    const auto blob =
        decode_wrapped_base64(std::string_view(text).substr(begin + BEGIN.size(), end - begin - BEGIN.size()));
    if (!blob) return std::nullopt;

    // magic, cipher name, KDF name, KDF options, number of keys, then the
    // public key of the first (the only one ssh-keygen writes).
    Reader reader(*blob);
    if (!reader.skip(MAGIC) || !reader.field() || !reader.field() || !reader.field()) return std::nullopt;
    const auto count = reader.u32();
    if (!count || *count < 1) return std::nullopt;
    const auto public_key = reader.field();
    if (!public_key) return std::nullopt;
    Reader key(*public_key);
    const auto type = key.field();
    if (!type || type->empty()) return std::nullopt;
    for (char c : *type)
        if (c <= ' ' || c > '~') return std::nullopt;
    return std::string(*type) + " " + encode_base64(*public_key);
}

std::string ca_key_conflict(std::string_view imported) {
    const fs::path private_key = config::CA_KEY_FILE();
    const std::string head = "CA public key not installed: ";
    struct stat st {};
    if (::stat(private_key.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "";
        return head + "cannot tell whether it belongs to the local CA private key " + private_key.string() + " (" +
               std::strerror(errno) + ").";
    }
    std::optional<std::string> local;
    try {
        local = public_half_of_private_key(private_key);
    } catch (const Error& e) {
        return head + "cannot tell whether it belongs to the local CA private key " + private_key.string() + " (" +
               e.message() + ").";
    }
    if (!local)
        return head + "cannot tell whether it belongs to the local CA private key " + private_key.string() +
               " (not an OpenSSH private key file).";
    // Type and key data; the comment may differ.
    std::istringstream words{std::string(imported)};
    std::string type, data;
    words >> type >> data;
    if (type + " " + data == *local) return "";
    return head + "it does not belong to the local CA private key " + private_key.string() +
           ", which signs every certificate here, so servers given the imported key would refuse them. To use the "
           "imported CA, put its private key at " + private_key.string() + " and import again.";
}

}  // namespace quorvane::bundle_porter::detail
