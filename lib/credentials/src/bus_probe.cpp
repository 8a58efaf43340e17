// A minimal D-Bus client that asks whether the Secret Service is there, without loading GLib.

#include "bus_probe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quorvane/base/hex.hpp"
#include "quorvane/base/unique_fd.hpp"

namespace quorvane::credentials::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A reply carries the serial of the call it answers, which is how ask tells the two replies apart.
// D-Bus forbids serial 0, so Header can use 0 for "answers nothing".
constexpr std::uint32_t HELLO_SERIAL = 1;
constexpr std::uint32_t PROBE_SERIAL = 2;
// The replies to the probe are small; anything larger is not what we asked.
constexpr std::size_t MAX_MESSAGE = 64 * 1024;

// The numbers in both enums are fixed by the D-Bus protocol. A received type or field code may lie
// outside them, a signal for instance, and is then passed over rather than treated as an error.
enum MessageType : std::uint8_t { METHOD_CALL = 1, METHOD_RETURN = 2, ERROR = 3 };
enum HeaderField : std::uint8_t { PATH = 1, INTERFACE = 2, MEMBER = 3, REPLY_SERIAL = 5, DESTINATION = 6, SIGNATURE = 8 };

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Rounds n up to a multiple of to, which must not be zero: with to = 8, 13 becomes 16 and 16 stays
// 16.
std::size_t align(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Message bytes in our own (little-endian) order.
class Writer {
public:
    // Alignment counts from the start of this writer, so the bytes must end up at an offset that
    // is a multiple of 8 in the final message. method_call sees to that for the body.
    void pad(std::size_t to) { bytes_.resize(align(bytes_.size(), to), '\0'); }
    void byte(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        pad(4);
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // The length leaves out the closing NUL: "default" takes 4 + 7 + 1 = 12 bytes.
    void text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes_.append(s);
        byte(0);
    }
    void signature(std::string_view s) {
        byte(static_cast<std::uint8_t>(s.size()));
        bytes_.append(s);
        byte(0);
    }
    // One header field is a struct of a code and a variant, so it starts on an 8-byte boundary and
    // names its value's type first. Types "s" and "o" share one encoding; "g" has a one-byte
    // length instead of four.
    void field(HeaderField code, std::string_view type, std::string_view value) {
        pad(8);
        byte(code);
        signature(type);
        if (type == "g")
            signature(value);
        else
            text(value);
    }
    void put_u32_at(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(v >> (8 * i));
    }
    std::size_t size() const { return bytes_.size(); }
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

std::string method_call(std::uint32_t serial, std::string_view destination, std::string_view path,
                        std::string_view interface, std::string_view member, const std::string* argument) {
    // The body is built first because its length stands in the header ahead of it.
    Writer body;
    if (argument) body.text(*argument);
    Writer m;
    // Byte order, message type, flags and protocol version. Flags of zero ask for a reply and let
    // the bus start the service if it is not running yet.
    m.byte('l');
    m.byte(METHOD_CALL);
    m.byte(0);
    m.byte(1);
    m.u32(static_cast<std::uint32_t>(body.size()));
    m.u32(serial);
    const std::size_t length_at = m.size();
    // Placeholder for the length of the field array, filled in once the fields are written.
    m.u32(0);
    const std::size_t fields_start = m.size();
    m.field(PATH, "o", path);
    m.field(DESTINATION, "s", destination);
    m.field(INTERFACE, "s", interface);
    m.field(MEMBER, "s", member);
    if (argument) m.field(SIGNATURE, "g", "s");
    // This must run before the padding below: the array length excludes the padding, while the
    // body still has to begin on an 8-byte boundary.
    m.put_u32_at(length_at, static_cast<std::uint32_t>(m.size() - fields_start));
    m.pad(8);
    return m.bytes() + body.bytes();
}

// Reads the parts of a received message that the probe needs, checking every
// bound: the bus is trusted, but a bad byte must not read past the buffer.
class Reader {
public:
    Reader(std::string_view data, bool big_endian) : data_(data), big_(big_endian) {}
    // Aligns pos first, then builds the value from its most significant byte. In little-endian
    // order the bytes 10 27 00 00 are read from the last to the first and give 0x2710, or 10000.
    // pos is relative to the start of the message, so data_ must begin there.
    bool u32(std::size_t& pos, std::uint32_t& out) const {
        pos = align(pos, 4);
        if (pos + 4 > data_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<std::uint8_t>(data_[pos + (big_ ? i : 3 - i)]);
            out = (out << 8) | b;
        }
        pos += 4;
        return true;
    }
    bool byte(std::size_t& pos, std::uint8_t& out) const {
        if (pos >= data_.size()) return false;
        out = static_cast<std::uint8_t>(data_[pos++]);
        return true;
    }
    bool skip_text(std::size_t& pos) const {
        std::uint32_t n = 0;
        // Testing n against the whole size first keeps the later n + 1 from wrapping in 32 bits.
        // The extra byte is the closing NUL.
        if (!u32(pos, n) || n > data_.size() || pos + n + 1 > data_.size()) return false;
        pos += n + 1;
        return true;
    }
    bool signature(std::size_t& pos, std::string_view& out) const {
        std::uint8_t n = 0;
        if (!byte(pos, n) || pos + n + 1 > data_.size()) return false;
        out = data_.substr(pos, n);
        pos += n + 1;
        return true;
    }

private:
    std::string_view data_;
    bool big_;
};

struct Header {
    std::uint8_t type = 0;
    std::uint32_t reply_serial = 0;
};

// The length of the first whole message in data; 0 while it is incomplete;
// nullopt when the bytes cannot be a message.
std::optional<std::size_t> message_length(std::string_view data) {
    // Sixteen bytes hold the fixed header and the length of the field array, so the three u32
    // reads below cannot fail.
    if (data.size() < 16) return 0;
    if (data[0] != 'l' && data[0] != 'B') return std::nullopt;
    const Reader r(data, data[0] == 'B');
    std::size_t pos = 4;
    std::uint32_t body = 0, serial = 0, fields = 0;
    r.u32(pos, body);
    r.u32(pos, serial);
    r.u32(pos, fields);
    // The fields are padded to 8 before the body: 61 bytes of fields and a body of 12 give
    // align(77, 8) + 12 = 92. The total is at least 16, so 0 is free to mean "incomplete".
    const std::size_t total = align(16 + std::size_t{fields}, 8) + body;
    if (fields > MAX_MESSAGE || body > MAX_MESSAGE) return std::nullopt;
    return data.size() >= total ? total : 0;
}

// Expects one whole message as measured by message_length, since it reads the first bytes without
// a check. It walks the fields and keeps only the reply serial; a signal has none and leaves it at
// 0.
std::optional<Header> parse_header(std::string_view message) {
    const Reader r(message, message[0] == 'B');
    Header h;
    h.type = static_cast<std::uint8_t>(message[1]);
    std::size_t pos = 12;
    std::uint32_t fields = 0;
    r.u32(pos, fields);
    const std::size_t end = 16 + std::size_t{fields};
    while (pos < end) {
        pos = align(pos, 8);
        std::uint8_t code = 0;
        std::string_view type;
        if (!r.byte(pos, code) || !r.signature(pos, type) || type.size() != 1) return std::nullopt;
        switch (type[0]) {
            case 'u': {
                std::uint32_t v = 0;
                if (!r.u32(pos, v)) return std::nullopt;
                if (code == REPLY_SERIAL) h.reply_serial = v;
                break;
            }
            case 's':
            case 'o':
                if (!r.skip_text(pos)) return std::nullopt;
                break;
            case 'g': {
                std::string_view ignored;
                if (!r.signature(pos, ignored)) return std::nullopt;
                break;
            }
            default:
                // Without knowing the type there is no way to tell where the next field starts, so
                // the walk cannot go on.
                return std::nullopt;
        }
    }
    return h;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll takes a negative timeout as "wait forever". At 0 poll still
    // reports what is ready at that moment.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        // A hang-up or socket error also counts as ready; the send or recv that follows then
        // reports it.
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // whole process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Appends what arrives to buffer; false at the end of the stream, an error or
// the deadline.
bool receive_more(int fd, std::string& buffer, Clock::time_point deadline) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        if (!wait_for(fd, POLLIN, deadline)) return false;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An address value with its %XX escapes undone.
std::string unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands: "a%20b" becomes "a b", while
        // "50%" is unchanged.
        if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

struct UnixAddress {
    std::string name;
    bool abstract = false;
};

// The Unix socket entries of an address list ("unix:path=..." or
// "unix:abstract=..."); unsupported is set when another transport is listed.
std::vector<UnixAddress> unix_addresses(std::string_view list, bool& unsupported) {
    // Entries are split at ";" and pairs at "," before any unescaping, so an escaped separator
    // stays part of its value. For "unix:path=/run/bus,guid=1;tcp:host=h" the result is the one
    // name /run/bus, with unsupported set by the second entry.
    std::vector<UnixAddress> out;
    while (!list.empty()) {
        const std::size_t semi = list.find(';');
        std::string_view entry = list.substr(0, semi);
        list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
        if (entry.empty()) continue;
        if (!starts_with(entry, "unix:")) {
            unsupported = true;
            continue;
        }
        std::string_view pairs = entry.substr(5);
        std::optional<UnixAddress> found;
        while (!pairs.empty()) {
            const std::size_t comma = pairs.find(',');
            const std::string_view pair = pairs.substr(0, comma);
            pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
            if (starts_with(pair, "path=")) found = UnixAddress{unescape(pair.substr(5)), false};
            if (starts_with(pair, "abstract=")) found = UnixAddress{unescape(pair.substr(9)), true};
        }
        if (found)
            out.push_back(*found);
        else
            unsupported = true;
    }
    return out;
}

UniqueFd connect_unix(const UnixAddress& address) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // On Linux sun_path has 108 bytes, which allows 107 for a path and 106 for an abstract name. A
    // longer name is refused, since cutting it would address another socket.
    const std::size_t room = sizeof(sa.sun_path) - (address.abstract ? 1 : 0) - 1;
    if (address.name.empty() || address.name.size() > room) return {};
    address.name.copy(sa.sun_path + (address.abstract ? 1 : 0), address.name.size());
    // For an abstract socket every byte within the length belongs to the name, so the length must
    // end exactly at its last character. A path includes its closing NUL. Both the leading and the
    // closing NUL come from zeroing sa.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (address.abstract ? 1 : 0) +
                                                    address.name.size() + (address.abstract ? 0 : 1));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) return {};
    return fd;
}

// Authenticates as our own uid, then sends Hello and the probe and waits for
// the probe's reply.
ProbeResult ask(int fd, Clock::time_point deadline) {
    // The EXTERNAL mechanism wants the decimal uid as hex of its ASCII digits: uid 1000 is sent as
    // 31303030. The NUL byte sent before AUTH is required by the protocol.
    const std::string uid_hex = to_hex(std::to_string(::geteuid()));
    if (!send_all(fd, std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n", deadline))
        return ProbeResult::no_answer;
    std::string buffer;
    std::size_t line_end;
    while ((line_end = buffer.find("\r\n")) == std::string::npos) {
        // The limit ends the exchange with a peer that keeps sending without ever finishing a
        // line.
        if (buffer.size() > 512 || !receive_more(fd, buffer, deadline)) return ProbeResult::no_answer;
    }
    if (!starts_with(buffer, "OK ")) return ProbeResult::no_answer;
    // What follows the line is kept, because from here on the buffer holds binary messages.
    buffer.erase(0, line_end + 2);

    const std::string alias = "default";
    // BEGIN has no reply, so both calls can go out with it in one write and save round trips.
    // Hello must stay first: the bus accepts no other call before it.
    const std::string request =
        "BEGIN\r\n" +
        method_call(HELLO_SERIAL, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                    nullptr) +
        method_call(PROBE_SERIAL, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service", "ReadAlias", &alias);
    if (!send_all(fd, request, deadline)) return ProbeResult::no_answer;
    for (;;) {
        std::optional<std::size_t> length;
        // One receive may bring part of a message or several at once, so more is read only while
        // the first one is incomplete.
        while ((length = message_length(buffer)) && *length == 0)
            if (!receive_more(fd, buffer, deadline)) return ProbeResult::no_answer;
        if (!length) return ProbeResult::no_answer;
        const auto header = parse_header(std::string_view(buffer).substr(0, *length));
        if (!header) return ProbeResult::no_answer;
        // An error reply means no usable service, for example when nobody owns the name and the
        // bus cannot start it.
        if (header->reply_serial == PROBE_SERIAL && (header->type == METHOD_RETURN || header->type == ERROR))
            return header->type == METHOD_RETURN ? ProbeResult::answered : ProbeResult::no_answer;
        // Hello's own reply, NameAcquired and the like.
        if (header->reply_serial == HELLO_SERIAL && header->type == ERROR) return ProbeResult::no_answer;
        buffer.erase(0, *length);
    }
}

// Inverse of unescape for the bytes it encodes: a space becomes %20, and ";" or "," in a directory
// name cannot split the address. The loop uses unsigned char so that bytes above 127 are valid for
// isalnum and index digits correctly.
std::string escape_path(std::string_view path) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> session_bus_address() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        if (starts_with(address, "autolaunch:")) return std::nullopt;
        return std::string(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    const std::string bus = std::string(runtime) + "/bus";
    struct stat st {};
    // A socket file shows only that a bus was set up there; whether anything still listens is
    // found out by connecting.
    if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return "unix:path=" + escape_path(bus);
}

ProbeResult probe_secret_service(const std::string& address, std::chrono::milliseconds bound) {
    // One deadline covers the whole exchange, so a slow login leaves less time for the reply.
    const Clock::time_point deadline = Clock::now() + bound;
    bool unsupported = false;
    for (const UnixAddress& entry : unix_addresses(address, unsupported)) {
        const UniqueFd fd = connect_unix(entry);
        if (!fd) continue;  // the next address of the list, as every client does
        // The first address that accepts a connection decides the result; a failed exchange there
        // does not move on to the next one.
        return ask(fd.get(), deadline);
    }
    // Reached only when no address could be connected. With "tcp:host=h;unix:path=/gone" the
    // answer is unsupported, since the tcp entry was never tried.
    return unsupported ? ProbeResult::unsupported : ProbeResult::no_answer;
}

}  // namespace quorvane::credentials::detail
