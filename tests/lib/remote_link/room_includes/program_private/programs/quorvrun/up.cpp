// A program that reaches past the face into a room of its own accord.
#include "quorvane/remote_link/remote_link.hpp"
#include "terminal/sudo_options.hpp"
#include "files/sftp_client.hpp"
