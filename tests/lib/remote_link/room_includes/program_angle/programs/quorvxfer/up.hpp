// A program that reaches into the session through angle brackets.
#include <session/own_command.hpp>
