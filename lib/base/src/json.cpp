#include "quorvane/base/json.hpp"

#include <cmath>
#include <cstdio>

#include "quorvane/base/errors.hpp"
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

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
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

std::string render(const Json& v, const Style& st) {
    std::string out;
    write_value(out, v, st, 0);
    return out;
}

}  // namespace

std::string to_pretty_json(const Json& value) {
    return render(value, Style{2, ",", ": ", false}) + "\n";
}

std::string to_line_json(const Json& value, bool ensure_ascii) {
    return render(value, Style{-1, ", ", ": ", ensure_ascii});
}

std::string to_compact_json(const Json& value) {
    return render(value, Style{-1, ",", ":", true});
}

Json parse_json(std::string_view text, bool allow_bom) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        if (!allow_bom) throw ParseError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
        text.remove_prefix(3);
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        throw ParseError(e.what());
    }
}

}  // namespace quorvane
