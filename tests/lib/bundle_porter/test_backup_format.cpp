/*
 * Pins down how a state backup is read and judged, working on values in memory without a fixture.
 * Text goes through parse_backup_json, which has its own depth bound, and check_depth then judges
 * the value that was built. The validators for the document, a server entry and group members are
 * run from tables that pair an input with the exact message, where an empty message means it is
 * accepted. The last test fixes the short form of the text digest.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quorvane/base/errors.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"

using namespace quorvane;
using namespace quorvane::bundle_porter;

namespace {

// With levels 2 and inner "1" this gives [[1]]; without inner the innermost array is empty, which
// makes the deepest value one level shallower.
std::string nested_arrays(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Gives only the first message of a ValidationError, or an empty string when f accepts its input.
// Other exceptions pass through and fail the test.
std::string first_failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.messages().front();
    }
    return "";
}

}  // namespace

TEST(BackupJson, TakesNonFiniteLiteralsAndKeepsTheFirstPlaceOfARepeatedKey) {
    // The last number is 2^64 - 1, the largest unsigned 64-bit value. A detour through double
    // would round it, so the exact comparison below shows it stays an integer.
    const Json v = parse_backup_json(R"({"a": NaN, "b": [Infinity, -Infinity, -0.5e1, 18446744073709551615], "a": 1})");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.begin().key(), "a");
    EXPECT_EQ(v["a"], 1);
    EXPECT_TRUE(std::isinf(v["b"][0].get<double>()) && v["b"][0].get<double>() > 0);
    EXPECT_TRUE(std::isinf(v["b"][1].get<double>()) && v["b"][1].get<double>() < 0);
    EXPECT_EQ(v["b"][2].get<double>(), -5.0);
    EXPECT_EQ(v["b"][3].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(std::isnan(parse_backup_json("NaN").get<double>()));
    // The literal is raw, so the parser itself sees the escapes. It has to join the pair d83d,
    // de00 into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
    EXPECT_EQ(parse_backup_json(R"("\u00e9\ud83d\ude00\n")").get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n");
}

TEST(BackupJson, LargeObjectsStayInFileOrderWithRepeatsReplacedInPlace) {
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // One repeat aims at an early key and one at the very last, so 5002 members in the text must
    // leave 5000 in the value.
    text += "\"k7\": \"again\", \"k4999\": -1}";
    const Json v = parse_backup_json(text);
    ASSERT_EQ(v.size(), 5000u);
    int i = 0;
    for (const auto& [k, value] : v.items()) EXPECT_EQ(k, "k" + std::to_string(i++));
    EXPECT_EQ(v["k7"], "again");
    EXPECT_EQ(v["k4999"], -1);
}

TEST(BackupJson, SyntaxErrorsAreRefusedWithAPosition) {
    // Each text breaks on its first line. That holds for the string with a raw line feed too,
    // since the line feed itself is the error.
    for (const char* bad : {"", "{", "{\"a\" 1}", "[1,]", "{\"a\": 1,}", "[1] x", "\"a\nb\"", "\"\\x\"", "01",
                            "1.", "-", "nan", "\"\\ud800\"", "[\"\\udc00\"]", "tru", "{1: 2}"}) {
        try {
            parse_backup_json(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ParseError& e) {
            EXPECT_NE(std::string(e.what()).find("line 1 column"), std::string::npos) << e.what();
        }
    }
}

TEST(BackupJson, ValuesBelowTheDepthBoundAreCheckedButNotBuilt) {
    bool deep = false;
    // Only levels up to 16 are built, and the flag tells the caller that something deeper was left
    // out.
    const Json v = parse_backup_json(nested_arrays(100000, "1"), 16, &deep);
    EXPECT_TRUE(deep);
    EXPECT_NO_THROW(check_depth(v));  // nothing past the bound was built
    // The part that is not built is still read for syntax: one bracket too many after 100000
    // closed levels is refused.
    EXPECT_THROW(parse_backup_json(nested_arrays(100000, "1") + "]", 16, &deep), ParseError);
    // Levels count from 0, so the innermost of 17 arrays sits at level 16, right on the bound.
    // Nothing is left out and the flag reads false.
    parse_backup_json(nested_arrays(17), 16, &deep);
    EXPECT_FALSE(deep);
}

TEST(StateDepth, ValuesAtLevelSixteenPassAndSeventeenFail) {
    struct Case {
        std::string text;
        bool passes;
    };
    // Objects and arrays count alike. In the passing mixed case the outer object is level 0, the
    // arrays are 1 to 14, the inner object is 15 and its number 16; one more array moves the
    // number to 17.
    const Case cases[] = {
        {"{}", true},
        {"\"lone\"", true},
        {nested_arrays(17), true},        // the innermost empty array has level 16
        {nested_arrays(18), false},
        {nested_arrays(16, "1"), true},   // the number has level 16
        {nested_arrays(17, "1"), false},  // the number has level 17
        {"{\"a\":" + nested_arrays(14, "{\"b\": 1}") + "}", true},
        {"{\"a\":" + nested_arrays(15, "{\"b\": 1}") + "}", false},
    };
    for (const auto& c : cases) {
        const Json v = parse_backup_json(c.text);
        if (c.passes) {
            EXPECT_NO_THROW(check_depth(v)) << c.text;
        } else {
            try {
                check_depth(v);
                ADD_FAILURE() << c.text;
            } catch (const InvalidArgument& e) {
                EXPECT_STREQ(e.what(), "State file JSON nesting exceeds maximum depth (16)");
            }
        }
    }
}

TEST(StateFileModel, HeaderUnderEitherKeyAndFourMapsThatMustBeObjects) {
    const auto a = validate_state_file(Json::parse(R"({"__format": "x", "__version": 2, "__exported_at": null})"));
    const auto b = validate_state_file(Json::parse(R"({"format": "x", "version": 2, "exported_at": null})"));
    // Equal repr() texts mean the model keeps no trace of which spelling the file used.
    EXPECT_EQ(a.repr(), b.repr());
    // The two documents differ only in member order, so the underscored key wins by its name and
    // not by coming first or last.
    EXPECT_EQ(validate_state_file(Json::parse(R"({"format": "plain", "__format": "dunder"})")).text("format"),
              "dunder");
    EXPECT_EQ(validate_state_file(Json::parse(R"({"__format": "dunder", "format": "plain"})")).text("format"),
              "dunder");

    struct Case {
        const char* doc;
        const char* failure;
    };
    const Case cases[] = {
        {R"({"servers": {"a": {"port": 0}}})", ""},  // entries are judged one by one later
        {R"({"servers": []})", "servers: Input should be a valid dictionary"},
        {R"({"groups": null})", "groups: Input should be a valid dictionary"},
        {R"({"config": "x"})", "config: Input should be a valid dictionary"},
        {R"({"policies": 1})", "policies: Input should be a valid dictionary"},
        {R"({"other": 1})", "'other': Extra inputs are not permitted"},
        {R"({"__version": "2"})", "version: Input should be a valid integer"},
        {R"({"ca_public_key": 5})", "ca_public_key: Input should be a valid string"},
        {R"([1])", "Input should be a valid dictionary"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_failure([&] { validate_state_file(Json::parse(c.doc)); }), c.failure) << c.doc;
}

TEST(StateServerEntry, BoundsAndUndeclaredMembersAsOneTable) {
    const std::string s512(512, 'h'), s513(513, 'h');
    // 512 characters of two bytes each are still 512 characters.
    std::string wide;
    for (int i = 0; i < 512; ++i) wide += "\xc3\xa9";
    struct Case {
        Json entry;
        const char* failure;
    };
    // Bounds are tried at the last value allowed and one past it: ports 1 and 65535 pass, 0 and
    // 65536 fail. A password is refused even when empty, because the member itself is not
    // declared.
    const Case cases[] = {
        {Json::object(), ""},
        {{{"port", 1}}, ""},
        {{{"port", 65535}}, ""},
        {{{"port", 0}}, "port: Input should be greater than or equal to 1"},
        {{{"port", 65536}}, "port: Input should be less than or equal to 65535"},
        {{{"host", s512}}, ""},
        {{{"host", wide}}, ""},
        {{{"host", s513}}, "host: String should have at most 512 characters"},
        {{{"username", s513}}, "username: String should have at most 512 characters"},
        {{{"identity_file", nullptr}}, "identity_file: Input should be a valid string"},
        {{{"password", ""}}, "'password': Extra inputs are not permitted"},
        {{{"agent_forwarding", "yes"}}, "agent_forwarding: Input should be a valid boolean"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_failure([&] { state_server_entry().validate(c.entry); }), c.failure) << c.entry.dump();
    EXPECT_EQ(state_server_entry().validate(Json::object()).integer("port"), 22);
}

TEST(StateGroupEntry, MembersAreTurnedIntoTextAndCut) {
    const std::string m512(512, 'm');
    // Null and booleans take the spellings None, True and False, not the JSON ones, and an empty
    // string stays a member.
    EXPECT_EQ(validate_group_members(Json::parse(R"([null, true, false, 7, -3, "x", ""])")),
              (std::vector<std::string>{"None", "True", "False", "7", "-3", "x", ""}));
    // Cutting can make members equal: the 513-character one becomes the same as the first, and
    // both stay in the list.
    EXPECT_EQ(validate_group_members(Json::array({m512, m512 + "n", std::string(600, 'z')})),
              (std::vector<std::string>{m512, m512, std::string(512, 'z')}));
    // Cut by characters, never inside one.
    std::string wide;
    // 513 characters of three bytes are 1539 bytes; the cut keeps 512 of them, 1536 bytes.
    for (int i = 0; i < 513; ++i) wide += "\xe2\x82\xac";
    EXPECT_EQ(validate_group_members(Json::array({wide})).front(), wide.substr(0, 512 * 3));
    EXPECT_TRUE(validate_group_members(Json::array()).empty());
    // The same value always gives the same text.
    EXPECT_EQ(validate_group_members(Json::parse("[1.5, [1, \"a\"]]")),
              validate_group_members(Json::parse("[1.5, [1, \"a\"]]")));
    // Null is refused like other wrong types, not read as an empty list.
    for (const Json& bad : {Json(nullptr), Json("a"), Json::object()})
        EXPECT_EQ(first_failure([&] { validate_group_members(bad); }), "group members must be a list");
}

TEST(StateFingerprint, IsTheFirstSixteenHexDigitsOfTheDigest) {
    // Sixteen hex digits keep 8 of the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(sha256_of_text(""), "e3b0c44298fc1c14");
    EXPECT_EQ(sha256_of_text("abc"), "ba7816bf8f01cfea");
}
