// A program that reaches for the session's building blocks, which only the
// rooms above it may use.
#include "quorvane/remote_link/remote_link.hpp"
#include "session/room_access.hpp"
