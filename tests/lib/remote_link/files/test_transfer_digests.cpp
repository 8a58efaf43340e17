// The local digest's own thread: the kept bytes of a resumed copy hashed
// beside the copy of the rest. The server's looked digest: its command in
// every login shell, and how its output is read.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>

#include "files/digest_batch.hpp"
#include "files/transfer_digests.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/digest/sha256.hpp"

using quorvane::digest::sha256_hex;
using quorvane::remote_link::BackgroundSha256;
using quorvane::remote_link::Sha256;

// Pieces that arrive while the prefix is still being hashed wait for it:
// the digest is of the prefix, then the pieces in order.
TEST(BackgroundSha256, APrefixIsHashedBeforeThePiecesThatArriveMeanwhile) {
    std::latch pieces_queued{1};
    Sha256 digest;
    BackgroundSha256 hashing(digest, [&](Sha256& d, const std::function<bool()>&) {
        pieces_queued.wait();
        d.update("kept bytes, ");
    });
    hashing.update("then the ");
    hashing.update("rest");
    pieces_queued.count_down();
    EXPECT_EQ(hashing.hex_digest(), sha256_hex("kept bytes, then the rest"));
}

// A prefix that cannot be read fails the digest, and the copy that goes on
// meanwhile (more pieces than the queue holds) is never held up by it.
TEST(BackgroundSha256, APrefixThatFailsFailsTheDigestWithoutHoldingUpTheCopy) {
    Sha256 digest;
    BackgroundSha256 hashing(digest, [](Sha256&, const std::function<bool()>&) {
        throw std::runtime_error("kept.part: Input/output error");
    });
    for (int i = 0; i < 1000; ++i) hashing.update(std::string(1024, 'x'));
    try {
        hashing.hex_digest();
        FAIL() << "a digest without its prefix was given";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kept.part: Input/output error");
    }
}

// A copy that ends early (its caller gone) does not wait for a long prefix:
// the prefix is told to stop.
TEST(BackgroundSha256, DroppedWhileThePrefixRunsTellsItToStop) {
    Sha256 digest;
    std::latch started{1};
    bool stopped = false;
    {
        BackgroundSha256 hashing(digest, [&](Sha256& d, const std::function<bool()>& stopping) {
            started.count_down();
            while (!stopping()) d.update("x");
            stopped = true;
        });
        started.wait();
    }
    EXPECT_TRUE(stopped);
}

// --- The server's looks around its checksum ------------------------------------------

namespace {

using quorvane::remote_link::look_command;
using quorvane::remote_link::looked_digest_command;
using quorvane::remote_link::read_looked_digest;
using quorvane::remote_link::ServerDigest;

const std::string DIGEST = sha256_hex("abc");
const std::string LOOK = "@look 2049 1234 3 1797366739 2026-12-15 20:32:19.245882097 +0000 2026-12-15 20:32:19.245882097 +0000 81a4";
const std::string LATER = "@look 2049 1234 3 1797366739 2026-12-15 20:32:19.245882097 +0000 2026-12-15 20:32:19.900000001 +0000 81a4";

ServerDigest read(const std::string& output) {
    quorvane::Logger log("quorvane.test");
    return read_looked_digest(output, "f", log);
}

}  // namespace

// The digest lies between two looks; a terminal's line ends, a server
// without stat, a command cut short and looks that differ, each as a row.
TEST(ServerLooks, DigestAndLooksAreReadAsOneTable) {
    const std::string line = DIGEST + "  f\n";
    const struct {
        const char* what;
        std::string output;
        std::string digest;
        bool looked;
        bool held_still;
    } cases[] = {
        {"plain", LOOK + "\n" + line + LOOK + "\n", DIGEST, true, true},
        {"a terminal's line ends", LOOK + "\r\n" + DIGEST + "  f\r\n" + LOOK + "\r\n", DIGEST, true, true},
        {"changed while hashed", LOOK + "\n" + line + LATER + "\n", DIGEST, true, false},
        {"no stat there", "@nolook\n" + line + "@nolook\n", DIGEST, false, false},
        {"no stat, on a terminal", "sh: 1: stat: not found\r\n@nolook\r\n" + DIGEST + "  f\r\nsh: 1: stat: not found\r\n@nolook\r\n",
         DIGEST, false, false},
        {"cut short after the digest", LOOK + "\n" + line, DIGEST, false, false},
        {"a look past its bounds", LOOK + " x\n" + line + LOOK + " x\n", DIGEST, false, false},
        {"no digest", LOOK + "\n" + "sha256sum: f: No such file\n" + LOOK + "\n", "", true, true},
        {"nothing", "", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ServerDigest read_back = read(c.output);
        EXPECT_EQ(read_back.digest, c.digest);
        EXPECT_EQ(read_back.looked(), c.looked);
        EXPECT_EQ(read_back.held_still(), c.held_still);
        if (c.looked) {
            EXPECT_EQ(read_back.before->inode, "1234");
            EXPECT_EQ(read_back.before->size, 3u);
            EXPECT_EQ(read_back.before->mtime, 1797366739u);
        }
    }
}

// Whether a look can show a rewrite within the file's second: only a change
// time with a fraction of a second (a modification time put back whole, as
// touch -d leaves it, does not make it so).
TEST(ServerLooks, OnlyAChangeTimeWithAFractionIsToTheNanosecond) {
    const std::string head = "@look 2049 1234 3 1797366739 ";
    const struct {
        const char* what;
        std::string times;
        bool to_the_nanosecond;
    } cases[] = {
        {"both to the nanosecond", "2026-12-15 20:32:19.245882097 +0000 2026-12-15 20:32:19.900000001 +0000", true},
        {"the modification time put back whole",
         "2026-12-15 20:32:19.000000000 +0000 2026-12-15 20:32:19.900000001 +0000", true},
        {"a disk of whole seconds", "2026-12-15 20:32:19.000000000 +0000 2026-12-15 20:32:19.000000000 +0000", false},
        {"a stat that prints no fraction", "2026-12-15 20:32:19 +0000 2026-12-15 20:32:19 +0000", false},
        {"only the modification time has one",
         "2026-12-15 20:32:19.245882097 +0000 2026-12-15 20:32:19.000000000 +0000", false},
        {"a fraction that is no number", "2026-12-15 20:32:19.2x5882097 +0000 2026-12-15 20:32:19.2x5882097 +0000",
         false},
        {"an empty fraction", "2026-12-15 20:32:19. +0000 2026-12-15 20:32:19. +0000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto look = quorvane::remote_link::parse_look(head + c.times + " 81a4");
        ASSERT_TRUE(look);
        EXPECT_EQ(look->to_the_nanosecond(), c.to_the_nanosecond);
    }
}

// The first look of a command's output as it grows: only a whole line
// counts, after a terminal's error lines; none while it is still coming.
TEST(ServerLooks, TheFirstLookIsAWholeLineAfterAnyErrorLines) {
    using quorvane::remote_link::first_look_line;
    const struct {
        const char* what;
        std::string output;
        std::optional<std::string> line;
        std::string rest;  // what follows it
    } cases[] = {
        {"a look", LOOK + "\n" + DIGEST, LOOK, DIGEST},
        {"on a terminal", LOOK + "\r\n", LOOK, ""},
        {"no stat there", "sh: 1: stat: not found\r\n@nolook\r\n" + DIGEST, "@nolook", DIGEST},
        {"half a look", LOOK.substr(0, 20), std::nullopt, ""},
        {"a whole look still without its line end", LOOK, std::nullopt, ""},
        {"only error lines so far", "sh: 1: stat: not found\r\n", std::nullopt, ""},
        {"past the bound of lines before it", std::string(5000, 'x') + "\n" + LOOK + "\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = first_look_line(c.output);
        ASSERT_EQ(found.has_value(), c.line.has_value());
        if (!found) continue;
        EXPECT_EQ(found->line, *c.line);
        EXPECT_EQ(c.output.substr(found->rest), c.rest);
    }
}

// The command as a server's login shell runs it, in every shell installed
// here and with busybox's stat and sha256sum: the digest and two equal looks
// of the file named, whatever its name tries.
TEST(ServerLooks, TheLookedDigestRunsUnderEveryLoginShellAndBusybox) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quorvane-looks-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "busybox");
    const std::vector<std::string> names = {"it's", "-rf", "a b", "$(touch pwned)", "x!y",
                                            "%self", "~x", "`id`", "x\ntouch pwned;", "cr\rx",
                                            "tab\tx", " lead", "back\\sl", "bad\xff\xfe", "\"dq\"*"};
    for (const std::string& name : names) std::ofstream(dir / name, std::ios::binary) << "abc";
    const bool have_busybox = ::access("/usr/bin/busybox", X_OK) == 0 || ::access("/bin/busybox", X_OK) == 0;
    if (have_busybox)
        for (const char* tool : {"stat", "sha256sum", "sh", "printf"})
            fs::create_symlink(::access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox" : "/bin/busybox",
                               dir / "busybox" / tool);
    int shells_found = 0;
    for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh",
                              "/bin/bsd-csh"}) {
        if (::access(shell, X_OK) != 0) continue;
        ++shells_found;
        for (const bool busybox : {false, true}) {
            if (busybox && !have_busybox) continue;
            const std::string path = (busybox ? (dir / "busybox").string() + ":" : "") + "/usr/bin:/bin";
            for (const std::string& name : names) {
                SCOPED_TRACE(std::string(shell) + (busybox ? ", busybox" : "") + ": " + name);
                const auto r = quorvane::run_process({shell, "-c", looked_digest_command(name)},
                                                     {.env = std::vector<std::string>{"PATH=" + path, "HOME=/"},
                                                      .cwd = dir.string()});
                EXPECT_EQ(r.exit_code, 0) << r.err;
                const ServerDigest read_back = read(r.out);
                EXPECT_EQ(read_back.digest, DIGEST) << r.out;
                EXPECT_TRUE(read_back.held_still()) << r.out;
                if (read_back.looked()) {
                    EXPECT_EQ(read_back.before->size, 3u);
                }
            }
        }
        // Where stat is missing: no look, and still the digest.
        SCOPED_TRACE(std::string(shell) + ", no stat");
        fs::create_directories(dir / "nostat");
        fs::create_symlink("/usr/bin/sha256sum", dir / "nostat" / "sha256sum");
        const auto r = quorvane::run_process({shell, "-c", looked_digest_command("a b")},
                                             {.env = std::vector<std::string>{"PATH=" + (dir / "nostat").string(),
                                                                              "HOME=/"},
                                              .cwd = dir.string()});
        const ServerDigest read_back = read(r.out);
        EXPECT_EQ(read_back.digest, DIGEST) << r.out << r.err;
        EXPECT_FALSE(read_back.looked()) << r.out;
        fs::remove_all(dir / "nostat");
    }
    EXPECT_GT(shells_found, 1);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned;"));
    fs::remove_all(dir);
}

// A large file's digest comes from openssl only where it hashes nothing as
// sha256sum does; an openssl that is missing, fails or answers otherwise
// leaves it to sha256sum, and its check says nothing on any stream.
TEST(ServerLooks, ALargeFilesDigestTakesOpensslOnlyWhereItAnswersAsSha256sum) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quorvane-hasher-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // Each case's PATH holds only its tools: /bin holds the real openssl.
    const auto tools = [&](const std::string& name, const std::string& openssl) {
        const fs::path bin = dir / name;
        fs::create_directories(bin);
        for (const char* tool : {"printf", "stat", "sha256sum", "cat"})
            fs::create_symlink(std::string("/usr/bin/") + tool, bin / tool);
        if (openssl == "real") {
            fs::create_symlink("/usr/bin/openssl", bin / "openssl");
        } else if (!openssl.empty()) {
            std::ofstream(bin / "openssl") << "#!/bin/sh\n" + openssl + "\n";
            fs::permissions(bin / "openssl", fs::perms::owner_all);
        }
        return bin.string();
    };
    fs::create_directories(dir / "f");
    std::ofstream(dir / "f" / "a b", std::ios::binary) << "abc";
    const bool have_openssl = ::access("/usr/bin/openssl", X_OK) == 0;
    const struct {
        const char* what;
        std::string path;
        const char* hasher_said;  // how the digest's line ends
    } cases[] = {
        {"no openssl", tools("none", ""), "  -"},
        {"an openssl that fails", tools("fails", "echo broken >&2; exit 1"), "  -"},
        {"an openssl that answers otherwise",
         tools("other", "cat >/dev/null; echo 0000000000000000000000000000000000000000000000000000000000000000 '*stdin'"),
         "  -"},
        {"openssl", have_openssl ? tools("real", "real") : "", " *stdin"},
    };
    for (const char* shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh"}) {
        if (::access(shell, X_OK) != 0) continue;
        for (const auto& c : cases) {
            if (c.path.empty()) continue;
            SCOPED_TRACE(std::string(shell) + ": " + c.what);
            const auto r = quorvane::run_process(
                {shell, "-c", looked_digest_command("a b", quorvane::remote_link::LARGE_DIGEST_BYTES)},
                {.env = std::vector<std::string>{"PATH=" + c.path, "HOME=/"}, .cwd = (dir / "f").string()});
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, "");
            const ServerDigest read_back = read(r.out);
            EXPECT_EQ(read_back.digest, DIGEST) << r.out;
            EXPECT_TRUE(read_back.held_still()) << r.out;
            EXPECT_NE(r.out.find(DIGEST + c.hasher_said + "\n"), std::string::npos) << r.out;
        }
    }
    fs::remove_all(dir);
}

// A remote path that no command line carries (a NUL byte) never reaches a
// server: the transfer's call refuses it, before any connection is used.
TEST(ServerLooks, ARemotePathWithANulIsRefusedByTheCallItself) {
    auto link = quorvane::remote_link::RemoteLink::create();
    const std::string path("/srv/a\0b", 8);
    try {
        (void)link->download(path, "/tmp/never", false);
        ADD_FAILURE() << "a download of a path with a NUL was started";
    } catch (const quorvane::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be checked on the server"), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)link->upload("/etc/hostname", path, false), quorvane::InvalidArgument);
    EXPECT_NO_THROW((void)link->download("/srv/x\ntouch pwn;", "/tmp/never", false));
}

// --- Many files' digests in one command ------------------------------------------------

namespace {

using quorvane::remote_link::BatchFile;
using quorvane::remote_link::batchable;
using quorvane::remote_link::next_digest_batch;
using quorvane::remote_link::read_digest_batch;

// A look at a file of 3 bytes saved at 1797366739, and one at a folder.
std::string file_look(const std::string& changed = "20:32:19.245882097", const std::string& inode = "1234",
                      const std::string& mode = "81a4") {
    return "@look 2049 " + inode + " 3 1797366739 2026-12-15 20:32:19.245882097 +0000 2026-12-15 " + changed +
           " +0000 " + mode;
}
const std::string FOLDER_LOOK =
    "@look 2049 77 4096 1797366739 2026-12-15 20:32:19.245882097 +0000 2026-12-15 20:32:19.245882097 +0000 41ed";

// Decoded output as od writes it, after the start marker.
std::string hexed(const std::string& decoded, const std::string& line_end = "\n") {
    static const char* digits = "0123456789abcdef";
    std::string out = "@digests" + line_end;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(decoded[i]);
        out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
        if (i % 16 == 15 || i + 1 == decoded.size()) out += line_end;
    }
    return out;
}

// Output as a terminal gives it, after the start marker: where every name
// is UTF-8 the batch asks for no od.
std::string framed(const std::string& decoded, const std::string& line_end = "\n") {
    std::string out = "@digests" + line_end;
    for (const char c : decoded) out += c == '\n' ? line_end : std::string(1, c);
    return out;
}

}  // namespace

// The batch's output is the server's: every line of its one shape, naming a
// file asked for once; anything else gives that file, or every file when
// the line cannot be told to be of one, no digest. A file counts only where
// its look through the open file that was hashed, after the hashing, equals
// the look at its name before it, which is a file as listed, below folders
// that looked the same before and after; without stat, where two hashings
// agree. Each case a row.
TEST(DigestBatch, OutputIsReadStrictlyAsOneTable) {
    const std::string other = sha256_hex("xyz");
    const std::vector<BatchFile> asked = {{"a", 3, 1797366739}, {"a b", 3, 1797366739}, {"d/c", 3, 1797366739}};
    // Places: the folder d is 1, the files 2, 3 and 4, held open by process 9 as 3, 4 and 5.
    const std::vector<std::string> all = {"a", "a b", "d/c"};
    auto names = [&](const std::string& look = file_look()) {
        std::string out = FOLDER_LOOK + " ./d\n";
        for (const auto& n : all) out += look + " ./" + n + "\n";
        return out;
    };
    const std::string sums = DIGEST + "  /proc/9/fd/3\n" + DIGEST + "  /proc/9/fd/4\n" + DIGEST + "  /proc/9/fd/5\n";
    const std::string opened = file_look() + " /proc/9/fd/3\n" + file_look() + " /proc/9/fd/4\n" + file_look() + " /proc/9/fd/5\n";
    const std::string whole = names() + "@sums\n@open 2 /proc/9/fd/3\n@open 3 /proc/9/fd/4\n@open 4 /proc/9/fd/5\n" + sums + opened + "@after\n" + names() + "@end\n";
    const std::string no_stat = "@nolook\n@nostat\n@sums\n@open 2 /proc/9/fd/3\n@open 3 /proc/9/fd/4\n@open 4 /proc/9/fd/5\n" + sums + sums + "@nolook\n@after\n@same\n@end\n";
    // text with the first (or the last) from in it replaced by to.
    auto replaced = [&](std::string text, const std::string& from, const std::string& to, bool last = false) {
        const auto at = last ? text.rfind(from) : text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string D = DIGEST;
    const struct {
        const char* what;
        std::string output;  // raw
        std::vector<std::string> digests;
        bool without_looks = false;
    } cases[] = {
        {"every file", framed(whole), {D, D, D}},
        {"a terminal's line ends", framed(whole, "\r\n"), {D, D, D}},
        {"a start-up file's words first, and a logout's after the end", "Welcome!\n" + framed(whole) + "bye\n", {D, D, D}},
        {"upper-case hexadecimal",
         framed(replaced(whole, DIGEST + "  /proc/9/fd/3",
                        "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD  /proc/9/fd/3")),
         {D, D, D}},
        {"a binary mark (openssl's -r)", framed(replaced(whole, DIGEST + "  /proc/9/fd/4", DIGEST + " */proc/9/fd/4")), {D, D, D}},
        {"the looks after said to be those before", framed(replaced(whole, "@after\n" + names(), "@after\n@same\n")), {D, D, D}},
        {"said to be those before, beside looks of their own", framed(replaced(whole, "@after\n", "@after\n@same\n")), {"", "", ""}},
        {"a file changed while hashed: its look through the open file is another",
         framed(replaced(whole, file_look() + " /proc/9/fd/4", file_look("20:32:20.000000001") + " /proc/9/fd/4")),
         {D, "", D}},
        {"the file hashed is not the one the name led to",
         framed(replaced(whole, file_look() + " /proc/9/fd/5", file_look("20:32:19.245882097", "999") + " /proc/9/fd/5")),
         {D, D, ""}},
        {"a link where the listing had a file",
         framed(replaced(replaced(whole, file_look() + " ./a\n", file_look("20:32:19.245882097", "1234", "a1ff") + " ./a\n"),
                        file_look() + " ./a\n",
                        file_look("20:32:19.245882097", "1234", "a1ff") + " ./a\n", true)),
         {"", D, D}},
        {"a link where the listing had a folder",
         framed(replaced(whole, "41ed ./d\n", "a1ff ./d\n")),
         {D, D, ""}},
        {"a folder that changed while the batch ran",
         framed(replaced(whole, FOLDER_LOOK + " ./d", replaced(FOLDER_LOOK, "2049 77", "2049 78") + " ./d", true)),
         {D, D, ""}},
        {"one file gone: no lines of it, a stat that failed",
         framed(replaced(replaced(replaced(whole, file_look() + " ./a b\n", "@nolook\n"), file_look() + " ./a b\n",
                                 "@nolook\n"),
                        "@open 2 /proc/9/fd/3\n@open 3 /proc/9/fd/4\n@open 4 /proc/9/fd/5\n" + sums + opened,
                        "@open 2 /proc/9/fd/3\n@open 4 /proc/9/fd/4\n" + DIGEST + "  /proc/9/fd/3\n" + DIGEST + "  /proc/9/fd/4\n" + file_look() +
                            " /proc/9/fd/3\n" + file_look() + " /proc/9/fd/4\n")),
         {D, "", D}},
        {"the looks after of the folders alone, as the batch gives them",
         framed(replaced(whole, "@after\n" + names(), "@after\n" + FOLDER_LOOK + " ./d\n")),
         {D, D, D}},
        {"a file's look after by name that differs",
         framed(replaced(whole, file_look() + " ./a\n", file_look("20:32:20.000000001") + " ./a\n", true)),
         {"", D, D}},
        {"a folder's look before and none after", framed(replaced(whole, FOLDER_LOOK + " ./d\n", "", true)), {D, D, ""}},
        {"no look through the open file", framed(replaced(whole, file_look() + " /proc/9/fd/3\n", "")), {"", D, D}},
        {"a file opened twice",
         framed(replaced(whole, "@after\n", "@open 2 /proc/10/fd/3\n" + DIGEST + "  /proc/10/fd/3\n" + file_look() + " /proc/10/fd/3\n@after\n")),
         {"", D, D}},
        {"no stat there: each hashed twice alike", framed(no_stat), {D, D, D}, true},
        {"no stat there, two hashings that disagree",
         framed(replaced(no_stat, DIGEST + "  /proc/9/fd/4", other + "  /proc/9/fd/4", true)),
         {D, "", D},
         true},
        {"no stat there, hashed once", framed(replaced(no_stat, sums + sums, sums)), {"", "", ""}, true},
        {"no stat there, a link where the listing had a folder",
         framed(replaced(no_stat, "@nostat\n", "@nostat\n@link 1\n")),
         {D, D, ""},
         true},
        {"no stat there, a file that became a link by the end",
         framed(replaced(no_stat, "@same\n", "@same\n@link 2\n")),
         {"", D, D},
         true},
        {"no stat said beside looks", framed(replaced(whole, "@sums\n", "@nostat\n@sums\n")), {"", "", ""}, true},
        {"no digest of one", framed(replaced(whole, DIGEST + "  /proc/9/fd/4\n", "")), {D, "", D}},
        {"two digests of one", framed(replaced(whole, DIGEST + "  /proc/9/fd/4\n", DIGEST + "  /proc/9/fd/4\n" + other + "  /proc/9/fd/4\n")), {D, "", D}},
        {"a digest of a descriptor not open", framed(replaced(whole, DIGEST + "  /proc/9/fd/3\n", DIGEST + "  /proc/9/fd/3\n" + D + "  /proc/9/fd/6\n")), {"", "", ""}},
        {"a look of a name not asked for", framed(replaced(whole, " ./a\n", " ./x\n")), {"", "", ""}},
        {"a place not asked for", framed(replaced(whole, "@open 4 /proc/9/fd/5", "@open 5 /proc/9/fd/5")), {"", "", ""}},
        {"a folder's place opened", framed(replaced(whole, "@open 2 /proc/9/fd/3", "@open 1 /proc/9/fd/3")), {"", "", ""}},
        {"a line of no shape", framed(replaced(whole, "@sums\n", "@sums\nsha256sum: d/c: Is a directory\n")), {"", "", ""}},
        {"a digest too short", framed(replaced(whole, DIGEST + "  /proc/9/fd/3\n", DIGEST.substr(1) + "  /proc/9/fd/3\n")), {"", "", ""}},
        {"sections out of order", framed("@sums\n" + names() + "@after\n@end\n"), {"", "", ""}},
        {"cut short before the end", framed(whole.substr(0, whole.size() - 5)), {"", "", ""}},
        {"no start marker", framed(whole).substr(9), {"", "", ""}},
        {"the start past the bound", std::string(5000, 'x') + "\n" + framed(whole), {"", "", ""}},
        {"nothing", "", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = read_digest_batch(c.output, asked);
        EXPECT_EQ(read.digests, c.digests);
        EXPECT_EQ(read.without_looks, c.without_looks);
    }
    // Looks that agree with each other but not with the listing: not the file planned for.
    for (const bool by_size : {true, false}) {
        SCOPED_TRACE(by_size ? "another size than listed" : "another second than listed");
        std::vector<BatchFile> listed = asked;
        if (by_size)
            listed[2].size += 1;
        else
            listed[2].mtime += 1;
        EXPECT_EQ(read_digest_batch(framed(whole), listed).digests, (std::vector<std::string>{D, D, ""}));
    }
    // A name that is not UTF-8 is read as the bytes it is.
    const std::vector<BatchFile> odd = {{"caf\xe9.txt", 3, 1797366739}, {"plain", 3, 1797366739}};
    const std::string odd_output = file_look() + " ./caf\xe9.txt\n" + file_look() + " ./plain\n@sums\n@open 1 /proc/9/fd/3\n@open 2 /proc/9/fd/4\n" +
                                   DIGEST + "  /proc/9/fd/3\n" + other + "  /proc/9/fd/4\n" + file_look() + " /proc/9/fd/3\n" +
                                   file_look() + " /proc/9/fd/4\n@after\n@same\n@end\n";
    EXPECT_EQ(read_digest_batch(hexed(odd_output), odd).digests, (std::vector<std::string>{D, other}));
    EXPECT_EQ(read_digest_batch(hexed(odd_output, "\r\n"), odd).digests, (std::vector<std::string>{D, other}));
    // Such a batch's output is od's alone: the same lines as text are no words of it.
    EXPECT_EQ(read_digest_batch(framed(odd_output), odd).digests, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(read_digest_batch(replaced(hexed(odd_output), " 40 ", " 4x ", true), odd).digests,
              (std::vector<std::string>{"", ""}));
}

// Which names a batch's output can tell apart, and how many files one
// command takes: as many as fit in one line, each line within the limit.
TEST(DigestBatch, NamesThatCannotBeToldApartGoAloneAndEachLineKeepsTheLimit) {
    for (const char* name : {"a", "a b", "it's", "-rf", "$(x)", "tab\tx", "bad\xff", "back\\sl"})
        EXPECT_TRUE(batchable(name)) << name;
    for (const char* name : {"", "x\ny", "cr\rx"}) EXPECT_FALSE(batchable(name)) << name;
    EXPECT_FALSE(batchable(std::string("nul\0x", 5)));

    std::vector<BatchFile> files;
    for (int i = 0; i < 5000; ++i)
        files.push_back({"dir " + std::to_string(i) + "/it's file " + std::to_string(i), 3, 1});
    std::size_t covered = 0;
    int commands = 0;
    while (covered < files.size()) {
        const auto batch = next_digest_batch("/srv/the tree", files, covered);
        ASSERT_EQ(batch.first, covered);
        ASSERT_GT(batch.count, 0u);
        EXPECT_LE(batch.command.size(), quorvane::REMOTE_LINE_LIMIT);
        covered += batch.count;
        ++commands;
    }
    EXPECT_GT(commands, 2);
    EXPECT_LT(commands, 12);
    EXPECT_THROW(next_digest_batch("/srv", {{std::string(70000, 'x'), 3, 1}}, 0), quorvane::InvalidArgument);
}

// The command as a server's login shell runs it, in every shell installed
// here and with busybox's stat and sha256sum: each file's digest between two
// equal looks, whatever its name tries, nothing run that a name says, and a
// name that is no regular file (a folder, a FIFO that would hold sha256sum)
// or is gone gets none.
TEST(DigestBatch, TheBatchRunsUnderEveryLoginShellAndBusybox) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quorvane-batch-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "tree" / "sub dir");
    const std::vector<std::string> names = {"it's", "-rf", "a b", "$(touch pwned)", "x!y", "%self", "~x",
                                            "`id`", "tab\tx", " lead", "bad\xff\xfe", "\"dq\"*", "sub dir/in"};
    std::vector<BatchFile> files;
    for (const std::string& name : names) {
        std::ofstream(dir / "tree" / name, std::ios::binary) << "abc";
        struct stat st {};
        ASSERT_EQ(::stat((dir / "tree" / name).c_str(), &st), 0);
        files.push_back({name, 3, static_cast<std::int64_t>(st.st_mtime)});
    }
    fs::create_directories(dir / "tree" / "a folder");
    ::mkfifo((dir / "tree" / "a fifo").c_str(), 0600);
    // Links where a file or a folder belongs: to a file of the same size and second.
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "in", std::ios::binary) << "abc";
    ::utimensat(AT_FDCWD, (dir / "elsewhere" / "in").c_str(), nullptr, 0);
    struct stat there {};
    ASSERT_EQ(::stat((dir / "elsewhere" / "in").c_str(), &there), 0);
    fs::create_directory_symlink(dir / "elsewhere", dir / "tree" / "linked dir");
    fs::create_symlink(dir / "elsewhere" / "in", dir / "tree" / "linked file");
    files.push_back({"a folder", 3, files[0].mtime});
    files.push_back({"a fifo", 3, files[0].mtime});
    files.push_back({"gone", 3, files[0].mtime});
    files.push_back({"linked dir/in", 3, static_cast<std::int64_t>(there.st_mtime)});
    files.push_back({"linked file", 3, static_cast<std::int64_t>(there.st_mtime)});
    std::vector<std::string> expected(names.size(), DIGEST);
    expected.insert(expected.end(), {"", "", "", "", ""});
    // Large files go to the hasher that is faster on them; here, with them,
    // a part's files come to so much that all go to it.
    const std::vector<BatchFile> small_files = files;
    const std::vector<std::string> small_expected = expected;
    const std::string large(1 << 20, 'x');
    for (const char* name : {"large one", "sub dir/large two"}) {
        std::ofstream(dir / "tree" / name, std::ios::binary) << large;
        struct stat st {};
        ASSERT_EQ(::stat((dir / "tree" / name).c_str(), &st), 0);
        files.push_back({name, large.size(), static_cast<std::int64_t>(st.st_mtime)});
        expected.push_back(sha256_hex(large));
    }

    // The server's tools: each set a folder of its own on PATH.
    const std::string busybox = ::access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox" : "/bin/busybox";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> tools;  // name, program; none: this machine's PATH
    } tool_sets[] = {
        {"coreutils and openssl", {}},
        {"coreutils without openssl",
         {{"stat", "/usr/bin/stat"}, {"sha256sum", "/usr/bin/sha256sum"}, {"cat", "/bin/cat"}, {"od", "/usr/bin/od"}}},
        {"busybox", {{"stat", busybox}, {"sha256sum", busybox}, {"cat", busybox}, {"od", busybox}}},
        {"no stat", {{"sha256sum", "/usr/bin/sha256sum"}, {"cat", "/bin/cat"}, {"od", "/usr/bin/od"}}},
    };
    // Runs the batch of asked under shell with each set of tools.
    const auto run_batch = [&](const char* shell, const std::vector<BatchFile>& asked,
                               const std::vector<std::string>& digests) {
        const auto batch = next_digest_batch((dir / "tree").string(), asked, 0);
        ASSERT_EQ(batch.count, asked.size());
        for (const auto& set : tool_sets) {
            SCOPED_TRACE(std::string(shell) + ", " + set.what);
            std::string path = "/usr/bin:/bin";
            if (!set.tools.empty()) {
                const fs::path bin = dir / "bin";
                fs::remove_all(bin);
                fs::create_directories(bin);
                for (const auto& [name, program] : set.tools) {
                    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is missing";
                    fs::create_symlink(program, bin / name);
                }
                path = bin.string();
            }
            const auto r = quorvane::run_process({shell, "-c", batch.command},
                                                 {.timeout = std::chrono::seconds(60),
                                                  .env = std::vector<std::string>{"PATH=" + path, "HOME=/"},
                                                  .cwd = "/"});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_LE(r.out.size(), batch.output_limit);
            const auto read = read_digest_batch(r.out, asked);
            EXPECT_EQ(read.digests, digests) << r.out;
            EXPECT_EQ(read.without_looks, std::string(set.what) == "no stat");
        }
    };
    int shells_found = 0;
    for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh",
                              "/bin/bsd-csh"}) {
        if (::access(shell, X_OK) != 0) continue;
        ++shells_found;
        run_batch(shell, files, expected);
        if (::testing::Test::IsSkipped()) return;
    }
    EXPECT_GT(shells_found, 1);
    // Small files only: all to the hasher that starts fast.
    run_batch("/bin/sh", small_files, small_expected);
    // More files than one part of a batch hashes: the parts run at once, and
    // each one's lines come out whole. A login shell only starts sh for it.
    // One large file among many small ones goes to its hasher alone.
    std::vector<BatchFile> many = small_files;
    std::vector<std::string> many_expected = small_expected;
    many.push_back(files.back());
    many_expected.push_back(expected.back());
    fs::create_directories(dir / "tree" / "many");
    for (int i = 0; i < 1100; ++i) {
        const std::string name = "many/" + std::to_string(i);
        std::ofstream(dir / "tree" / name, std::ios::binary) << "abc";
        struct stat st {};
        ASSERT_EQ(::stat((dir / "tree" / name).c_str(), &st), 0);
        many.push_back({name, 3, static_cast<std::int64_t>(st.st_mtime)});
        many_expected.push_back(DIGEST);
    }
    run_batch("/bin/sh", many, many_expected);
    EXPECT_FALSE(fs::exists(dir / "tree" / "pwned"));
    EXPECT_FALSE(fs::exists("/pwned"));
    fs::remove_all(dir);
}
