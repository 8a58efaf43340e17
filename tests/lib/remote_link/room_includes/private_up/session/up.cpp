// A session file that reaches up into the terminal by path.
#include "terminal/sudo_route.hpp"
