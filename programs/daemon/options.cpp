// Parsing the daemon's three options; "--name value" and "--name=value".
#include "options.hpp"

#include "quorvane/base/text.hpp"

namespace quorvane::daemon {

namespace {

// Leading blanks and a plus sign pass, since std::stoi takes them and counts them in used; "80x"
// stops at used 2 of 3 and is refused.
int port_value(const std::string& raw) {
    std::size_t used = 0;
    int port = 0;
    try {
        port = std::stoi(raw, &used);
    } catch (const std::exception&) {
        // Text without a number and a number too big for int both end in the usage error below.
        used = 0;
    }
    if (used == 0 || used != raw.size() || port < 1 || port > 65535)
        throw UsageError("argument --port: must be an integer 1..65535 (got " + raw + ")");
    return port;
}

LogLevel level_value(const std::string& raw) {
    auto level = parse_log_level(raw);
    if (!level) throw UsageError("argument --log-level: invalid choice: " + raw + " (choose from DEBUG, INFO, WARNING, ERROR)");
    return *level;
}

}  // namespace

// A repeated option keeps its last value. Help does not end the loop, so a bad word after it still
// throws.
DaemonOptions parse_options(const std::vector<std::string>& args, bool& help) {
    DaemonOptions options;
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "-h" || word == "--help") {
            help = true;
            continue;
        }
        std::string name = word, value;
        bool has_value = false;
        // Splits at the first equals sign: "--socket-path=/a=b" gives "/a=b". "--port=" counts as
        // having an empty value and does not take the next word.
        if (const auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            has_value = true;
        }
        if (name != "--port" && name != "--log-level" && name != "--socket-path")
            throw UsageError("unrecognized argument: " + word);
        if (!has_value) {
            if (i + 1 >= args.size()) throw UsageError("argument " + name + ": expected one argument");
            // Takes the next word even if it looks like an option.
            value = args[++i];
        }
        if (name == "--port") {
            options.port = port_value(value);
            // Set even when the value equals the default, so listen() refuses the start if the
            // port cannot be bound.
            options.port_named = true;
        }
        else if (name == "--log-level")
            options.log_level = level_value(value);
        else
            options.socket_path = value;
    }
    return options;
}

}  // namespace quorvane::daemon
