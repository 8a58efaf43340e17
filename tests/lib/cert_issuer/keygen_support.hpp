#pragma once

// Helpers for tests that read what the real ssh-keygen made.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane/base/process.hpp"
#include "test_files.hpp"

namespace quorvane::testing {

// The fields of `ssh-keygen -L -f cert`: "Key ID", "Serial", "Valid",
// "Signing CA", and "Principals" as one line per principal joined by "\n".
inline std::map<std::string, std::string> certificate_fields(const std::string& cert) {
    ProcessResult r = run_process({"ssh-keygen", "-L", "-f", cert});
    std::map<std::string, std::string> fields;
    if (r.exit_code != 0) return fields;
    std::istringstream in(r.out);
    std::string line, open_list;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        const std::string text = line.substr(first);
        if (first >= 16 && !open_list.empty()) {  // a member of the list above
            std::string& value = fields[open_list];
            value += (value.empty() ? "" : "\n") + text;
            continue;
        }
        const auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string key = text.substr(0, colon);
        std::string value = colon + 1 < text.size() ? text.substr(colon + 1) : "";
        value.erase(0, value.find_first_not_of(' '));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        fields[key] = value;
        open_list = value.empty() ? key : "";
    }
    return fields;
}

// The SHA256 fingerprint of a public key file as ssh-keygen -l prints it.
inline std::string key_fingerprint(const std::string& pub) {
    ProcessResult r = run_process({"ssh-keygen", "-lf", pub, "-E", "sha256"});
    std::istringstream in(r.out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
}

}  // namespace quorvane::testing

#include <ctime>

namespace quorvane::testing {

// Seconds between "from" and "to" of a "Valid: from A to B" field.
inline long long validity_span(const std::string& valid) {
    auto parse = [](const std::string& text) -> long long {
        std::tm tm{};
        if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return -1;
        return static_cast<long long>(::timegm(&tm));
    };
    const auto from = valid.find("from "), to = valid.find(" to ");
    if (from == std::string::npos || to == std::string::npos) return -1;
    return parse(valid.substr(to + 4)) - parse(valid.substr(from + 5, to - from - 5));
}

}  // namespace quorvane::testing
