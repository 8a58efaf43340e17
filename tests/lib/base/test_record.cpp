/*
 * Checks how a Schema, built from Field rules, validates JSON objects. A good input gives a record
 * with defaults filled in; a bad one raises a single ValidationError that carries the messages for
 * all its failing fields. Most tests share one sample schema and a helper that turns the exception
 * into a plain list, so they can compare whole message lists. Mistakes in building a schema, or
 * passing something other than an object, are reported as InvalidArgument instead.
 */
#include <gtest/gtest.h>

#include <limits>

#include <gmock/gmock.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/record.hpp"

using namespace quorvane;
using record::Field;
using record::Schema;
using ::testing::ElementsAre;

namespace {

// An empty list means the input was accepted. Exceptions other than ValidationError pass through
// and fail the calling test.
std::vector<std::string> failures(const Schema& schema, const Json& input) {
    try {
        schema.validate(input);
    } catch (const ValidationError& e) {
        return e.messages();
    }
    return {};
}

// Built on the first call and shared by the tests, so a changed bound or field order changes
// expected messages elsewhere. "name" has no default and is therefore the one required field;
// inputs that aim at another field must supply it.
const Schema& sample() {
    static const Schema s("Sample", {
                                        Field::text("name"),
                                        Field::integer("count").default_to(1).at_least(0).at_most(10),
                                        Field::number("ratio").or_null().default_to(nullptr).at_least(0.5),
                                        Field::text("word").default_to("x").length(2, 3),
                                        Field::text("mode").default_to("a").matching("^(a|b)$"),
                                        Field::text("secret").default_to("").hide(),
                                    });
    return s;
}

}  // namespace

TEST(Record, DefaultsFillMissingFieldsAndReprHidesHiddenOnes) {
    auto r = sample().validate(Json{{"name", "n"}, {"secret", "s3cret"}, {"word", "ab"}});
    EXPECT_EQ(r.integer("count"), 1);
    // The default is null, which reads back as an empty optional and not as zero.
    EXPECT_FALSE(r.optional_number("ratio"));
    EXPECT_EQ(r.text("secret"), "s3cret");
    EXPECT_EQ(r.repr(), "Sample(name='n', count=1, ratio=None, word='ab', mode='a')");
    // Asking for an undeclared field is a caller's mistake, so it throws instead of giving null.
    EXPECT_THROW(r["nope"], InvalidArgument);
}

TEST(Record, EveryFailingFieldHasOneMessageInFieldOrderThenExtraKeys) {
    // "name" is left out, 11 is above 10, 0.25 is below 0.5 and "abcd" is longer than 3. The input
    // lists its keys in another order, yet the messages follow the schema. The undeclared keys
    // come last in input order, "zz" before "aa", so they are not sorted.
    const Json input = Json::parse(R"({"zz": 1, "count": 11, "ratio": 0.25, "word": "abcd",
                                       "mode": "c", "aa": 2, "secret": 5})");
    EXPECT_THAT(failures(sample(), input),
                ElementsAre("name: Field required", "count: Input should be less than or equal to 10",
                            "ratio: Input should be greater than or equal to 0.5",
                            "word: String should have at most 3 characters",
                            "mode: String should match pattern '^(a|b)$'",
                            "secret: Input should be a valid string", "'zz': Extra inputs are not permitted",
                            "'aa': Extra inputs are not permitted"));
}

TEST(Record, UndeclaredKeysAreQuotedShortenedAndCounted) {
    Json input{{"name", "n"}, {"a\nb: Field required\nx", 1}, {std::string(100, 'k') + "\xc3\xa9", 2}};
    for (int i = 0; i < 1000; ++i) input["k" + std::to_string(i)] = i;
    const auto messages = failures(sample(), input);
    // There are 2 + 1000 undeclared keys. The first ten get a message of their own and one more
    // line counts the rest: 1002 - 10 = 992.
    ASSERT_EQ(messages.size(), 11u);
    // One line each, whatever the key holds.
    EXPECT_EQ(messages[0], "'a\\nb: Field required\\nx': Extra inputs are not permitted");
    // The key is 102 bytes long; 64 characters are shown and the dots stand outside the quotes, so
    // they cannot be taken for part of the key.
    EXPECT_EQ(messages[1], "'" + std::string(64, 'k') + "'...: Extra inputs are not permitted");
    // Two long or odd keys come first, so index 9 holds the eighth numbered key, k7.
    EXPECT_EQ(messages[9], "'k7': Extra inputs are not permitted");
    EXPECT_EQ(messages[10], "(992 more keys): Extra inputs are not permitted");
}

TEST(Record, NaNPassesNoBound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every ordered comparison with NaN is false. A check that refuses when value < bound would
    // let it in; the value has to be shown to meet the bound.
    EXPECT_EQ(failures(sample(), Json{{"name", "n"}, {"ratio", nan}}),
              std::vector<std::string>{"ratio: Input should be greater than or equal to 0.5"});
    // "ratio" has no upper bound, so that side needs a schema of its own.
    const Schema upper("Upper", {Field::number("x").at_most(1)});
    EXPECT_EQ(failures(upper, Json{{"x", nan}}), std::vector<std::string>{"x: Input should be less than or equal to 1"});
}

TEST(Record, TypesAreNotConverted) {
    struct Case {
        const char* field;
        Json value;
        // The rows hold the full message, not a fragment, so a second message for the same field
        // would also fail.
        const char* message;  // empty: accepted
    };
    // 3.0 is refused although it is whole, and true is not taken as 1. 2^63 is one more than the
    // largest signed 64-bit integer. In the other direction a number field takes the integer 1,
    // and null passes for "ratio" because that field allows it.
    const Case cases[] = {
        {"count", "3", "count: Input should be a valid integer"},
        {"count", 3.0, "count: Input should be a valid integer"},
        {"count", true, "count: Input should be a valid integer"},
        {"count", nullptr, "count: Input should be a valid integer"},
        {"count", Json(std::uint64_t(1) << 63), "count: Input should be a valid integer"},
        {"ratio", 1, ""},
        {"ratio", 1.5, ""},
        {"ratio", nullptr, ""},
        {"ratio", false, "ratio: Input should be a valid number"},
        {"ratio", "1", "ratio: Input should be a valid number"},
        {"name", 5, "name: Input should be a valid string"},
        {"name", Json::array({"a"}), "name: Input should be a valid string"},
        {"name", nullptr, "name: Input should be a valid string"},
    };
    for (const auto& c : cases) {
        // A valid "name" keeps the required field from adding a message; the rows that test "name"
        // itself overwrite it.
        Json input{{"name", "n"}};
        input[c.field] = c.value;
        const auto got = failures(sample(), input);
        if (*c.message)
            EXPECT_THAT(got, ElementsAre(c.message)) << c.field << "=" << c.value.dump();
        else
            EXPECT_TRUE(got.empty()) << c.field << "=" << c.value.dump();
    }
}

TEST(Record, LengthsCountCodePointsAndPatternsEndAtTheEnd) {
    // Two characters in five bytes.
    EXPECT_TRUE(failures(sample(), Json{{"name", "n"}, {"word", "\xc3\xa9\xe2\x82\xac"}}).empty());
    // The euro sign is three bytes but one character. Counting bytes would accept it, since 3 lies
    // within 2 to 3, and would refuse the five-byte word above.
    EXPECT_THAT(failures(sample(), Json{{"name", "n"}, {"word", "\xe2\x82\xac"}}),
                ElementsAre("word: String should have at least 2 characters"));
    // A trailing line break does not slip past "$".
    EXPECT_THAT(failures(sample(), Json{{"name", "n"}, {"mode", "a\n"}}),
                ElementsAre("mode: String should match pattern '^(a|b)$'"));
}

TEST(Record, MessagesNeverCarryTheValue) {
    // The values fail in different ways: wrong type, above the bound of "count", too long for
    // "word", or not matching the pattern of "mode". A string is valid for "secret", so that pair
    // yields no messages to look through.
    for (const Json& bad : {Json("hunter2-secret"), Json(424242), Json::array({"hunter2-secret"})}) {
        for (const char* field : {"count", "word", "mode", "secret"}) {
            Json input{{"name", "n"}};
            input[field] = bad;
            for (const auto& m : failures(sample(), input)) {
                EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
                EXPECT_EQ(m.find("424242"), std::string::npos) << m;
            }
        }
    }
}

TEST(Record, ExtendKeepsThePlaceOfARedeclaredFieldAndListsAreFresh) {
    Schema base("Base", {Field::text("kind"), Field::text("a").default_to("")});
    // "kind" is declared again with a default but stays first, ahead of the inherited "a"; the new
    // "items" goes to the end.
    Schema child = base.extend("Child", {Field::text("kind").default_to("child"),
                                         Field::text_list("items").default_to(Json::array())});
    auto r1 = child.validate(Json::object());
    auto r2 = child.validate(Json{{"items", {"x", "y"}}});
    // Read after r2 was filled, so the default list must not be shared between records.
    EXPECT_EQ(r1.repr(), "Child(kind='child', a='', items=[])");
    EXPECT_EQ(r2.text_list("items"), (std::vector<std::string>{"x", "y"}));
    // One wrong element fails the whole list, with a message for the field and none for the
    // element.
    EXPECT_THAT(failures(child, Json{{"items", {"x", 1}}}), ElementsAre("items: Input should be a valid list"));
    // Extending leaves the base as it was: its "kind" is still required.
    EXPECT_THAT(failures(base, Json::object()), ElementsAre("kind: Field required"));
    EXPECT_THROW(child.validate(Json::array()), InvalidArgument);
    // A broken pattern shows when the schema is built, before any input is seen.
    EXPECT_THROW(Schema("Bad", {Field::text("p").matching("(")}), InvalidArgument);
    EXPECT_THROW(Schema("Twice", {Field::text("p"), Field::text("p")}), InvalidArgument);
}

TEST(Record, AnObjectFieldTakesAnyObjectAndNothingElse) {
    Schema s("Holder", {Field::object("map").default_to(Json::object())});
    // What the object holds is not checked: a list with a null and an empty object both pass. The
    // size 2 counts the keys "a" and "b".
    EXPECT_EQ(s.validate(Json{{"map", {{"a", {1, nullptr}}, {"b", Json::object()}}}})["map"].size(), 2u);
    EXPECT_TRUE(s.validate(Json::object())["map"].empty());
    // Null does not fall back to the default, which is for a missing key, and the text "{}" is not
    // parsed.
    for (const Json& bad : {Json::array(), Json(nullptr), Json("{}"), Json(1)})
        EXPECT_THAT(failures(s, Json{{"map", bad}}), ElementsAre("map: Input should be a valid dictionary"))
            << bad.dump();
}
