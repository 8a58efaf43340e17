// Reading the output of remote operations.

#include "quorvane/base/exec_fn.hpp"

#include "quorvane/base/errors.hpp"

namespace quorvane {

namespace {

// Collects a stream of JSON events into an outcome of standard output, standard error and exit
// code, and turns outcomes into results for a caller. OutputCollector takes the events one at a
// time until an end event closes it; collect_outcome drives it over a whole generator. run_remote
// gets its outcome from the function passed in and drops sudo prompts from its head. The operation
// helpers pass one JSON object along: start_fields makes it, then refused, failed or succeeded
// completes it.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Bytes that text takes inside a one-line, ASCII-escaped JSON string: a
// control character is six ("\u0001"), a character past ASCII six or twelve.
std::size_t escaped_size(std::string_view text) {
    std::size_t size = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t')
            size += 2;
        else if (byte < 0x20)
            size += 6;
        else if (byte < 0x80)
            size += 1;
        else if (byte >= 0xF0)
            size += 12;
        else if (byte >= 0xC0)
            size += 6;
        // continuation bytes are counted with their lead byte
    }
    return size;
}

// The member as a text; anything else (missing, null, a number) is none.
std::string_view text_member(const Json& event, const char* key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                : std::string_view();
}

}  // namespace

// A missing or null code gives the caller's absent value; one that is there but is no integer,
// such as "0" or 1.5, gives UNKNOWN_EXIT_CODE.
int exec_exit_code(const Json& event, int absent) {
    const auto code = event.find("exit_code");
    if (code == event.end() || code->is_null()) return absent;
    return code->is_number_integer() ? static_cast<int>(code->get<long long>()) : UNKNOWN_EXIT_CODE;
}

OutputCollector::Took OutputCollector::add(const Json& event) {
    if (ended_ || !event.is_object()) return Took::other;
    const std::string_view type = text_member(event, "type");
    if (type == "output") {
        const std::string_view data = text_member(event, "data");
        // The limit is held against the escaped size of both streams' output events together, and
        // text that passes it is not appended. A line break counts two, so "a\n" adds 3.
        size_ += escaped_size(data);
        if (size_ > options_.limit) return Took::too_large;
        (text_member(event, "stream") == "stderr" ? outcome_.err : outcome_.out) += data;
        return Took::output;
    }
    if (type != "done" && type != "result") return Took::other;
    outcome_.exit_code = exec_exit_code(event, options_.missing_exit_code);
    outcome_.out += text_member(event, "stdout");
    outcome_.err += text_member(event, "stderr");
    // From here on each further event answers other and changes nothing, so a second end event
    // cannot replace the exit code.
    ended_ = true;
    return Took::end;
}

ExecOutcome collect_outcome(Generator<Json> events) {
    OutputCollector collected;
    while (auto event = events.next()) collected.add(*event);
    return std::move(collected.outcome());
}

std::vector<Json> json_records(std::string_view output) {
    std::vector<Json> records;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        const std::string_view line = trim(output.substr(0, end));
        // Without a last line break the rest is the final line, and taking all of it ends the
        // loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.empty() || (line.front() != '{' && line.front() != '[')) continue;
        Json value;
        try {
            value = parse_json(line);
        } catch (const ParseError&) {
            // Text that only starts like JSON, such as "[info] ready", is passed over and does not
            // fail the whole output.
            continue;
        }
        if (value.is_object()) {
            records.push_back(std::move(value));
        } else if (value.is_array()) {
            // Only direct members that are objects count: [{"a":1}, 2, [{}]] gives one record.
            for (auto& item : value)
                if (item.is_object()) records.push_back(std::move(item));
        }
    }
    return records;
}

ExecOutcome without_sudo_echo(ExecOutcome outcome) {
    std::string_view out = outcome.out;
    while (!out.empty()) {
        const std::size_t end = out.find('\n');
        const std::string_view line = trim(out.substr(0, end));
        const bool prompt = (line.starts_with("[sudo] ") && line.ends_with(":")) || line == "Password:";
        if (!prompt) break;
        out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    }
    // What is left is a tail of the text, so the difference in size is the length of the prompts:
    // "Password:\nok\n" has 13 bytes, 3 are left and the first 10 go. The view must not be used
    // after this, as erasing changes the text under it.
    outcome.out.erase(0, outcome.out.size() - out.size());
    return outcome;
}

ExecOutcome run_remote(const ExecFn& exec, bool sudo, const std::string& command, const std::string& server,
                       const std::string& cid) {
    ExecOutcome outcome = exec(command, server, cid);
    return sudo ? without_sudo_echo(std::move(outcome)) : outcome;
}

std::string failure_text(const ExecOutcome& outcome) {
    if (auto err = trim(outcome.err); !err.empty()) return std::string(err);
    if (auto out = trim(outcome.out); !out.empty()) return std::string(out);
    return "exit code " + std::to_string(outcome.exit_code);
}

namespace operation {

Json start_fields(std::string_view action, const std::string& server) {
    // Success starts out false, so refused and failed leave it alone and only succeeded sets it.
    return Json{{"success", false}, {"action", std::string(action)}, {"server", server}};
}

OperationResult refused(Json fields, std::string error) {
    fields["error"] = std::move(error);
    return {false, std::move(fields)};
}

OperationResult failed(Json fields, const ExecOutcome& outcome) {
    fields["exit_code"] = outcome.exit_code;
    fields["error"] = failure_text(outcome);
    return {false, std::move(fields)};
}

OperationResult succeeded(Json fields) {
    fields["success"] = true;
    return {true, std::move(fields)};
}

Json records_of(const ExecOutcome& outcome) {
    Json list = Json::array();
    for (auto& record : json_records(outcome.out)) list.push_back(std::move(record));
    return list;
}

std::string combined_output(const ExecOutcome& outcome) {
    std::string out(trim(outcome.out));
    const std::string_view err = trim(outcome.err);
    // The line break goes in only when both streams have text.
    if (!err.empty()) out += (out.empty() ? "" : "\n") + std::string(err);
    return out;
}

}  // namespace operation

}  // namespace quorvane
