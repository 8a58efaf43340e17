// The spdlog side of the logging facade: the daemon's log file and the test
// capture. Only a process that asks for one of them loads spdlog; until then
// log.cpp writes warnings and errors itself.

#include "quorvane/base/log.hpp"
#include "log_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace quorvane {

// Routes log lines from the facade through spdlog, to standard error, a log file and test
// captures. The first call to registry() builds the registry and installs write_through_spdlog as
// the backend; from then on a line goes to a named logger, into the one distributing sink, and on
// to the main sink and the captures. Each sink filters by its own level, while recompute() keeps
// the facade's threshold at the lowest level a sink needs. A capture sink and its LogCapture share
// this state, which has its own mutex because tests read it while other threads log.
struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

namespace {

// Every enumerator returns, so the last line is reached only by a value cast from outside the
// enum.
spdlog::level::level_enum to_spd(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return spdlog::level::debug;
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::warning: return spdlog::level::warn;
        case LogLevel::error: return spdlog::level::err;
        case LogLevel::critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

// The reverse of to_spd, with trace folded into debug because the facade has no lower level. The
// default branch takes critical and whatever else spdlog defines.
LogLevel from_spd(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return LogLevel::debug;
        case spdlog::level::info: return LogLevel::info;
        case spdlog::level::warn: return LogLevel::warning;
        case spdlog::level::err: return LogLevel::error;
        default: return LogLevel::critical;
    }
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}
    // The destructor of LogCapture compares this pointer to find the sink that belongs to it.
    const LogCapture::State* state() const { return state_.get(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // base_sink already serialises writers with its own mutex, but records() and clear() don't
        // take that one. This lock is what keeps readers apart from writers.
        std::lock_guard lock(state_->mutex);
        // The message holds views that are good only during this call, so name and payload are
        // copied into strings.
        state_->records.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()),
                                   from_spd(msg.level),
                                   std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::State> state_;
};

LogLevel from_spd(spdlog::level::level_enum level);

// Level names as the daemon's log shows them: DEBUG, INFO, WARNING, ERROR.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = log_level_name(from_spd(msg.level));
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a pattern formatter together with its custom flags, so a flag has to be able
    // to copy itself.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

// All loggers write into one distributing sink; set-up swaps what it feeds.
struct Registry {
    // Guards the sinks, the captures and the logger list. set_main() and recompute() don't take it
    // themselves: callers hold it already, and locking it again would deadlock. The constructor
    // needs no lock because nobody else can see the object yet.
    std::mutex mutex;
    // Loggers keep a pointer to this sink, so it stays the same object while the sinks behind it
    // change.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> main_sink;
    std::vector<std::shared_ptr<CaptureSink>> captures;
    std::atomic<int> min_level{static_cast<int>(LogLevel::warning)};

    Registry() {
        // Lets everything through; filtering is left to the facade's threshold and to the sinks
        // behind it.
        dist->set_level(spdlog::level::trace);
        set_main(make_stderr_sink(), LogLevel::warning);
    }

    static std::shared_ptr<spdlog::sinks::sink> make_stderr_sink() {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        // Only the message, so lines look like the bare ones log.cpp writes.
        sink->set_pattern("%v");
        return sink;
    }

    void set_main(std::shared_ptr<spdlog::sinks::sink> sink, LogLevel level) {
        sink->set_level(to_spd(level));
        // Null only on the call from the constructor. Without the removal the old sink would go on
        // receiving lines beside the new one.
        if (main_sink) dist->remove_sink(main_sink);
        main_sink = std::move(sink);
        dist->add_sink(main_sink);
        main_level = level;
        recompute();
    }

    void recompute() {
        // A capture wants every level, so one capture opens the facade down to debug. With the
        // main sink at warning, an info line then passes enabled(), is kept by the capture and is
        // dropped by the main sink.
        min_level = captures.empty() ? static_cast<int>(main_level) : static_cast<int>(LogLevel::debug);
        detail::g_min_level.store(min_level.load());
    }

    std::shared_ptr<spdlog::logger> logger(const std::string& name) {
        std::lock_guard lock(mutex);
        auto it = std::find_if(loggers.begin(), loggers.end(),
                               [&](const auto& l) { return l->name() == name; });
        if (it != loggers.end()) return *it;
        auto l = std::make_shared<spdlog::logger>(name, dist);
        l->set_level(spdlog::level::trace);
        // Flushes after every message, so a line doesn't wait in the file buffer.
        l->flush_on(spdlog::level::trace);
        loggers.push_back(l);
        return l;
    }

    LogLevel main_level = LogLevel::warning;
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

void write_through_spdlog(const std::string& logger, LogLevel level, const std::string& text);
void reset_to_program_logging();

// Installs the spdlog registry as the facade's backend on first use.
Registry& registry() {
    // A function-local static is initialised once even when several threads arrive together.
    static Registry* r = [] {
        auto* made = new Registry();  // outlives every static that logs at exit
        detail::g_program_logging.store(reset_to_program_logging);
        detail::g_backend.store(write_through_spdlog);
        return made;
    }();
    return *r;
}

void write_through_spdlog(const std::string& logger, LogLevel level, const std::string& text) {
    // The text goes in as an argument, since braces in it would be parsed if it were the format
    // string.
    registry().logger(logger)->log(to_spd(level), "{}", text);
}

// Run by configure_program_logging() once the registry exists. Captures stay attached, so the
// threshold remains at debug while there are some.
void reset_to_program_logging() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.set_main(Registry::make_stderr_sink(), LogLevel::warning);
}

}  // namespace

void configure_file_logging(const std::filesystem::path& file, LogLevel level) {
    // False means append: lines from earlier runs are kept. The sink is built before the registry
    // is touched, so if opening the file throws, the former main sink stays in place.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // Binds %* to LevelNameFlag, which prints WARNING where spdlog's own name is in lower case.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %n %*: %v");
    sink->set_formatter(std::move(formatter));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.set_main(std::move(sink), level);
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto sink = std::make_shared<CaptureSink>(state_);
    sink->set_level(spdlog::level::trace);
    r.captures.push_back(sink);
    r.dist->add_sink(sink);
    r.recompute();
}

LogCapture::~LogCapture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Erasing invalidates the iterator, so the loop goes on from the one erase() returns.
    for (auto it = r.captures.begin(); it != r.captures.end();) {
        if ((*it)->state() == state_.get()) {
            r.dist->remove_sink(*it);
            it = r.captures.erase(it);
        } else {
            ++it;
        }
    }
    // Once the last capture is gone the threshold goes back to the main sink's level.
    r.recompute();
}

// Returns a copy made under the lock, so callers can walk it while logging goes on.
std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

// An empty logger name matches every logger.
std::vector<std::string> LogCapture::messages(LogLevel level, std::string_view logger) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.level == level && (logger.empty() || r.logger == logger)) out.push_back(r.message);
    return out;
}

// Compares the whole message, not a part of it.
bool LogCapture::contains(LogLevel level, std::string_view message) const {
    for (const auto& r : records())
        if (r.level == level && r.message == message) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace quorvane
