// A session header that includes the terminal's public header.
#include "quorvane/remote_link/channel_reader.hpp"
