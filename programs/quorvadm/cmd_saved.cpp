// save-config and set-sudo-password: the saved connection settings, kept in
// the configuration without the daemon.

#include <limits>

#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/config/config.hpp"
#include "saved_connection.hpp"

namespace quorvane::quorvadm {

// An absent port becomes 22. The range is that of int, not of TCP ports, so 70000 is accepted,
// while 2147483648 throws rather than being changed by the cast.
int connection_port(const ParsedArgs& args) {
    const std::int64_t port = args.integer("port").value_or(22);
    // Any integer is saved as given, as far as the configuration can hold it.
    if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
        throw InvalidArgument("port " + std::to_string(port) + " is out of range");
    return static_cast<int>(port);
}

// Host, port, user and host key are replaced even when absent, while an empty sudo password or
// identity file keeps the saved one. connection_port can throw after the host has been changed, so
// callers save only once this returns.
void write_saved_connection(const ParsedArgs& args, config::ConnectionSettings& connection, bool with_passwords) {
    connection.host = args.text("host").value_or("");
    connection.port = connection_port(args);
    connection.username = args.text("user").value_or("");
    // Without with_passwords both saved passwords stay as they were; cmd_connect asks for that
    // when the credentials go to the keyring.
    if (with_passwords) connection.password = args.text("password").value_or("");
    connection.hostkey_fingerprint = args.text("hostkey").value_or("");
    const std::string sudo_password = args.text("sudo_password").value_or("");
    if (with_passwords && !sudo_password.empty()) connection.sudo_password = sudo_password;
    const std::string identity_file = args.text("identity_file").value_or("");
    if (!identity_file.empty()) connection.identity_file = identity_file;
}

void print_config_saved() { print_line("Config saved to ~/.quorvane/config.json"); }

void cmd_save_config(const ParsedArgs& args, const std::string&, int) {
    // Loads the full configuration first, so that saving it back keeps the settings outside the
    // connection part.
    config::AppConfig config = config::load_config();
    write_saved_connection(args, config.connection, true);
    config::save_config(config);
    print_config_saved();
}

void cmd_set_sudo_password(const ParsedArgs& args, const std::string&, int) {
    config::AppConfig config = config::load_config();
    // An absent or empty password clears the saved one here, unlike in write_saved_connection.
    config.connection.sudo_password = args.text("password").value_or("");
    config::save_config(config);
    print_line("sudo password saved to config.");
}

}  // namespace quorvane::quorvadm
