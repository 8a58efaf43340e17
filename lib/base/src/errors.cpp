// The error types' messages.

#include "quorvane/base/errors.hpp"

#include <cerrno>
#include <cstring>

namespace quorvane {

namespace {
// Builds the messages of the error types: a system failure joins its context to the text of its
// error number, a validation error joins its list into one text with line breaks.
std::string join_messages(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += "\n";
        out += m;
    }
    return out;
}
}  // namespace

SystemFailure::SystemFailure(const std::string& context, int err)
    : Error(context.empty() ? std::string(std::strerror(err)) : context + ": " + std::strerror(err)),
      errno_(err) {}

SystemFailure::SystemFailure(int err, std::string message) : Error(std::move(message)), errno_(err) {}

// The base reads the list before the member takes it over, as bases are initialised first.
ValidationError::ValidationError(std::vector<std::string> messages)
    : Error(join_messages(messages)), messages_(std::move(messages)) {}

void throw_errno(const std::string& context) {
    throw SystemFailure(context, errno);
}

}  // namespace quorvane
