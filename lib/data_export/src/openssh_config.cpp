// The OpenSSH client configuration written into the export: one Host block per
// profile, for basic access with the other tool.

#include <string>
#include <string_view>

#include "quorvane/data_export/data_export.hpp"

namespace quorvane::data_export {

namespace {

// Characters that make a Host word a pattern or split it.
constexpr std::string_view HOST_PATTERN_CHARS = "*?!,\"";

bool has_control_or_quote(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f || c == '"') return true;
    return false;
}

bool has_blank(std::string_view text) {
    for (char c : text)
        if (c == ' ' || c == '\t') return true;
    return false;
}

// A value as ssh_config reads it back: quoted when it holds blanks.
std::string config_value(const std::string& value) { return has_blank(value) ? "\"" + value + "\"" : value; }

// Why a profile cannot become a Host block, or empty when it can.
std::string unwritable_reason(const inventory::ServerProfile& p) {
    if (p.name.empty() || has_blank(p.name) || has_control_or_quote(p.name) ||
        p.name.find_first_of(HOST_PATTERN_CHARS) != std::string::npos)
        return "its name cannot be an OpenSSH Host name";
    for (const std::string* value : {&p.host, &p.username, &p.identity_file, &p.cert_key_path})
        if (has_control_or_quote(*value)) return "a value holds a control character or a double quote";
    if (p.host.empty() || has_blank(p.host)) return "its host cannot be an OpenSSH HostName";
    return {};
}

}  // namespace

std::string openssh_config_text(const inventory::ServerMap& profiles, std::vector<std::string>& warnings) {
    std::string out;
    for (const auto& [name, p] : profiles) {
        if (const std::string why = unwritable_reason(p); !why.empty()) {
            warnings.push_back("Profile '" + name + "' left out of openssh/config: " + why + ".");
            continue;
        }
        if (!out.empty()) out += "\n";
        out += "Host " + p.name + "\n";
        out += "    HostName " + p.host + "\n";
        out += "    Port " + std::to_string(p.port) + "\n";
        if (!p.username.empty()) out += "    User " + config_value(p.username) + "\n";
        if (p.auth_mode == "certificate" && !p.cert_key_path.empty()) {
            out += "    IdentityFile " + config_value(p.cert_key_path) + "\n";
            out += "    CertificateFile " + config_value(p.cert_key_path + "-cert.pub") + "\n";
        } else if (!p.identity_file.empty()) {
            out += "    IdentityFile " + config_value(p.identity_file) + "\n";
        }
        if (p.agent_forwarding) out += "    ForwardAgent yes\n";
    }
    return out;
}

}  // namespace quorvane::data_export
