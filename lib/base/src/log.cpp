// The logging facade: named loggers, levels and printf-style templates. By
// itself it writes warnings and errors as bare lines on standard error, which
// is all the programs need; log_sinks.cpp takes over through spdlog once a
// log file or a test capture is asked for.

#include "quorvane/base/log.hpp"

#include <cctype>
#include <cstdio>

#include "log_backend.hpp"
#include "quorvane/base/console.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane {

namespace detail {
std::atomic<int> g_min_level{static_cast<int>(LogLevel::warning)};
std::atomic<Backend> g_backend{nullptr};
std::atomic<void (*)()> g_program_logging{nullptr};
}  // namespace detail

namespace {

void write_bare_line(const std::string& text) { write_console(stderr, text + "\n"); }

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view name) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "debug") return LogLevel::debug;
    if (n == "info") return LogLevel::info;
    if (n == "warning" || n == "warn") return LogLevel::warning;
    if (n == "error") return LogLevel::error;
    if (n == "critical") return LogLevel::critical;
    return std::nullopt;
}

const char* log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::warning: return "WARNING";
        case LogLevel::error: return "ERROR";
        case LogLevel::critical: return "CRITICAL";
    }
    return "INFO";
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

bool Logger::enabled(LogLevel level) const {
    return static_cast<int>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view tmpl, std::initializer_list<FormatArg> args) {
    if (!enabled(level)) return;
    // Paths and names reach templates as bytes; a log line stays UTF-8.
    const std::string text = replace_undecodable(format_template(tmpl, args));
    if (auto backend = detail::g_backend.load()) {
        backend(name_, level, text);
        return;
    }
    write_bare_line(text);
}

void configure_program_logging() {
    if (auto reset = detail::g_program_logging.load()) reset();
    else detail::g_min_level.store(static_cast<int>(LogLevel::warning));
}

}  // namespace quorvane
