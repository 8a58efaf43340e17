// verify: every remote file of a deploy manifest checked against its recorded
// SHA-256, one exec request on a daemon connection of its own per entry.

#include <sys/stat.h>

#include <string>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/client/output.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

using client::write_line;

// Gives an empty string for text without words, so the caller can test for emptiness and need not
// look into a list that may have no front.
std::string first_word(const std::string& text) {
    const auto words = split_words(text);
    return words.empty() ? std::string() : std::string(words.front());
}

// No value means there is nothing to compare with, and run_verify then skips the entry: it is not
// an object, or its checksum is absent, null or empty. A checksum of another type is turned into
// text and compared like the rest.
std::optional<std::string> recorded_checksum(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("checksum");
    if (it == entry.end() || it->is_null()) return std::nullopt;
    std::string text = it->is_string() ? it->get<std::string>() : plain_form(*it);
    if (text.empty()) return std::nullopt;
    return text;
}

// Each judged entry raises exactly one of the three counts and adds one object to files, so their
// sum equals the length of that list. Skipped entries appear in neither.
struct Counters {
    int passed = 0;
    int failed = 0;
    int errors = 0;
    Json files = Json::array();
};

// Manifest keys, recorded checksums and the server's answers are shown
// escaped: a key holding a line break must not forge a PASS line.
void judge(const std::string& path, const std::string& expected, const Caller& caller, Counters& c) {
    const std::string shown = escape_control(path);
    std::string command;
    try {
        command = digest::sha256sum_command(path);
    } catch (const InvalidArgument& e) {
        // Nothing is sent for a path that no command line can carry.
        const std::string message = std::string("cannot be checked on the server: ") + e.what();
        write_line("  ERROR " + shown + ": " + message);
        ++c.errors;
        // The report takes the path as it is, since JSON does its own escaping; the escaped form
        // is for the printed lines only.
        c.files.push_back({{"path", path}, {"status", "ERROR"}, {"message", message}});
        return;
    }
    const Json request = bus::build_request(bus::ExecFields{.auth = caller.auth,
                                                            .command = command,
                                                            .client_id = caller.client_id,
                                                            .server = caller.server,
                                                            .mode = bus::ExecMode::collected,
                                                            .timeout = 60});
    bus::Socket sock = client::reconnect_daemon();
    protocol::send_message(sock.get(), request);
    std::string actual;
    const client::ExecEnd end = client::read_exec_reply(sock.get());
    sock.close();
    // An error reply is settled here with the daemon's own message. A lost connection is not
    // returned early: it goes on to the exit code test below.
    if (end.kind == client::ExecEnd::Kind::error) {
        const std::string message = client::text_member(end.reply, "message");
        write_line("  ERROR " + shown + ": " + client::shown(message));
        ++c.errors;
        c.files.push_back({{"path", path}, {"status", "ERROR"}, {"message", message}});
        return;
    }
    // A lost connection leaves the exit code unknown, as an absent one does.
    const int exit_code = end.exit_code(client::UNKNOWN_EXIT_CODE);
    if (end.kind == client::ExecEnd::Kind::result) {
        const std::string out = strip_unicode(client::text_member(end.reply, "stdout"));
        // sha256sum prints the digest first and the name after it, so the first word is enough.
        // When it does not parse as a digest the raw word is kept, and the mismatch lines then
        // show what the server really answered.
        const std::string word = first_word(out);
        // sha256sum marks a name holding a backslash or a newline with a
        // leading backslash before the digest.
        if (!word.empty() && exit_code == 0) actual = digest::parse_sha256_digest(word).value_or(word);
    }
    // The exit code is tested before the digests, because actual is filled only when the code is
    // 0. Code 1 counts as a failed file, while other nonzero codes count as errors, so the two
    // stay apart in the totals.
    if (exit_code == 1) {
        write_line("  FAIL  " + shown + " — file not found on VPS");
        ++c.failed;
        c.files.push_back({{"path", path}, {"status", "FAIL"}, {"reason", "file_not_found"}});
    } else if (exit_code != 0) {
        write_line("  ERROR " + shown + " — sha256sum exit code " + std::to_string(exit_code));
        ++c.errors;
        c.files.push_back({{"path", path}, {"status", "ERROR"}, {"exit_code", exit_code}});
    } else if (actual == expected) {
        write_line("  PASS  " + shown);
        ++c.passed;
        c.files.push_back({{"path", path}, {"status", "PASS"}});
    } else {
        // Reached when the command succeeded but its digest differs from the recorded one, or when
        // it printed nothing and actual is still empty.
        write_line("  FAIL  " + shown);
        write_line("        expected: " + escape_control(expected.substr(0, 16)) + "...");
        write_line("        actual:   " + escape_control(actual.substr(0, 16)) + "...");
        ++c.failed;
        // The printed lines are cut to 16 characters to stay short; the report carries both values
        // whole.
        c.files.push_back({{"path", path},
                           {"status", "FAIL"},
                           {"reason", "checksum_mismatch"},
                           {"expected", expected},
                           {"actual", actual}});
    }
}

}  // namespace

void run_verify(const std::string& manifest_path, const Caller& caller) {
    struct stat st {};
    // load_manifest reports an absent file as missing, with no problem text, so that case gets its
    // own message here. stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        client::fail("Error: Manifest file not found: " + manifest_path, 1);
    }
    LoadedManifest loaded = load_manifest(manifest_path);
    // Tests for anything but loaded, which also covers a file that disappeared after the check
    // above.
    if (loaded.state != LoadedManifest::State::loaded) {
        client::fail("Error: Cannot load manifest " + manifest_path + ": " + escape_control(loaded.problem), 1);
    }
    const Json& manifest = loaded.manifest;
    const Json& files = manifest.at("files");
    if (files.empty()) {
        write_line("Manifest is empty — nothing to verify.");
        throw ProcessExit{0};
    }
    // "deployed_at" is not checked on loading, so it may be absent or of any type. Absent becomes
    // "unknown", and the value goes unchanged into the report below.
    const Json deployed_at = manifest.contains("deployed_at") ? manifest.at("deployed_at") : Json("unknown");
    // This number counts all entries, including those skipped later. With five entries, one of
    // them lacking a checksum, it says 5 while the closing line counts out of 4.
    write_line("Verifying " + std::to_string(files.size()) + " files from manifest (deployed: " +
               escape_control(deployed_at.is_string() ? deployed_at.get<std::string>() : plain_form(deployed_at)) +
               ")");
    write_line("");

    Counters c;
    // Entries are checked one after another in the order the manifest holds them; an ERROR or FAIL
    // is counted and the loop goes on to the next.
    for (auto it = files.begin(); it != files.end(); ++it) {
        auto expected = recorded_checksum(it.value());
        if (!expected) {
            write_line("  SKIP  " + escape_control(it.key()) + " (no checksum in manifest)");
            continue;
        }
        judge(it.key(), *expected, caller, c);
    }

    const int total = c.passed + c.failed + c.errors;
    write_line("");
    write_line("Verification: " + std::to_string(c.passed) + "/" + std::to_string(total) + " PASS, " +
               std::to_string(c.failed) + " FAIL, " + std::to_string(c.errors) + " ERROR");
    const bool all_pass = c.failed == 0 && c.errors == 0;
    // c.files is moved into the report and must not be used after this; the counts are plain
    // integers and are copied.
    Json report = {{"type", "verify_result"}, {"manifest", manifest_path}, {"deployed_at", deployed_at},
                   {"total", total},          {"passed", c.passed},        {"failed", c.failed},
                   {"errors", c.errors},      {"all_pass", all_pass},      {"files", std::move(c.files)}};
    client::write_out(to_line_json(report) + "\n");
    // Failures and errors both give status 1, so a script that needs to tell them apart has to
    // read the report.
    throw ProcessExit{all_pass ? 0 : 1};
}

}  // namespace quorvane::quorvxfer
