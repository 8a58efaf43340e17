#pragma once

// Declared schemas that check a JSON map field by field, with no silent conversion.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::record {

using Json = nlohmann::ordered_json;

// What a field accepts. No near type is converted: a text field takes only a
// JSON string, an integer field only a JSON integer (never a boolean or a
// float), a number field an integer or a float, a boolean field only true or
// false, a text list only an array of strings, an object field a JSON object
// whose members are not examined.
enum class FieldType { text, integer, number, boolean, text_list, object };

// One declared field. Built fluently:
//   Field::integer("port").default_to(22).at_least(1).at_most(65535)
struct Field {
    std::string name;
    FieldType type = FieldType::text;
    bool nullable = false;
    std::optional<Json> default_value;  // none: the field is required
    std::optional<double> ge;           // inclusive bounds of a number
    std::optional<double> le;
    std::optional<std::size_t> min_length;  // inclusive, in code points
    std::optional<std::size_t> max_length;
    std::string pattern;  // PCRE2, searched in the text; "$" only matches at the very end
    bool hidden = false;  // left out of the printable form

    static Field text(std::string name) { return Field{std::move(name), FieldType::text}; }
    static Field integer(std::string name) { return Field{std::move(name), FieldType::integer}; }
    static Field number(std::string name) { return Field{std::move(name), FieldType::number}; }
    static Field boolean(std::string name) { return Field{std::move(name), FieldType::boolean}; }
    static Field text_list(std::string name) { return Field{std::move(name), FieldType::text_list}; }
    static Field object(std::string name) { return Field{std::move(name), FieldType::object}; }

    Field& default_to(Json value) {
        default_value = std::move(value);
        return *this;
    }
    Field& or_null() {
        nullable = true;
        return *this;
    }
    Field& at_least(double bound) {
        ge = bound;
        return *this;
    }
    Field& at_most(double bound) {
        le = bound;
        return *this;
    }
    Field& length(std::optional<std::size_t> min, std::optional<std::size_t> max = std::nullopt) {
        min_length = min;
        max_length = max;
        return *this;
    }
    Field& matching(std::string regex) {
        pattern = std::move(regex);
        return *this;
    }
    Field& hide() {
        hidden = true;
        return *this;
    }
};

class Record;

// A named, ordered set of declared fields. Undeclared keys are refused.
// Schemas are cheap handles to shared, immutable data; a Record keeps its
// schema alive. Validation is safe from several threads at once.
class Schema {
public:
    // Throws InvalidArgument for a duplicate field name or a pattern that does
    // not compile.
    Schema(std::string name, std::vector<Field> fields);

    // A schema with this one's fields followed by more. A field declared again
    // keeps its place and takes the new declaration.
    Schema extend(std::string name, std::vector<Field> more) const;

    const std::string& name() const;
    const std::vector<Field>& fields() const;

    // Every declared field the input lacks takes its default (a fresh copy).
    // Throws ValidationError with one message per failing field, in field
    // order, then one per undeclared key in the input's order (the key in
    // quoted form, cut after 64 bytes; after ten keys one message counts the
    // rest); no message holds the offending value. NaN passes no bound.
    // Throws InvalidArgument when input is not an object.
    Record validate(const Json& input) const;

    struct Data;

private:
    explicit Schema(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    std::shared_ptr<const Data> data_;
};

// A validated record: every declared field holds a value of its type.
class Record {
public:
    const std::string& schema_name() const;

    // The value of a declared field; InvalidArgument for any other name.
    const Json& operator[](std::string_view field) const;

    std::string text(std::string_view field) const;
    std::optional<std::string> optional_text(std::string_view field) const;
    std::int64_t integer(std::string_view field) const;
    double number(std::string_view field) const;
    std::optional<double> optional_number(std::string_view field) const;
    bool boolean(std::string_view field) const;
    std::vector<std::string> text_list(std::string_view field) const;

    // Name(field=value, ...) with texts quoted, null as None; hidden fields
    // are left out.
    std::string repr() const;

private:
    friend class Schema;
    Record(std::shared_ptr<const Schema::Data> schema, Json values)
        : schema_(std::move(schema)), values_(std::move(values)) {}
    std::shared_ptr<const Schema::Data> schema_;
    Json values_;
};

}  // namespace quorvane::record
