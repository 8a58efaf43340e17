// A terminal file that includes the face above every room.
#include "quorvane/remote_link/remote_link.hpp"
