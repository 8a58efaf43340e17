/*
 * Checks logging through an in-memory capture and through one real file. While a LogCapture is in
 * scope it collects what Logger objects emit, and the tests read that back by level, logger name
 * and finished message. The threshold belongs to the logging set-up and not to one Logger, so a
 * test that changes it must put it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "test_home.hpp"

using namespace quorvane;

TEST(Logging, CaptureSeesEveryLevelFormatted) {
    LogCapture cap;
    Logger log("quorvane.ssh");
    log.debug("d %s", 1);
    log.info("Connected to %s:%d", "h", 22);
    log.warning("Keepalive probe failed (%d/%d).", 1, 3);
    // %r quotes its argument; the text holds a single quote, so the form switches to double
    // quotes.
    log.error("bad %r", "it's");
    Logger("quorvane.servers").info("other");
    auto recs = cap.records();
    // ASSERT stops the test here, since indexing a shorter vector below would be undefined.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].level, LogLevel::debug);
    EXPECT_EQ(recs[1].message, "Connected to h:22");
    EXPECT_EQ(recs[2].logger, "quorvane.ssh");
    EXPECT_EQ(recs[3].message, "bad \"it's\"");
    EXPECT_EQ(cap.messages(LogLevel::info, "quorvane.ssh"), std::vector<std::string>{"Connected to h:22"});
    EXPECT_TRUE(cap.contains(LogLevel::warning, "Keepalive probe failed (1/3)."));
}

TEST(Logging, LinesStayUtf8WhateverBytesTheyAreGiven) {
    LogCapture cap;
    Logger("quorvane.startup").warning("Failed to read env file %s: %r", "/tmp/\xff\xfe.json", "a\xc3");
    // %s replaces the two invalid bytes one for one, while %r spells the cut-off sequence as a
    // visible escape.
    EXPECT_EQ(cap.messages(LogLevel::warning, "quorvane.startup"),
              std::vector<std::string>{"Failed to read env file /tmp/??.json: 'a\\xc3'"});
}

TEST(Logging, ProgramsSkipFormattingBelowWarning) {
    Logger log("quorvane.test");
    EXPECT_FALSE(log.enabled(LogLevel::info));
    EXPECT_TRUE(log.enabled(LogLevel::warning));
    {
        // The capture lowers the threshold to debug, and leaving the block has to restore it.
        LogCapture cap;
        EXPECT_TRUE(log.enabled(LogLevel::debug));
    }
    EXPECT_FALSE(log.enabled(LogLevel::debug));
}

TEST(Logging, FileSinkHasTimeStampsAtItsLevel) {
    const auto file = quorvane::testing::test_home() / "daemon.log";
    configure_file_logging(file, LogLevel::info);
    Logger log("quorvane.ipc");
    log.debug("hidden");
    log.info("Listening on %s", "sock");
    // Puts the program's set-up back before the file is read, so later tests do not log into it.
    configure_program_logging();
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // "2026-12-12 18:24:28,377 quorvane.ipc INFO: Listening on sock\n"
    const std::string tail = " quorvane.ipc INFO: Listening on sock\n";
    // Date, blank, time, comma and milliseconds take 10 + 1 + 8 + 1 + 3 = 23 characters; the exact
    // size also rules out a second line.
    ASSERT_EQ(text.size(), 23 + tail.size()) << text;
    EXPECT_EQ(text.substr(23), tail);
    const std::string stamp = text.substr(0, 23);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char expected = std::string("dddd-dd-dd dd:dd:dd,ddd")[i];
        if (expected == 'd')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
        else
            EXPECT_EQ(stamp[i], expected) << stamp;
    }
}

TEST(Logging, LevelNames) {
    EXPECT_EQ(parse_log_level("WARNING"), LogLevel::warning);
    EXPECT_EQ(parse_log_level("debug"), LogLevel::debug);
    EXPECT_FALSE(parse_log_level("verbose"));
}
