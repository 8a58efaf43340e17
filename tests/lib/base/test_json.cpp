/*
 * Pins down how JSON is written and read: the exact bytes of the pretty, one-line and compact
 * forms, what the parser refuses, and how its errors are worded for people. Writer and parser are
 * checked against each other by round trips, and they share one bound on nesting. The parser has a
 * quick way for flat objects of texts; it is held to the general way by parsing the same text
 * twice, once with a blank in front. Bytes that are not UTF-8 are refused on reading but replaced
 * on writing.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json_reason.hpp"
#include "quorvane/base/json.hpp"

using namespace quorvane;

TEST(JsonLayout, PrettyFileForm) {
    // The order of keys is kept rather than sorted, and 12.0 must not turn into 12. The escape in
    // "e" is decoded here and comes out as raw UTF-8 in the pretty form.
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
    // U+0001 is escaped but 0x7f goes out as it is, even in the ASCII form, since it is an ASCII
    // character that JSON does not require to be escaped.
    v["d"] = std::string("\x01\x7f\"\\", 4);
    EXPECT_EQ(to_line_json(v),
              R"({"a": "caf\u00e9", "b": [1, 2.5, null], "c": "\ud83d\ude00", "d": "\u0001)"
              "\x7f"
              R"(\"\\"})");
    EXPECT_EQ(to_compact_json(Json::parse(R"({"a": [1, {"b": 2}]})")), R"({"a":[1,{"b":2}]})");
    EXPECT_EQ(to_line_json(v, /*ensure_ascii=*/false),
              "{\"a\": \"caf\xc3\xa9\", \"b\": [1, 2.5, null], \"c\": \"\xf0\x9f\x98\x80\", \"d\": \"\\u0001\x7f\\\"\\\\\"}");
}

// Plain text is copied in runs; whatever stands next to a run (or splits
// it) is escaped exactly as on its own, at every position.
TEST(JsonLayout, PlainRunsNextToEveryEscapeWriteAsCharacterByCharacter) {
    // Pairs with the table below by index. The last two are broken UTF-8: a lone byte, and a
    // three-byte character cut after two. Each gives a single replacement character, so the cut
    // one is not counted per byte.
    const std::string specials[] = {"\"", "\\", "\n", "\r", "\t", std::string(1, '\0'), "\x1f", "\x7f",
                                    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82"};
    const std::string escaped[] = {"\\\"", "\\\\", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\x7f",
                                   "\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\\ufffd", "\\ufffd"};
    for (std::size_t k = 0; k < std::size(specials); ++k) {
        // Runs judged eight bytes at a time: the special at every place of a word.
        for (const std::string run : {"", "a", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmno", "plain text, 42 ~!"}) {
            // The special appears twice so that it also stands after another one and its run. With
            // "abcdefg" and a one-byte special the two land at offsets 7 and 15, each the last
            // byte of a word.
            const std::string text = run + specials[k] + run + specials[k];
            EXPECT_EQ(to_compact_json(Json::array({text})), "[\"" + run + escaped[k] + run + escaped[k] + "\"]")
                << "case " << k;
        }
    }
}

TEST(JsonLayout, InvalidUtf8IsReplacedOnOutput) {
    Json v = Json::array({std::string("ok\xff")});
    EXPECT_EQ(to_pretty_json(v), "[\n  \"ok\xef\xbf\xbd\"\n]\n");
    EXPECT_EQ(to_line_json(v), R"(["ok\ufffd"])");
}

TEST(JsonLayout, RoundTripKeepsOrderAndValues) {
    // 1e+16 is a whole number, but it must come back in the same form and not as an integer with
    // 17 digits.
    const std::string text = "{\n  \"z\": 1,\n  \"a\": \"\xe6\x97\xa5\",\n  \"m\": [\n    1e+16\n  ]\n}\n";
    EXPECT_EQ(to_pretty_json(parse_json(text)), text);
}

TEST(JsonParse, ByteOrderMarkAndErrors) {
    const std::string bom = "\xef\xbb\xbf{\"a\": 1}";
    // A byte-order mark is refused unless the caller allows it with the second argument.
    EXPECT_THROW(parse_json(bom), ParseError);
    EXPECT_EQ(parse_json(bom, true)["a"], 1);
    EXPECT_THROW(parse_json("{\"a\": }"), ParseError);
    EXPECT_THROW(parse_json(""), ParseError);
    EXPECT_THROW(parse_json("\"\xff\""), ParseError);
}

TEST(JsonParse, AFailureReadsAsAPlainReasonWithItsPlace) {
    // Line and column count from 1, the NUL position from 0: in the bytes [ 1 , NUL ] it is 3. The
    // explicit length of 5 is needed, as a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "not valid JSON at line 1, column 2"},
        {"{\n  \"a\": 1,\n  \"b\": }", "not valid JSON at line 3, column 8"},
        {"", "not valid JSON at line 1, column 1"},
        {"{\n  \"a\": tru\n}", "not valid JSON at the end of line 2"},
        {"\xef\xbb\xbf{}", "not valid JSON: it starts with a byte-order mark"},
        {std::string("[1,\0]", 5), "not valid JSON: NUL byte at position 3"},
    };
    for (const auto& [text, reason] : cases) {
        try {
            parse_json(text);
            ADD_FAILURE() << text;
        } catch (const ParseError& e) {
            EXPECT_EQ(plain_json_error(e.message()), reason) << e.message();
        }
    }
    // A message in no known form still gives a usable sentence, without a place.
    EXPECT_EQ(plain_json_error("something else"), "not valid JSON");
}

TEST(JsonParse, HostileTextIsAParseError) {
    // Exactly at the bound is allowed; the first row below goes one further.
    const std::string deep_ok = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_TRUE(parse_json(deep_ok).is_array());
    // The texts holding a NUL give their length, or they would be cut before it. In the first, 15
    // bytes of object, the NUL and 4 bytes of junk make 20; a parser that stopped at the NUL would
    // accept it.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"one level too deep", std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']')},
        {"100000 arrays", std::string(100000, '[') + std::string(100000, ']')},
        {"deep objects", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "{\"a\":";
             return s + "1" + std::string(5000, '}');
         }()},
        {"unclosed deep", std::string(100000, '[')},
        {"number beyond a double", R"({"default_server":"a","x":1e400})"},
        {"negative beyond a double", "[-1e999]"},
        {"NUL after the value", std::string("{\"type\":\"ping\"}\0junk", 20)},
        {"NUL inside a text", std::string("{\"a\":\"x\0y\"}", 11)},
        {"NUL after an escape", std::string("{\"a\":\"x\\\0\"}", 11)},
        {"trailing junk", "{\"a\":1} x"},
        {"two values", "{} {}"},
    };
    for (const auto& c : cases) EXPECT_THROW(parse_json(c.text), ParseError) << c.what;
    // Brackets inside texts do not count as nesting.
    EXPECT_EQ(parse_json("[\"" + std::string(5000, '[') + "\\\"\"]").at(0).get<std::string>().size(), 5001u);
}

TEST(JsonParse, RepeatedKeyTakesTheLastValueInTheFirstPlace) {
    const Json v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["a"], 3);
    // The repeated key keeps the place of its first appearance, so "a" still comes before "b"
    // although its value was read last.
    EXPECT_EQ(v.begin().key(), "a");
}

TEST(JsonParse, ObjectsOfManyKeysKeepOrderAndTakeTheLastValue) {
    // Read with an index: a linear search per key would take minutes here.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats an early key and the last one, so the size stays at 200000. The nested object
    // repeats a key as well, to show that the rule also holds further down.
    text += "\"k5\":-5,\"k199999\":[1,{\"a\":1,\"a\":2}]}";
    const Json v = parse_json(text);
    ASSERT_EQ(v.size(), 200000u);
    EXPECT_EQ(v.begin().key(), "k0");
    EXPECT_EQ(std::next(v.begin(), 5).key(), "k5");
    EXPECT_EQ(v["k5"], -5);
    EXPECT_EQ(v["k199998"], 199998);
    EXPECT_EQ(v["k199999"], Json::parse(R"([1, {"a": 2}])"));
    EXPECT_EQ(parse_json(R"({"a": [1, {"b": {"c": null}}, 2.5, "x", true]})"),
              Json::parse(R"({"a": [1, {"b": {"c": null}}, 2.5, "x", true]})"));
    EXPECT_EQ(parse_json("7"), 7);
    EXPECT_EQ(parse_json("\"t\""), "t");
}

// Flat objects of texts, the frames command output comes in, are read by a
// shorter road; a leading blank sends the same text the general way.
TEST(JsonParse, FlatTextObjectsReadAsTheGeneralParserReadsThem) {
    // Has more members than the other flat cases, so a limit on the short way that a handful of
    // keys would not reach is crossed as well.
    std::string seventeen = "{";
    for (int i = 0; i < 17; ++i) seventeen += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    seventeen += "}";
    const std::string cases[] = {
        R"({"type":"output","stream":"stdout","data":"line\r\nnext"})",
        R"({"a":"\"\\\/\b\f\n\r\t"})",
        R"({"a":"\u0000\u001f\u00e9\u20AC\ud83d\ude00"})",
        R"({"":""})",
        R"({"a":"x","a":"y"})",
        std::string("{\"a\":\"caf\xc3\xa9\"}"),
        std::string("{\"a\":\"\x7f\"}"),
        seventeen,
        // Broken or outside the short road's form: the same error or value.
        R"({"a":"\ud83d"})",
        R"({"a":"\ude00"})",
        R"({"a":"\udc00"})",
        R"({"a":"\udfff"})",
        R"({"a":"\ud800\udc00\udbff\udfff"})",
        R"({"a":"\ud800\udbff"})",
        R"({"a":"\ud83d\u0041"})",
        R"({"a":"\u12"})",
        R"({"a":"\u12G4"})",
        R"({"a":"\x"})",
        std::string("{\"a\":\"\x01\"}"),
        std::string("{\"a\":\"\xff\"}"),
        std::string("{\"a\":\"x\0\"}", 9),
        R"({"a":"b")",
        R"({"a":"b)",
        R"({"a":"b"} )",
        R"({"a":"b"}x)",
        R"({"a":"b",})",
        R"({"a":"b",)",
        R"({"a":)",
        R"({"a")",
        R"({"a":1})",
        R"({"a":"b","c":null})",
        R"({"a" : "b"})",
        R"({"a":["b"]})",
    };
    for (const auto& text : cases) {
        // Left empty when the general way refuses the text, so having a value means it was
        // accepted.
        std::optional<Json> general;
        std::string general_error;
        try {
            general = parse_json(" " + text);
        } catch (const ParseError& e) {
            general_error = e.message();
        }
        try {
            const Json flat = parse_json(text);
            // Reached only if the text was read without an error, so the general way must have
            // accepted it too. The handler below covers the opposite: an error here demands an
            // error there.
            ASSERT_TRUE(general) << text << ": " << general_error;
            EXPECT_EQ(flat, *general) << text;
            EXPECT_EQ(to_compact_json(flat), to_compact_json(*general)) << text;  // member order too
        } catch (const ParseError&) {
            EXPECT_FALSE(general) << text;
        }
    }
    // Each escape and raw byte at every place of an eight-byte word.
    for (const std::string special : {"\\\"", "\\\\", "\\r", "\\u00e9", "\x7f", "\x01", "\xc3\xa9", "\\/"}) {
        // Seventeen leads, 0 to 16, move the special through every offset of an eight-byte word
        // twice over, whatever place the text itself starts at.
        for (std::size_t lead = 0; lead < 17; ++lead) {
            const std::string text = "{\"a\":\"" + std::string(lead, 'x') + special + "abcdefghij\"}";
            std::optional<Json> general;
            try {
                general = parse_json(" " + text);
            } catch (const ParseError&) {
            }
            try {
                // Compares a value with an optional: an empty one equals no value, so accepting
                // what the general way refused fails here.
                EXPECT_EQ(parse_json(text), general) << text;
            } catch (const ParseError&) {
                EXPECT_FALSE(general) << text;
            }
        }
    }
    // A large output frame as the daemon writes it, every character kind in it.
    std::string data;
    // Two thousand rounds mix plain runs with quotes, backslashes, control characters and
    // multi-byte text, so the special characters fall at many different offsets.
    for (int round = 0; round < 2000; ++round) data += "line \"quoted\" \\ tab\t caf\xc3\xa9 \xf0\x9f\x98\x80 \x01\r\n";
    const Json frame{{"type", "output"}, {"stream", "stderr"}, {"data", data}};
    EXPECT_EQ(parse_json(to_compact_json(frame)), frame);
}

TEST(JsonLayout, NestingBeyondTheBoundIsRefusedNotRecursed) {
    // Wrapped by moves: a copy of a deep value would recurse itself.
    auto wrap = [](Json inner) {
        // Starts from an empty array and pushes, so that the inner value is certainly moved in as
        // one element. A braced list could copy it.
        Json outer = Json::array();
        outer.push_back(std::move(inner));
        return outer;
    };
    Json deep = Json::array();
    for (int i = 0; i < 100000; ++i) deep = wrap(std::move(deep));
    // Both writers must throw before going down: recursing through some 100000 levels could
    // exhaust the stack.
    EXPECT_THROW(to_pretty_json(deep), InvalidArgument);
    EXPECT_THROW(to_line_json(deep), InvalidArgument);
    Json fine = Json::array();
    // Counts from 1 because the empty array is already one level, so the result has exactly
    // MAX_JSON_DEPTH levels. That much must be written and read back, which ties the writer's
    // bound to the parser's.
    for (int i = 1; i < MAX_JSON_DEPTH; ++i) fine = wrap(std::move(fine));
    EXPECT_EQ(parse_json(to_compact_json(fine)), fine);
}
