#pragma once

// Named loggers and the two set-ups: bare text for the programs, a time-stamped file for the daemon.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/text.hpp"

namespace quorvane {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "debug", "info", "warning" (or "warn"), "error", "critical", any case.
std::optional<LogLevel> parse_log_level(std::string_view name);
const char* log_level_name(LogLevel level);

// A named logger ("quorvane.<module>"). Templates are printf-style (%s, %d, %r)
// and are formatted only when some sink takes the level.
class Logger {
public:
    explicit Logger(std::string name);

    const std::string& name() const { return name_; }
    bool enabled(LogLevel level) const;
    void log(LogLevel level, std::string_view tmpl, std::initializer_list<FormatArg> args);

    template <typename... A>
    void debug(std::string_view tmpl, const A&... args) { emit(LogLevel::debug, tmpl, args...); }
    template <typename... A>
    void info(std::string_view tmpl, const A&... args) { emit(LogLevel::info, tmpl, args...); }
    template <typename... A>
    void warning(std::string_view tmpl, const A&... args) { emit(LogLevel::warning, tmpl, args...); }
    template <typename... A>
    void error(std::string_view tmpl, const A&... args) { emit(LogLevel::error, tmpl, args...); }

private:
    template <typename... A>
    void emit(LogLevel level, std::string_view tmpl, const A&... args) {
        if (enabled(level)) log(level, tmpl, {FormatArg(args)...});
    }
    std::string name_;
};

// The programs' set-up, also the default: warnings and errors as bare text on
// standard error.
void configure_program_logging();

// The daemon's set-up: time-stamped lines appended to a file at a level.
void configure_file_logging(const std::filesystem::path& file, LogLevel level);

struct LogRecord {
    std::string logger;
    LogLevel level;
    std::string message;
};

// Captures every log line (all levels) while it lives; for tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Messages at the level (and of the logger when given), in order.
    std::vector<std::string> messages(LogLevel level, std::string_view logger = {}) const;
    bool contains(LogLevel level, std::string_view message) const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane
