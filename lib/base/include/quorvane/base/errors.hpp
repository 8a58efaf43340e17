#pragma once

// The project's error hierarchy, so that callers can tell a bad argument from a failed system call.

#include <exception>
#include <string>
#include <vector>

namespace quorvane {

// Root of the project's error hierarchy. std::runtime_error is avoided as the
// "runtime failure" branch because std::system_error derives from it.
class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A caller passed something unacceptable.
class InvalidArgument : public Error {
public:
    using Error::Error;
};

// Something failed while running that is not an operating-system error.
class RuntimeFailure : public Error {
public:
    using Error::Error;
};

// A stored file that must be mended or moved aside before it can be used: the
// message names the file and what is wrong with it.
class DamagedFile : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// An operating-system call failed; carries errno. The message is
// "<context>: <strerror>" unless given whole.
class SystemFailure : public Error {
public:
    SystemFailure(const std::string& context, int err);
    // The message exactly as given, for errors whose text is fixed.
    SystemFailure(int err, std::string message);
    int error_code() const noexcept { return errno_; }

private:
    int errno_;
};

// A record did not pass its schema; every failing field has one message.
class ValidationError : public Error {
public:
    explicit ValidationError(std::vector<std::string> messages);
    const std::vector<std::string>& messages() const noexcept { return messages_; }

private:
    std::vector<std::string> messages_;
};

// A lock could not be taken within its wait.
class LockTimeout : public Error {
public:
    using Error::Error;
};

// Text that should be JSON (or another format) is not.
class ParseError : public Error {
public:
    using Error::Error;
};

// Throws SystemFailure for the current errno.
[[noreturn]] void throw_errno(const std::string& context);

}  // namespace quorvane
