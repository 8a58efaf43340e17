#pragma once

// The remote link as its users see it: the session's RemoteLink
// (session_link.hpp) with the types that its commands and transfers take,
// from the terminal and the files.

#include "quorvane/remote_link/channel_reader.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/exec_options.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/target_claims.hpp"
