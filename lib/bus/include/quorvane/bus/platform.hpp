#pragma once

// The few questions the IPC channel asks of the operating system, behind a fake-able interface.

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvane/base/process.hpp"

namespace quorvane::bus {

// The few places where the IPC channel behaves differently on Windows: the
// secret file's ACL (icacls) and the TCP-only transport. Tests hand in a fake
// to exercise the Windows decisions on this platform.
class Platform {
public:
    virtual ~Platform() = default;
    // The operating-system name is exactly "Windows".
    virtual bool is_windows() const = 0;
    // Unix-domain stream sockets are offered; the caller, the listener and
    // start-daemon all ask this one question.
    virtual bool supports_uds() const = 0;
    // An environment variable; unset gives empty text.
    virtual std::string env(const char* name) const = 0;
    // Runs a program directly (no shell), capturing both output streams.
    virtual ProcessResult run(const std::vector<std::string>& argv) = 0;
};

// The answers of the system this was built for.
class HostPlatform final : public Platform {
public:
    bool is_windows() const override {
#ifdef _WIN32
        return true;
#else
        return false;
#endif
    }
    bool supports_uds() const override { return !is_windows(); }
    std::string env(const char* name) const override;
    ProcessResult run(const std::vector<std::string>& argv) override { return run_process(argv); }
};

namespace detail {
inline Platform*& platform_override() {
    static Platform* current = nullptr;
    return current;
}
}  // namespace detail

inline Platform& platform() {
    static HostPlatform host;
    Platform* p = detail::platform_override();
    return p ? *p : host;
}

// Installs a platform for the whole process (nullptr: back to the host's).
// Only for tests, before any thread of the channel runs.
inline void set_platform(Platform* p) { detail::platform_override() = p; }

inline std::string HostPlatform::env(const char* name) const {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace quorvane::bus
