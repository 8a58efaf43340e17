// Conversions of option texts to values, and ParsedArgs' typed lookups.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>

#include "quorvane/argtree/argtree.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::argtree {

// Turns option texts into JSON numbers and reads typed values back out of one record, with two
// helpers for secrets at the end. A text that does not convert throws InvalidArgument quoting it
// as given. ParsedArgs' lookups go through find on record_, which set and append fill; the
// optional-returning ones treat an absent field and a null one alike. wipe_secret_words overwrites
// argv itself, so whatever is still needed from those words must be copied first.
Json to_integer(const std::string& text) {
    auto parsed = parse_integer_text(text);
    if (!parsed) throw InvalidArgument("invalid int value: " + quoted_form(text));
    if (parsed->value) return *parsed->value;
    // Any integer is accepted here; beyond 64 bits it saturates, which every
    // later range check refuses as it would the exact value.
    return parsed->negative() ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

Json to_decimal(const std::string& text) {
    std::string body = strip_unicode(text);
    // strtod would also take hexadecimal forms, which nobody means here.
    bool hex = body.find_first_of("xX") != std::string::npos;
    if (!body.empty() && !hex) {
        // strtod sets errno only on failure, so a stale ERANGE would otherwise pass for its own.
        errno = 0;
        char* end = nullptr;
        double value = std::strtod(body.c_str(), &end);
        // ERANGE also reports underflow, hence the test for infinity: "1e999" is refused, while a
        // spelled-out "inf" sets no error and is accepted.
        bool overflow = errno == ERANGE && std::isinf(value);
        if (end == body.c_str() + body.size() && !overflow) return value;
    }
    throw InvalidArgument("invalid float value: " + quoted_form(text));
}

// The pointer aims into record_, so a later set or append may leave it dangling.
const Json* ParsedArgs::find(std::string_view field) const {
    auto it = record_.find(field);
    return it == record_.end() ? nullptr : &*it;
}

// Only an absent field throws; one that holds null is returned as null.
const Json& ParsedArgs::at(std::string_view field) const {
    if (const Json* value = find(field)) return *value;
    throw InvalidArgument("no parsed field " + quoted_form(field));
}

bool ParsedArgs::is_none(std::string_view field) const {
    const Json* value = find(field);
    return value == nullptr || value->is_null();
}

std::optional<std::string> ParsedArgs::text(std::string_view field) const {
    if (is_none(field)) return std::nullopt;
    return find(field)->get<std::string>();
}

std::optional<std::int64_t> ParsedArgs::integer(std::string_view field) const {
    if (is_none(field)) return std::nullopt;
    return find(field)->get<std::int64_t>();
}

std::optional<double> ParsedArgs::decimal(std::string_view field) const {
    if (is_none(field)) return std::nullopt;
    return find(field)->get<double>();
}

std::vector<std::string> ParsedArgs::texts(std::string_view field) const {
    if (is_none(field)) return {};
    return find(field)->get<std::vector<std::string>>();
}

bool ParsedArgs::flag(std::string_view field, bool when_absent) const {
    const Json* value = find(field);
    if (value == nullptr || value->is_null()) return when_absent;
    return value->get<bool>();
}

void ParsedArgs::set(const std::string& field, Json value) { record_[field] = std::move(value); }

// A new field starts as null and becomes an array here; a scalar already set is dropped, so 5
// followed by append of 7 gives [7].
void ParsedArgs::append(const std::string& field, Json value) {
    Json& list = record_[field];
    if (!list.is_array()) list = Json::array();
    list.push_back(std::move(value));
}

std::optional<std::string> read_secret_line(int fd) {
    std::string line;
    for (;;) {
        char c = 0;
        // One byte at a time, so that what follows the line feed stays unread in fd.
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Input ending before any byte gives nullopt, whereas a bare line feed gives an empty
            // string.
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        if (c == '\0' || line.size() >= SECRET_LINE_LIMIT) {
            std::fill(line.begin(), line.end(), '\0');
            return std::nullopt;
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void wipe_secret_words(int argc, char** argv, const ParsedArgs& args) {
    for (const auto& spot : args.secret_spots()) {
        // Words are counted without the program name.
        std::size_t index = spot.word + 1;
        if (index >= static_cast<std::size_t>(argc) || argv[index] == nullptr) continue;
        std::size_t length = std::strlen(argv[index]);
        // Keeps the first offset bytes and the word's length: offset 8 in a 12-byte word writes
        // four x. The test keeps the unsigned subtraction from wrapping.
        if (spot.offset < length) std::memset(argv[index] + spot.offset, 'x', length - spot.offset);
    }
}

}  // namespace quorvane::argtree
