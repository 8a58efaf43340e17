// Schema validation: each field checked against its declaration, every failure given its own message.

#include "quorvane/base/record.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/regex.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::record {

namespace {

// Checks a JSON map against a list of declared fields and hands out the result as a typed record.
// A Schema compiles its patterns once, when it is built, and keeps them with the fields in shared
// data. validate() runs over the declared fields, then over the undeclared keys, and gathers every
// failure before it throws. A Record comes out only when there was none; it shares the schema's
// data, and its accessors rely on each declared field having a value.
std::shared_ptr<const Regex> compile(const std::string& field, const std::string& pattern) {
    try {
        // With this option $ matches only at the very end, so "abc" followed by a newline doesn't
        // pass ^abc$.
        return Regex::compile(pattern, RegexOptions{.dollar_endonly = true});
    } catch (const InvalidArgument& e) {
        throw InvalidArgument("pattern of field " + field + " does not compile: " + e.message());
    }
}

bool searches(const Regex& regex, const std::string& value) {
    try {
        // A search, not a full match: a pattern without anchors passes when it is found anywhere
        // in the value.
        return regex.search(value);
    } catch (const RuntimeFailure&) {
        return false;  // a value the matcher cannot finish with counts as not matching
    }
}

// These two limits bound how much of an error message the sender of the input can fill.
constexpr std::size_t MAX_EXTRA_KEYS_NAMED = 10;
constexpr std::size_t MAX_KEY_BYTES_SHOWN = 64;

// A key in quoted form, cut at a character boundary when long.
std::string shown_key(const std::string& key) {
    if (key.size() <= MAX_KEY_BYTES_SHOWN) return quoted_form(key);
    // The dots stand outside the quotes, so a shortened key can't be taken for one that ends in
    // dots.
    return quoted_form(std::string_view(key).substr(0, utf8_cut(key, MAX_KEY_BYTES_SHOWN))) + "...";
}

std::string bound_text(double bound) {
    // Whole bounds print without a fraction: 5.0 becomes "5", while 0.5 goes to format_float. The
    // limit on the size keeps the cast to long long in range, and infinity fails it as well.
    if (std::floor(bound) == bound && std::fabs(bound) < 1e15)
        return std::to_string(static_cast<long long>(bound));
    return format_float(bound);
}

const char* type_word(FieldType type) {
    switch (type) {
        case FieldType::text: return "string";
        case FieldType::integer: return "integer";
        case FieldType::number: return "number";
        case FieldType::boolean: return "boolean";
        case FieldType::text_list: return "list";
        case FieldType::object: return "dictionary";
    }
    return "value";
}

// Null has none of these types, so a null in a field that isn't nullable fails here.
bool has_type(const Json& v, FieldType type) {
    switch (type) {
        case FieldType::text: return v.is_string();
        case FieldType::integer:
            // Unsigned values above the signed 64-bit maximum are refused because
            // Record::integer() reads an int64. 9223372036854775807 passes, 9223372036854775808
            // doesn't.
            return v.is_number_integer() &&
                   !(v.is_number_unsigned() &&
                     v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
        // Accepts integers as well; Record::number() converts them to double.
        case FieldType::number: return v.is_number();
        case FieldType::boolean: return v.is_boolean();
        case FieldType::text_list:
            if (!v.is_array()) return false;
            // An empty list passes, and one item that isn't a string fails the whole list.
            for (const auto& item : v)
                if (!item.is_string()) return false;
            return true;
        case FieldType::object: return v.is_object();
    }
    return false;
}

}  // namespace

// Held through a shared pointer by the schema and its records, so a record stays usable after its
// schema is gone.
struct Schema::Data {
    std::string name;
    std::vector<Field> fields;
    // Goes by the same index as fields, so the two must grow together.
    std::vector<std::shared_ptr<const Regex>> patterns;  // one per field; null where none is declared

    // The failure text of one present value, or empty when it passes.
    std::string check(std::size_t index, const Json& value) const {
        const Field& f = fields[index];
        // Comes before the type check, which would refuse the null. Bounds, lengths and pattern
        // are skipped with it.
        if (value.is_null() && f.nullable) return {};
        // The checks below rely on the type being right, and the first failure is the one reported
        // for a field.
        if (!has_type(value, f.type)) return std::string("Input should be a valid ") + type_word(f.type);
        if (value.is_number()) {
            const double v = value.get<double>();
            // Written so that NaN passes no bound.
            if (f.ge && !(v >= *f.ge)) return "Input should be greater than or equal to " + bound_text(*f.ge);
            if (f.le && !(v <= *f.le)) return "Input should be less than or equal to " + bound_text(*f.le);
        }
        if (value.is_string()) {
            const auto& s = value.get_ref<const std::string&>();
            // Lengths count characters, not bytes: "é" is two bytes in UTF-8 but counts as one.
            const std::size_t n = utf8_length(s);
            if (f.min_length && n < *f.min_length)
                return "String should have at least " + std::to_string(*f.min_length) + " characters";
            if (f.max_length && n > *f.max_length)
                return "String should have at most " + std::to_string(*f.max_length) + " characters";
            if (patterns[index] && !searches(*patterns[index], s))
                return "String should match pattern '" + f.pattern + "'";
        }
        return {};
    }

    std::size_t index_of(std::string_view name) const {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == name) return i;
        // The size of the list means not found; callers compare against it.
        return fields.size();
    }
};

Schema::Schema(std::string name, std::vector<Field> fields) {
    auto data = std::make_shared<Data>();
    data->name = std::move(name);
    std::set<std::string, std::less<>> seen;
    for (auto& f : fields) {
        // Lookups go by name and stop at the first hit, so a second field of the same name could
        // never be reached.
        if (!seen.insert(f.name).second) throw InvalidArgument("field " + f.name + " is declared twice");
        // Has to come before the move below, which empties the field's name and pattern.
        data->patterns.push_back(f.pattern.empty() ? nullptr : compile(f.name, f.pattern));
        data->fields.push_back(std::move(f));
    }
    data_ = std::move(data);
}

// Fields that exist already are replaced in place, new ones follow at the end. Extending a, b with
// b, c gives a, the new b, c. The base schema is left as it was.
Schema Schema::extend(std::string name, std::vector<Field> more) const {
    std::vector<Field> fields = data_->fields;
    std::vector<Field> added;
    for (auto& f : more) {
        // Looks in the base schema's own list, which doesn't change as fields are moved about. New
        // fields wait in a separate list, so the size of the copy still means not found.
        const std::size_t at = data_->index_of(f.name);
        if (at < fields.size())
            fields[at] = std::move(f);
        else
            added.push_back(std::move(f));
    }
    for (auto& f : added) fields.push_back(std::move(f));
    // The constructor compiles the patterns again and throws if a new name was given twice.
    return Schema(std::move(name), std::move(fields));
}

const std::string& Schema::name() const { return data_->name; }
const std::vector<Field>& Schema::fields() const { return data_->fields; }

// Throws InvalidArgument when the input isn't a map at all, and ValidationError with all the
// messages when fields fail.
Record Schema::validate(const Json& input) const {
    if (!input.is_object()) throw InvalidArgument(data_->name + " takes a map");
    std::vector<std::string> messages;
    Json values = Json::object();
    for (std::size_t i = 0; i < data_->fields.size(); ++i) {
        const Field& f = data_->fields[i];
        auto it = input.find(f.name);
        if (it == input.end()) {
            // A default goes in as declared, without passing through check(). A field without one
            // is required, even if it is nullable.
            if (f.default_value)
                values[f.name] = *f.default_value;
            else
                messages.push_back(f.name + ": Field required");
            continue;
        }
        std::string failure = data_->check(i, *it);
        if (failure.empty())
            values[f.name] = *it;
        else
            messages.push_back(f.name + ": " + failure);
    }
    // Undeclared keys come from outside: quoted (no line breaks or escapes
    // reach a log line), shortened, and only the first few named.
    std::size_t extra = 0;
    for (const auto& [key, value] : input.items()) {
        (void)value;
        if (data_->index_of(key) != data_->fields.size()) continue;
        // Counting goes on past the limit so the summary can give the rest. With 13 unknown keys,
        // 10 are named and the last message says 3 more.
        if (++extra <= MAX_EXTRA_KEYS_NAMED) messages.push_back(shown_key(key) + ": Extra inputs are not permitted");
    }
    if (extra > MAX_EXTRA_KEYS_NAMED)
        messages.push_back("(" + std::to_string(extra - MAX_EXTRA_KEYS_NAMED) +
                           " more keys): Extra inputs are not permitted");
    if (!messages.empty()) throw ValidationError(std::move(messages));
    // By now every declared field has a value, given or default, which repr() depends on.
    return Record(data_, std::move(values));
}

const std::string& Record::schema_name() const { return schema_->name; }

const Json& Record::operator[](std::string_view field) const {
    auto it = values_.find(field);
    // A name the schema doesn't declare is the caller's mistake, so it throws instead of giving a
    // null.
    if (it == values_.end()) throw InvalidArgument(schema_->name + " has no field " + std::string(field));
    return *it;
}

std::string Record::text(std::string_view field) const { return (*this)[field].get<std::string>(); }

// For nullable fields: null becomes nullopt, where text() would fail on the conversion.
std::optional<std::string> Record::optional_text(std::string_view field) const {
    const Json& v = (*this)[field];
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

std::int64_t Record::integer(std::string_view field) const { return (*this)[field].get<std::int64_t>(); }

double Record::number(std::string_view field) const { return (*this)[field].get<double>(); }

std::optional<double> Record::optional_number(std::string_view field) const {
    const Json& v = (*this)[field];
    if (v.is_null()) return std::nullopt;
    return v.get<double>();
}

bool Record::boolean(std::string_view field) const { return (*this)[field].get<bool>(); }

std::vector<std::string> Record::text_list(std::string_view field) const {
    return (*this)[field].get<std::vector<std::string>>();
}

// Fields come in the order of declaration, as in Name(a=..., b=...), whatever order the input had.
std::string Record::repr() const {
    std::string out = schema_->name + "(";
    bool first = true;
    for (const Field& f : schema_->fields) {
        // Hidden fields leave out both name and value. The test stands before the separator, so
        // skipping one leaves no stray comma.
        if (f.hidden) continue;
        if (!first) out += ", ";
        first = false;
        out += f.name + "=" + repr_form(values_.at(f.name));
    }
    return out + ")";
}

}  // namespace quorvane::record
