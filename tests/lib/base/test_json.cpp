#include <gtest/gtest.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"

using namespace quorvane;

TEST(JsonLayout, PrettyFileForm) {
    Json v = Json::parse(R"({"b": 1, "a": [1, 2], "c": {}, "d": [], "e": "caf\u00e9",
                            "f": 0.1, "g": null, "h": true, "i": 12.0, "j": {"k": "x\ny"}})");
    const std::string expected =
        "{\n"
        "  \"b\": 1,\n"
        "  \"a\": [\n"
        "    1,\n"
        "    2\n"
        "  ],\n"
        "  \"c\": {},\n"
        "  \"d\": [],\n"
        "  \"e\": \"caf\xc3\xa9\",\n"
        "  \"f\": 0.1,\n"
        "  \"g\": null,\n"
        "  \"h\": true,\n"
        "  \"i\": 12.0,\n"
        "  \"j\": {\n"
        "    \"k\": \"x\\ny\"\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(to_pretty_json(v), expected);
    EXPECT_EQ(to_pretty_json(Json::object()), "{}\n");
}

TEST(JsonLayout, OneLineAsciiForm) {
    Json v;
    v["a"] = "caf\xc3\xa9";
    v["b"] = Json::array({1, 2.5, nullptr});
    v["c"] = "\xf0\x9f\x98\x80";
    v["d"] = std::string("\x01\x7f\"\\", 4);
    EXPECT_EQ(to_line_json(v),
              R"({"a": "caf\u00e9", "b": [1, 2.5, null], "c": "\ud83d\ude00", "d": "\u0001)"
              "\x7f"
              R"(\"\\"})");
    EXPECT_EQ(to_compact_json(Json::parse(R"({"a": [1, {"b": 2}]})")), R"({"a":[1,{"b":2}]})");
    EXPECT_EQ(to_line_json(v, /*ensure_ascii=*/false),
              "{\"a\": \"caf\xc3\xa9\", \"b\": [1, 2.5, null], \"c\": \"\xf0\x9f\x98\x80\", \"d\": \"\\u0001\x7f\\\"\\\\\"}");
}

TEST(JsonLayout, InvalidUtf8IsReplacedOnOutput) {
    Json v = Json::array({std::string("ok\xff")});
    EXPECT_EQ(to_pretty_json(v), "[\n  \"ok\xef\xbf\xbd\"\n]\n");
    EXPECT_EQ(to_line_json(v), R"(["ok\ufffd"])");
}

TEST(JsonLayout, RoundTripKeepsOrderAndValues) {
    const std::string text = "{\n  \"z\": 1,\n  \"a\": \"\xe6\x97\xa5\",\n  \"m\": [\n    1e+16\n  ]\n}\n";
    EXPECT_EQ(to_pretty_json(parse_json(text)), text);
}

TEST(JsonParse, ByteOrderMarkAndErrors) {
    const std::string bom = "\xef\xbb\xbf{\"a\": 1}";
    EXPECT_THROW(parse_json(bom), ParseError);
    EXPECT_EQ(parse_json(bom, true)["a"], 1);
    EXPECT_THROW(parse_json("{\"a\": }"), ParseError);
    EXPECT_THROW(parse_json(""), ParseError);
    EXPECT_THROW(parse_json("\"\xff\""), ParseError);
}
