// A program that reaches into the session through angle brackets.
#include <session/helper_command.hpp>
