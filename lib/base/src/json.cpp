// JSON parsing bounded in depth, and the project's own writer for the exact layouts.

#include "quorvane/base/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json_reason.hpp"
#include "quorvane/base/text.hpp"
#include "utf8_internal.hpp"

namespace quorvane {

namespace {

struct Style {
    int indent;  // < 0: one line
    const char* item_sep;
    const char* key_sep;
    bool ensure_ascii;
};

void append_u16(std::string& out, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
}

// Printable ASCII other than the quote and the backslash is written as it is.
bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }
// What a JSON text holds as it is when read: the same and DEL.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Where a run of plain bytes (with_del: DEL counts as plain) that starts at
// i ends. Bulk output passes here byte by byte otherwise: eight bytes are
// judged at once, by the bit tricks that tell whether a word holds a zero
// byte or a byte below a bound.
std::size_t plain_run_end(std::string_view s, std::size_t i, bool with_del) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    while (i + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        std::uint64_t odd = (w & HIGHS) | ((w - ONES * 0x20) & ~w & HIGHS) | has_zero(w ^ (ONES * '"')) |
                            has_zero(w ^ (ONES * '\\'));
        if (!with_del) odd |= has_zero(w ^ (ONES * 0x7F));
        if (odd) break;
        i += 8;
    }
    const auto plain = with_del ? plain_ascii : plain_byte;
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // Runs of plain text, most of any command output, go in one copy.
        if (plain_byte(static_cast<unsigned char>(s[i]))) {
            const std::size_t end = plain_run_end(s, i + 1, false);
            out.append(s.data() + i, end - i);
            i = end;
            continue;
        }
        // The line ends of a terminal's output, between every two runs.
        if (s[i] == '\r' || s[i] == '\n') {
            const char escaped[2] = {'\\', s[i] == '\r' ? 'r' : 'n'};
            out.append(escaped, 2);
            ++i;
            continue;
        }
        char32_t cp;
        int n = detail::decode_utf8(s, i, cp);
        const bool invalid = n <= 0;
        if (invalid) {
            cp = 0xFFFD;
            n = n < 0 ? -n : static_cast<int>(s.size() - i);
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp < 0x20) {
                    append_u16(out, cp);
                } else if (cp < 0x80 || !ensure_ascii) {
                    if (invalid)
                        append_utf8(out, cp);
                    else
                        out.append(s.substr(i, n));
                } else if (cp < 0x10000) {
                    append_u16(out, cp);
                } else {
                    const char32_t v = cp - 0x10000;
                    append_u16(out, 0xD800 + (v >> 10));
                    append_u16(out, 0xDC00 + (v & 0x3FF));
                }
        }
        i += n;
    }
    out += '"';
}

void newline(std::string& out, const Style& st, int depth) {
    if (st.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(st.indent * depth), ' ');
}

void write_value(std::string& out, const Json& v, const Style& st, int depth) {
    if (depth >= MAX_JSON_DEPTH && (v.is_array() || v.is_object()))
        throw InvalidArgument("JSON value nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += st.indent < 0 ? st.item_sep : ",";
                first = false;
                newline(out, st, depth + 1);
                write_string(out, k, st.ensure_ascii);
                out += st.key_sep;
                write_value(out, item, st, depth + 1);
            }
            newline(out, st, depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += st.indent < 0 ? st.item_sep : ",";
                first = false;
                newline(out, st, depth + 1);
                write_value(out, item, st, depth + 1);
            }
            newline(out, st, depth);
            out += ']';
            return;
        }
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>(), st.ensure_ascii);
            return;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
            else out += format_float(d);
            return;
        }
        default:
            out += v.dump();
            return;
    }
}

// Builds the tree from parse events. The library's own builder finds each key
// of an ordered object by a linear search, which makes an object of many keys
// quadratic to read; large objects here get an index instead.
class TreeBuilder : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Open& top = open_.back();
        auto& members = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
        // A repeated key keeps its first place and takes the last value.
        if (top.index) {
            if (auto it = top.index->find(k); it != top.index->end()) {
                slot_ = &members[it->second].second;
                return true;
            }
        } else {
            for (auto& member : members)
                if (member.first == k) {
                    slot_ = &member.second;
                    return true;
                }
            if (members.size() >= INDEX_FROM) {
                top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
            }
        }
        if (top.index) top.index->emplace(k, members.size());
        members.emplace_back(std::move(k), Json());
        slot_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    static constexpr std::size_t INDEX_FROM = 16;
    struct Open {
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    Json* place(Json&& v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    // An open container never moves: its parent takes no new member until it
    // is closed.
    bool open(Json&& v) {
        open_.push_back(Open{place(std::move(v)), nullptr});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<Open> open_;
    Json* slot_ = nullptr;
};

// Bulk text (command output) comes in frames that are flat objects of texts
// in the compact layout, escaped to ASCII. Those are read here without the
// general parser's work per character. Anything else, broken input included,
// is left to the general parser, so the result never differs.
bool hex4(std::string_view text, std::size_t at, unsigned& value) {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = text[k];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        value = value * 16 + digit;
    }
    return true;
}

// The text whose opening quote is at i; i ends past its closing quote.
std::optional<std::string> flat_text(std::string_view text, std::size_t& i) {
    std::string out;
    ++i;
    for (;;) {
        const std::size_t end = plain_run_end(text, i, true);
        out.append(text.data() + i, end - i);
        i = end;
        if (i + 1 >= text.size()) return std::nullopt;  // no room for a closing quote and what follows
        if (text[i] == '"') {
            ++i;
            return out;
        }
        if (text[i] != '\\') return std::nullopt;  // a raw control or non-ASCII byte
        const char letter = text[i + 1];
        i += 2;
        // The line ends of a terminal's output, between every two runs.
        if (letter == 'r' || letter == 'n') {
            out += letter == 'r' ? '\r' : '\n';
            continue;
        }
        if (letter != 'u') {
            const auto plain = json_escape_char(letter);
            if (!plain) return std::nullopt;
            out += *plain;
            continue;
        }
        unsigned cp;
        if (!hex4(text, i, cp)) return std::nullopt;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (text.substr(i, 2) != "\\u" || !hex4(text, i + 2, low)) return std::nullopt;
            const auto pair = json_surrogate_pair(cp, low);
            if (!pair) return std::nullopt;
            i += 6;
            cp = *pair;
        }
        append_utf8(out, static_cast<char32_t>(cp));
    }
}

std::optional<Json> parse_flat_texts(std::string_view text) {
    constexpr std::size_t MOST_MEMBERS = 16;
    if (text.size() < 2 || text[0] != '{' || text[1] != '"') return std::nullopt;
    Json result = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
    std::size_t i = 1;
    for (;;) {
        if (members.size() == MOST_MEMBERS || text[i] != '"') return std::nullopt;
        auto key = flat_text(text, i);
        if (!key || i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '"') return std::nullopt;
        ++i;
        auto value = flat_text(text, i);
        if (!value) return std::nullopt;
        // A repeated key is the general parser's to settle.
        for (const auto& member : members)
            if (member.first == *key) return std::nullopt;
        members.emplace_back(std::move(*key), Json(std::move(*value)));
        if (text[i] == '}') {
            if (i + 1 != text.size()) return std::nullopt;
            return result;
        }
        if (text[i] != ',' || ++i == text.size()) return std::nullopt;
    }
}

std::string render(const Json& v, const Style& st) {
    std::string out;
    write_value(out, v, st, 0);
    return out;
}

}  // namespace

std::optional<char> json_escape_char(char letter) {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

std::optional<char32_t> json_surrogate_pair(unsigned high, unsigned low) {
    if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

std::string to_pretty_json(const Json& value) {
    return render(value, Style{2, ",", ": ", false}) + "\n";
}

std::string to_line_json(const Json& value, bool ensure_ascii) {
    return render(value, Style{-1, ", ", ": ", ensure_ascii});
}

std::string to_compact_json(const Json& value) {
    return render(value, Style{-1, ",", ":", true});
}

void check_json_shape(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') throw ParseError("NUL byte at position " + std::to_string(i));
        if (in_string) {
            if (c == '\\') {
                // The escaped character is skipped, unless it is a NUL.
                if (i + 1 < text.size() && text[i + 1] != '\0') ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH)
                throw ParseError("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels at position " +
                                 std::to_string(i));
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
}

Json parse_json(std::string_view text, bool allow_bom) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        if (!allow_bom) throw ParseError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
        text.remove_prefix(3);
    }
    if (auto flat = parse_flat_texts(text)) return std::move(*flat);
    check_json_shape(text);
    TreeBuilder builder;
    try {
        // Every failure, out_of_range too (a number beyond the double range),
        // reaches parse_error.
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) throw ParseError(builder.error);
    } catch (const nlohmann::json::exception& e) {
        throw ParseError(e.what());
    }
    return std::move(builder.root);
}

std::string plain_json_error(std::string_view message) {
    // The reader's messages read "... parse error at line L, column C: ...".
    auto number_after = [&](std::string_view label, std::size_t from, std::size_t& end) -> std::string {
        const std::size_t at = message.find(label, from);
        if (at == std::string_view::npos) return "";
        std::size_t i = at + label.size();
        const std::size_t start = i;
        while (i < message.size() && i - start < 12 && message[i] >= '0' && message[i] <= '9') ++i;
        end = i;
        return std::string(message.substr(start, i - start));
    };
    std::size_t end = 0;
    const std::string line = number_after("at line ", 0, end);
    const std::string column = line.empty() ? "" : number_after(", column ", end, end);
    // Column 0: the reader stopped on the line break that ends the line before.
    if (!line.empty() && column == "0" && line != "1" && line.size() < 10)
        return "not valid JSON at the end of line " + std::to_string(std::stoul(line) - 1);
    if (!line.empty() && !column.empty()) return "not valid JSON at line " + line + ", column " + column;
    if (message.starts_with("Unexpected UTF-8 BOM")) return "not valid JSON: it starts with a byte-order mark";
    if (message.starts_with("NUL byte") || message.starts_with("nesting deeper"))
        return "not valid JSON: " + std::string(message);
    return "not valid JSON";
}

bool json_truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

}  // namespace quorvane
