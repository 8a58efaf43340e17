// The backup reader's JSON parser: iterative, linear in the text whatever the
// number of keys (an ordered object searched per insert would be quadratic),
// and taking the non-finite number literals that the writer emits.
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"

namespace quorvane::bundle_porter {

namespace {

// Below this many members an object is searched; from it on, indexed.
constexpr std::size_t INDEX_FROM = 16;

using Members = Json::object_t::Container;

class Parser {
public:
    Parser(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

    Json run(bool& too_deep);

private:
    struct Frame {
        Json* node;
        bool object;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
        std::string key;
    };

    [[noreturn]] void fail(const char* what) const {
        std::size_t line = 1, col = 1;
        for (std::size_t k = 0; k < i_ && k < t_.size(); ++k) {
            if (t_[k] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw ParseError(std::string(what) + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                         " (char " + std::to_string(i_) + ")");
    }

    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
    bool at_end() const { return i_ >= t_.size(); }

    void ws() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++i_;
        }
    }

    bool word(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    unsigned hex4() {
        if (t_.size() - i_ < 4) fail("Invalid \\uXXXX escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else {
                i_ -= 1;
                fail("Invalid \\uXXXX escape");
            }
        }
        return v;
    }

    // A string; the opening quote is at i_.
    std::string string() {
        ++i_;
        std::string out;
        for (;;) {
            const std::size_t start = i_;
            while (i_ < t_.size()) {
                const unsigned char c = static_cast<unsigned char>(t_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            out.append(t_.data() + start, i_ - start);
            if (at_end()) fail("Unterminated string starting at");
            const char c = t_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c != '\\') fail("Invalid control character at");
            ++i_;
            if (at_end()) fail("Unterminated string starting at");
            const char letter = t_[i_++];
            if (letter != 'u') {
                const auto plain = json_escape_char(letter);
                if (!plain) {
                    --i_;
                    fail("Invalid \\escape");
                }
                out += *plain;
                continue;
            }
            char32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (!word("\\u")) fail("Unpaired surrogate in \\uXXXX escape");
                const auto pair = json_surrogate_pair(cp, hex4());
                if (!pair) fail("Unpaired surrogate in \\uXXXX escape");
                cp = *pair;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail("Unpaired surrogate in \\uXXXX escape");
            }
            append_utf8(out, cp);
        }
    }

    Json number() {
        const std::size_t start = i_;
        if (peek() == '-') {
            ++i_;
            if (word("Infinity")) return Json(-std::numeric_limits<double>::infinity());
        }
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
            return i_ - from;
        };
        if (peek() == '0') {
            ++i_;
        } else if (digits() == 0) {
            i_ = start;
            fail("Expecting value");
        }
        bool integral = true;
        if (peek() == '.') {
            ++i_;
            integral = false;
            if (digits() == 0) fail("Expecting digits after the decimal point");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            integral = false;
            if (peek() == '+' || peek() == '-') ++i_;
            if (digits() == 0) fail("Expecting digits in the exponent");
        }
        const char* b = t_.data() + start;
        const char* e = t_.data() + i_;
        if (integral) {
            std::int64_t v = 0;
            auto r = std::from_chars(b, e, v);
            if (r.ec == std::errc() && r.ptr == e) return Json(v);
            std::uint64_t u = 0;
            r = std::from_chars(b, e, u);
            if (r.ec == std::errc() && r.ptr == e) return Json(u);
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) d = (*b == '-') ? -HUGE_VAL : HUGE_VAL;
        return Json(d);
    }

    // A value that is not a container.
    Json scalar() {
        switch (peek()) {
            case '"': return Json(string());
            case 't':
                if (word("true")) return Json(true);
                break;
            case 'f':
                if (word("false")) return Json(false);
                break;
            case 'n':
                if (word("null")) return Json(nullptr);
                break;
            case 'N':
                if (word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (word("Infinity")) return Json(std::numeric_limits<double>::infinity());
                break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        }
        fail("Expecting value");
    }

    // The key of the next member and its colon; kept for the open object
    // when that object is built.
    void key() {
        ws();
        if (peek() != '"') fail("Expecting property name enclosed in double quotes");
        std::string k = string();
        if (skipped_.empty()) stack_.back().key = std::move(k);
        ws();
        if (peek() != ':') fail("Expecting ':' delimiter");
        ++i_;
    }

    void pop() {
        if (!skipped_.empty())
            skipped_.pop_back();
        else
            stack_.pop_back();
    }

    // Puts a value where the parser stands; the slot it now lives in, or null.
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = stack_.back();
        if (!f.object) {
            auto& a = f.node->get_ref<Json::array_t&>();
            a.push_back(std::move(v));
            return &a.back();
        }
        Members& m = f.node->get_ref<Json::object_t&>();
        if (!f.index && m.size() >= INDEX_FROM) {
            f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            f.index->reserve(m.size() * 2);
            for (std::size_t k = 0; k < m.size(); ++k) f.index->emplace(m[k].first, k);
        }
        if (f.index) {
            auto [it, inserted] = f.index->try_emplace(f.key, m.size());
            if (!inserted) {
                m[it->second].second = std::move(v);
                return &m[it->second].second;
            }
        } else {
            for (auto& member : m)
                if (member.first == f.key) {
                    member.second = std::move(v);
                    return &member.second;
                }
        }
        m.emplace_back(std::move(f.key), std::move(v));
        return &m.back().second;
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t max_depth_;
    Json root_;
    std::vector<Frame> stack_;  // open containers being built
    std::vector<char> skipped_;  // closers of open containers below max_depth, checked only
};

Json Parser::run(bool& too_deep) {
    for (;;) {
        // A value starts here.
        ws();
        const bool build = stack_.size() + skipped_.size() <= max_depth_;
        if (!build) too_deep = true;
        const char c = peek();
        bool closed = true;
        if (c == '{' || c == '[') {
            ++i_;
            const char close = c == '{' ? '}' : ']';
            if (build)
                stack_.push_back(Frame{place(c == '{' ? Json::object() : Json::array()), c == '{', nullptr, {}});
            else
                skipped_.push_back(close);
            ws();
            if (peek() == close) {
                ++i_;
                pop();
            } else {
                closed = false;
                if (c == '{') key();
            }
        } else {
            Json v = scalar();
            if (build) place(std::move(v));
        }
        if (!closed) continue;
        // After a value: close what ends here, up to the next separator.
        for (;;) {
            ws();
            if (stack_.empty() && skipped_.empty()) {
                if (!at_end()) fail("Extra data");
                return std::move(root_);
            }
            const char close = skipped_.empty() ? (stack_.back().object ? '}' : ']') : skipped_.back();
            const char d = peek();
            if (d == ',') {
                ++i_;
                if (close == '}') key();
                break;
            }
            if (d == close) {
                ++i_;
                pop();
                continue;
            }
            fail(close == '}' ? "Expecting ',' delimiter or '}'" : "Expecting ',' delimiter or ']'");
        }
    }
}

}  // namespace

Json parse_backup_json(std::string_view text, std::size_t max_depth, bool* too_deep) {
    bool deep = false;
    Json out = Parser(text, max_depth).run(deep);
    if (too_deep) *too_deep = deep;
    return out;
}

}  // namespace quorvane::bundle_porter
