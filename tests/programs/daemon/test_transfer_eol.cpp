// Line endings of uploads and downloads and the sync gate, through the
// dispatcher over a session that stands in for a Windows server (no Windows
// host runs here): the upload sends a converted private copy that is gone
// afterwards, a download is converted once it has landed, and checksums
// describe the converted bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dispatch.hpp"
#include "fake_link.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/inventory/servers.hpp"
#include "test_files.hpp"

namespace quorvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeScript;

// Each test sends a JSON request through call() into a Dispatcher whose links come from
// WindowsFactory. The WindowsLink made there notes in the fixture's Seen what an upload was
// handed, or writes Seen's prepared bytes as a download. The tests then compare what the link saw,
// what the reply says and what is left on disk. Links hold Seen by reference and each transfer
// overwrites the last, so its fields must be checked before the next upload.
const std::string SECRET(64, 'b');

using quorvane::testing::read_text;

// A session whose transfers record what they were given.
struct Seen {
    std::string sent_path;
    std::string sent_bytes;
    // Noted during the upload, since a converted copy no longer exists when the test looks: "0600"
    // for exactly owner read and write, "other" for anything else.
    std::string sent_mode;
    // Ten bytes with CRLF; the converted file has eight, so a checksum of one cannot pass for that
    // of the other.
    std::string download_bytes = "one\r\ntwo\r\n";
    fs::perms download_mode = fs::perms(0640);  // as the session lands the file
};

class WindowsLink : public testing::FakeLink {
public:
    WindowsLink(std::shared_ptr<FakeScript> script, Seen& seen) : FakeLink(std::move(script)), seen_(seen) {}
    // Not a coroutine itself: the file is read at the call, while the copy still exists, and only
    // the finished event is left to the generator.
    Generator<Json> upload(TransferOrder order) override {
        seen_.sent_path = order.local_path;
        seen_.sent_bytes = read_text(order.local_path);
        const auto perms = fs::status(order.local_path).permissions() & fs::perms::all;
        seen_.sent_mode = perms == (fs::perms::owner_read | fs::perms::owner_write) ? "0600" : "other";
        return complete(order, digest::sha256_file(order.local_path), seen_.sent_bytes.size());
    }
    // The stream is a temporary, closed at the end of its statement, so the bytes are on disk
    // before the mode is set and the checksum taken. That checksum describes the CRLF bytes, which
    // a later conversion makes stale.
    Generator<Json> download(TransferOrder order) override {
        std::ofstream(order.local_path, std::ios::binary) << seen_.download_bytes;
        fs::permissions(order.local_path, seen_.download_mode);
        return complete(order, digest::sha256_file(order.local_path), seen_.download_bytes.size());
    }

private:
    // Builds the whole event before returning, so the reference to order need not outlive the
    // call. For a converted upload local_path is the copy's path here, while the test expects the
    // user's path in the reply.
    static Generator<Json> complete(const TransferOrder& order, const std::string& checksum, std::size_t bytes) {
        Json event = {{"type", "transfer_complete"}, {"local_path", order.local_path}, {"bytes", bytes},
                      {"checksum", checksum}, {"verified", true}};
        return one(std::move(event));
    }
    // Takes the event by value so that it lives in the coroutine's frame until it is yielded.
    static Generator<Json> one(Json event) { co_yield event; }
    Seen& seen_;
};

class WindowsFactory : public LinkFactory {
public:
    WindowsFactory(std::shared_ptr<FakeScript> script, Seen& seen) : script_(std::move(script)), seen_(seen) {}
    std::shared_ptr<Link> make(const LinkSettings&) override { return std::make_shared<WindowsLink>(script_, seen_); }

private:
    std::shared_ptr<FakeScript> script_;
    Seen& seen_;
};

class TransferEol : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove(config::SERVERS_FILE(), ec);
        services.secret = SECRET;
        // The platform probe: uname is unknown there, ver answers.
        script->exec_events = {Json{{"type", "result"}, {"stdout", "Microsoft Windows [Version 10.0]"},
                                    {"stderr", ""}, {"exit_code", 0}}};
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("eol-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Puts in the secret that SetUp gave the services, then returns the replies the sink collected
    // by the time handle() came back.
    std::vector<Json> call(Json request) {
        request["auth"] = SECRET;
        std::vector<Json> replies;
        ReplySink sink(request.value("type", ""), [&](const Json& r) { replies.push_back(r); });
        dispatcher.handle(request, sink, ClientContext{.label = "test"});
        return replies;
    }

    // Declaration order matters: services is built from script and seen, and dispatcher from
    // services.
    Seen seen;
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    Services services{std::make_shared<WindowsFactory>(script, seen)};
    Dispatcher dispatcher{services};
    fs::path dir;
};

// Text is converted under "auto" and "on", but not under "off"; a .png name or a NUL byte prevents
// it even under "on". The NUL row gives its length, 4 + 1 + 4 = 9, because a plain literal would
// end after "one\n".
TEST_F(TransferEol, UploadsOfTextGetTheServersLineEndingsThroughAPrivateCopy) {
    struct Case {
        const char* server;
        std::string name;
        std::string content;
        std::string eol;
        std::string sent;
    } cases[] = {
        {"win1", "a.txt", "one\ntwo\n", "auto", "one\r\ntwo\r\n"},
        {"win2", "a.txt", "one\ntwo\n", "on", "one\r\ntwo\r\n"},
        {"win3", "a.txt", "one\ntwo\n", "off", "one\ntwo\n"},
        {"win4", "a.png", "one\ntwo\n", "on", "one\ntwo\n"},
        {"win5", "data", std::string("one\n\0two\n", 9), "on", std::string("one\n\0two\n", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        inventory::add_server({.name = c.server, .host = "h", .port = 22, .username = "u", .password = "pw"});
        const fs::path local = dir / c.name;
        std::ofstream(local, std::ios::binary) << c.content;
        auto replies = call({{"type", "upload"}, {"server", c.server}, {"local_path", local.string()},
                             {"remote_path", "C:/x"}, {"eol", c.eol}});
        ASSERT_EQ(replies.size(), 1u) << replies.back().dump();
        EXPECT_EQ(seen.sent_bytes, c.sent);
        const Json& done = replies.back();
        EXPECT_EQ(done["local_path"], local.string()) << "the user's file is named, not the copy";
        // Differing bytes mark the rows that were converted; the others must be sent straight from
        // the user's file.
        if (c.sent != c.content) {
            EXPECT_NE(seen.sent_path, local.string());
            EXPECT_EQ(seen.sent_mode, "0600");
            EXPECT_FALSE(fs::exists(seen.sent_path)) << "the copy is removed";
            EXPECT_NE(done["checksum"], digest::sha256_file(local.string()))
                << "the checksum is that of the bytes that land";
        } else {
            EXPECT_EQ(seen.sent_path, local.string());
        }
    }
}

TEST_F(TransferEol, ADownloadedTextFileGetsTheWorkstationsLineEndings) {
    inventory::add_server({.name = "wind", .host = "h", .port = 22, .username = "u", .password = "pw"});
    const fs::path local = dir / "got.txt";
    auto replies = call({{"type", "download"}, {"server", "wind"}, {"local_path", local.string()},
                         {"remote_path", "C:/got.txt"}, {"eol", "auto"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(read_text(local), "one\ntwo\n");
    // Holds only if the checksum was taken again after conversion, as the link reported that of
    // the CRLF bytes.
    EXPECT_EQ(replies.back()["checksum"], digest::sha256_file(local.string()));
    EXPECT_EQ(fs::status(local).permissions() & fs::perms::mask, seen.download_mode) << "the converted copy keeps it";

    // Same local path again: the link truncates the converted file, so CRLF here comes from this
    // download.
    replies = call({{"type", "download"}, {"server", "wind"}, {"local_path", local.string()},
                    {"remote_path", "C:/got.txt"}, {"eol", "off"}});
    EXPECT_EQ(read_text(local), "one\r\ntwo\r\n");
}

// The requests name no server, so matching the option names in the message tells this refusal from
// another error.
TEST_F(TransferEol, SyncRefusesContradictoryOrUnconfirmedRequests) {
    struct Case {
        Json extra;
        std::string part;
    } cases[] = {
        {{{"delete", true}}, "--force"},
        {{{"checksum", true}, {"no_checksum", true}}, "--checksum and --no-checksum"},
    };
    for (const auto& c : cases) {
        Json request = {{"type", "sync"}, {"local_dir", "/a"}, {"remote_dir", "/b"}};
        request.update(c.extra);
        auto replies = call(request);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["type"], "error");
        EXPECT_NE(replies[0].value("message", "").find(c.part), std::string::npos) << replies[0].dump();
    }
}

}  // namespace
}  // namespace quorvane::daemon
