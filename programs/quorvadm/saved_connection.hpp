#pragma once

// The connection section as save-config and connect --save write it.

#include "quorvadm.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::quorvadm {

// The -p value (22 when absent); InvalidArgument when the configuration
// cannot hold it.
int connection_port(const ParsedArgs& args);

// Writes host, port, username and hostkey_fingerprint always; identity_file
// when -i is non-empty; with_passwords adds password, and sudo_password when
// -s is non-empty. Other fields keep what they hold.
void write_saved_connection(const ParsedArgs& args, config::ConnectionSettings& connection, bool with_passwords);

// The fixed success line of the writers of the configuration.
void print_config_saved();

}  // namespace quorvane::quorvadm
