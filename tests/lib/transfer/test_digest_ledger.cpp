/*
 * Exercises directory manifests from end to end: generating one from a tree, saving and loading it
 * as JSON, and verifying a tree against it. The Tree fixture supplies a fresh directory for each
 * test, and populate() fills it with links, a FIFO and odd names. Verification sorts entries into
 * matched, mismatched, missing, extra and errors, and the log messages are compared along with the
 * lists. Permission cases run their checks through run_unprivileged and hand back a number that
 * names the failed step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/transfer/digest_ledger.hpp"
#include "test_files.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::transfer;
namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvane.digest_ledger";
// Expected checksums for files holding "abc", nothing and "x". The fixture contents and these
// constants have to change together.
const std::string SHA_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string SHA_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string SHA_X = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
const std::string NON_ASCII = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";  // "café 日本"

using quorvane::testing::write_text;

// Returns the keys in the order the object iterates them. The lists compared below, such as
// "version" before "generated_at", are not alphabetical, so they also pin down that Json keeps
// insertion order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// 2024-05-01T12:00:00.123456+00:00, the fraction only when not zero.
bool is_iso_utc(const std::string& s) {
    // Without a fraction the text has 19 + 6 = 25 characters, with one it has 32. Any other length
    // picks the longer shape and then fails the size check.
    const std::string shape = s.size() == 25 ? "dddd-dd-ddTdd:dd:dd+00:00" : "dddd-dd-ddTdd:dd:dd.dddddd+00:00";
    if (s.size() != shape.size()) return false;
    // A 'd' in the shape stands for one digit and any other character for itself. The cast matters
    // because std::isdigit is undefined for negative char values.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    return true;
}

// A tree below a fresh directory that the unprivileged user may enter too.
class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quorvane-ledger-XXXXXX").string();
        // mkdtemp replaces the X's in place, which is why it gets the writable buffer of tmpl.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // mkdtemp creates the directory for its owner alone, so other users need read and enter
        // rights added.
        fs::permissions(root, fs::perms(0755));
    }
    void TearDown() override {
        // Some tests strip all permissions from files and directories. The owner's rights are
        // restored on each entry before the walk descends into it, so that remove_all can empty
        // the tree; error codes keep a failure here from throwing.
        std::error_code ec;
        for (auto& p : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec))
            fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    // The usual mix: nested files, links, a loop, a dangling link, a FIFO,
    // hidden and non-ASCII names, an empty file and an empty directory.
    void populate() {
        write_text(root / "a.txt", "abc");
        write_text(root / "a" / "b.txt", "abc");
        // The names "a.txt", "a/b.txt" and "a0" differ first at '.', '/' and '0', which are
        // neighbours in that order. Sorting whole paths puts the directory's content between the
        // two files, which a sort that lists files before directories would not.
        write_text(root / "a0", "x");
        write_text(root / "B.txt", "abc");
        write_text(root / ".hidden" / "h", "x");
        write_text(root / NON_ASCII / "n.txt", "x");
        write_text(root / "empty", "");
        fs::create_directories(root / "void");
        fs::create_symlink("a.txt", root / "link-to-file");
        fs::create_directory_symlink("a", root / "link-to-dir");
        // Points back to the root, so a walk that followed directory links would meet the same
        // files again and again.
        fs::create_directory_symlink("..", root / "a" / "loop");
        fs::create_symlink("nowhere", root / "dangling");
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    }

    fs::path root;
};

}  // namespace

TEST_F(Tree, GenerateRecordsRegularFilesSortedByCodePoint) {
    populate();
    LogCapture cap;
    const Json m = generate_manifest(root.string());

    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"version", "generated_at", "root", "files", "total_files",
                                                    "total_bytes"}));
    EXPECT_EQ(m["version"], "1.0");
    EXPECT_TRUE(is_iso_utc(m["generated_at"].get<std::string>())) << m["generated_at"];
    EXPECT_EQ(m["root"], fs::canonical(root).string());
    // The file link is listed under its own name, while neither directory link adds entries. Upper
    // case sorts before lower case, hence "B.txt" ahead of "a.txt".
    EXPECT_EQ(keys_of(m["files"]), (std::vector<std::string>{".hidden/h", "B.txt", "a.txt", "a/b.txt", "a0",
                                                             NON_ASCII + "/n.txt", "empty", "link-to-file"}));
    EXPECT_EQ(m["total_files"], 8);
    // The terms follow the order in populate(), with the link last: it counts its target's 3 bytes
    // once more, giving 15.
    EXPECT_EQ(m["total_bytes"], 3 + 3 + 1 + 3 + 1 + 1 + 0 + 3);

    const Json& link = m["files"]["link-to-file"];
    EXPECT_EQ(keys_of(link), (std::vector<std::string>{"checksum", "size", "mtime"}));
    EXPECT_EQ(link["checksum"], SHA_ABC);
    EXPECT_EQ(link["size"], 3);
    struct stat st {};
    // stat follows links, so a.txt supplies the time expected for the link's entry.
    ASSERT_EQ(::stat((root / "a.txt").c_str(), &st), 0);
    EXPECT_DOUBLE_EQ(link["mtime"].get<double>(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9);
    EXPECT_EQ(m["files"]["empty"]["checksum"], SHA_EMPTY);
    EXPECT_EQ(m["files"]["a0"]["checksum"], SHA_X);

    // The dangling link is the only entry that warns; the FIFO and the directory links are passed
    // over in silence. Messages use the canonical root, since the temporary directory itself may
    // be reached through a link.
    EXPECT_EQ(cap.messages(LogLevel::warning, LOGGER),
              std::vector<std::string>{"Cannot stat " + (fs::canonical(root) / "dangling").string() +
                                       ": No such file or directory"});
    EXPECT_TRUE(cap.contains(LogLevel::debug, "Checksummed a.txt: " + SHA_ABC.substr(0, 16) + "... (3 bytes)"));
    EXPECT_EQ(cap.messages(LogLevel::info, LOGGER),
              std::vector<std::string>{"Generated manifest for " + fs::canonical(root).string() +
                                       ": 8 files, 15 bytes"});
}

TEST_F(Tree, ExclusionsPruneDirectoriesBeforeTheyAreRead) {
    populate();
    write_text(root / "a" / "keep.log", "x");
    write_text(root / "build" / "out.o", "x");
    write_text(root / "build" / "nested" / "kept-by-name.txt", "x");
    // "build/" removes the whole directory, so the file in build/nested never gets a chance, and
    // "*.log" also reaches a file inside a subdirectory.
    const Json m = generate_manifest(root.string(), {"*.log", "build/", ".*", "dangling", "fifo"});
    EXPECT_EQ(keys_of(m["files"]), (std::vector<std::string>{"B.txt", "a.txt", "a/b.txt", "a0",
                                                             NON_ASCII + "/n.txt", "empty", "link-to-file"}));
    // The excluded dangling link is never examined, so nothing is logged.
    LogCapture cap;
    generate_manifest(root.string(), {"dangling"});
    EXPECT_TRUE(cap.messages(LogLevel::warning, LOGGER).empty());
}

TEST_F(Tree, RootForms) {
    write_text(root / "sub" / "f", "x");
    fs::create_directory_symlink(root / "sub", root / "via-link");
    const std::string want = fs::canonical(root / "sub").string();
    EXPECT_EQ(generate_manifest((root / "sub" / ".." / "sub" / ".").string())["root"], want);
    EXPECT_EQ(generate_manifest((root / "via-link").string())["root"], want);

    // The current directory belongs to the whole process, so it is saved here and put back before
    // the results are checked. Otherwise later tests would start in a directory that TearDown
    // deletes.
    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    EXPECT_EQ(generate_manifest("sub")["root"], want);
    fs::current_path(root / "sub");
    // An empty root means the current directory.
    const Json here = generate_manifest("");
    fs::current_path(cwd);
    EXPECT_EQ(here["root"], want);
    EXPECT_EQ(keys_of(here["files"]), std::vector<std::string>{"f"});

    // Covers a missing path, a regular file, a path that goes through a file, and a "~" that is
    // taken literally. The message repeats the argument as it was passed, not a resolved form.
    for (const std::string& bad : std::vector<std::string>{(root / "missing").string(), (root / "sub" / "f").string(),
                                  (root / "sub" / "f" / "deeper").string(), std::string("~/nope-quorvane")}) {
        try {
            generate_manifest(bad);
            ADD_FAILURE() << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.message(), "Directory does not exist: " + bad);
        }
        EXPECT_THROW(verify_manifest(bad, Json::object()), InvalidArgument);
    }

    // "sub/.." resolves to the root, where excluding "sub" leaves just a directory link. The
    // result still carries an empty "files" object and zero totals.
    const Json empty = generate_manifest((root / "sub" / "..").string(), {"sub"});
    EXPECT_TRUE(empty["files"].empty());
    EXPECT_EQ(empty["total_files"], 0);
    EXPECT_EQ(empty["total_bytes"], 0);
}

TEST_F(Tree, UnreadableFilesAndDirectoriesAsAnUnprivilegedUser) {
    write_text(root / "open.txt", "abc");
    write_text(root / "secret.txt", "abc");
    write_text(root / "closed" / "inner.txt", "abc");
    fs::permissions(root / "secret.txt", fs::perms::none);
    fs::permissions(root / "closed", fs::perms::none);
    const Json listed = {{"files",
                          {{"open.txt", {{"checksum", SHA_ABC}}},
                           {"secret.txt", {{"checksum", SHA_ABC}}}}}};
    // Root ignores permission bits, so these checks need another user. Each failed check returns
    // its own number, 0 means that all passed, and -1 means that the switch of user was not
    // possible.
    const int rc = quorvane::testing::run_unprivileged([&] {
        LogCapture cap;
        const Json m = generate_manifest(root.string());
        if (keys_of(m["files"]) != std::vector<std::string>{"open.txt"}) return 10;
        if (m["total_bytes"] != 3) return 11;
        // Only the unreadable file warns. The closed directory leaves neither an entry nor a
        // message.
        const auto warnings = cap.messages(LogLevel::warning, LOGGER);
        if (warnings != std::vector<std::string>{"Cannot read " + (root / "secret.txt").string() +
                                                 " for checksum: Permission denied"})
            return 12;

        cap.clear();
        const VerifyResult r = verify_manifest(root.string(), listed);
        if (r.matched != std::vector<std::string>{"open.txt"}) return 20;
        // A listed file that exists but cannot be opened goes to errors, not to missing or
        // mismatched.
        if (r.errors != std::vector<std::string>{"secret.txt"}) return 21;
        if (!cap.contains(LogLevel::warning, "ERROR secret.txt \xE2\x80\x94 cannot read: Permission denied")) return 22;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    EXPECT_EQ(rc, 0);
}

TEST_F(Tree, VerifyAnUnreadableListedFileBehindADeniedDirectoryIsAnError) {
    write_text(root / "closed" / "inner.txt", "abc");
    // Without the right to enter the directory, the file's existence cannot even be determined.
    // That ends verification with an exception, unlike secret.txt above, which can be found but
    // not opened.
    fs::permissions(root / "closed", fs::perms::none);
    const int rc = quorvane::testing::run_unprivileged([&] {
        try {
            verify_manifest(root.string(), {{"files", {{"closed/inner.txt", {{"checksum", SHA_ABC}}}}}});
        } catch (const SystemFailure& e) {
            // Code 2 stands for a different system error, and code 1 below for no exception at
            // all.
            return e.error_code() == EACCES ? 0 : 2;
        }
        return 1;
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    EXPECT_EQ(rc, 0);
}

TEST_F(Tree, SaveMatchesTheGoldenLayoutAndLoadsBack) {
    // The saved file is compared byte for byte, so indentation, key order, escaping and number
    // format are all fixed by the golden file.
    const std::string golden = read_file(fs::path(QUORVANE_TEST_DATA) / "manifest.golden.json");
    Json m = Json::object();
    m["version"] = "1.0";
    m["generated_at"] = "2024-05-01T12:00:00.123456+00:00";
    m["root"] = "/srv/tree";
    m["files"] = Json::object();
    // Fractions such as .5 and .125 are exact in binary, so their printed form does not depend on
    // rounding.
    m["files"]["B.txt"] = FileChecksum{"B.txt", SHA_ABC, 3, 1714564800.5}.to_dict();
    m["files"]["a.txt"] = FileChecksum{"a.txt", SHA_EMPTY, 0, 1714564800.0}.to_dict();
    // This key mixes non-ASCII text, quotes, a backslash and a tab to exercise the escaping.
    m["files"]["dir/caf\xC3\xA9 \"q\"\\\t.txt"] = FileChecksum{"", SHA_ABC, 3, 1714564801.125}.to_dict();
    m["total_files"] = 3;
    m["total_bytes"] = 6;

    // Neither "new" nor "deeper" exists yet; saving has to create both.
    const fs::path out = root / "new" / "deeper" / "m.json";
    LogCapture cap;
    save_manifest(m, out.string());
    EXPECT_EQ(read_file(out), golden);
    EXPECT_EQ(cap.messages(LogLevel::info, LOGGER),
              std::vector<std::string>{"Manifest saved to " + out.string() + " (3 files)"});
    EXPECT_EQ(load_manifest(out.string()), m);

    // A generated manifest survives the round trip exactly, mtimes included.
    populate();
    // The output file lies inside the tree, so "new" is excluded to keep the earlier manifest out
    // of the new one.
    const Json generated = generate_manifest(root.string(), {"new"});
    save_manifest(generated, out.string());
    EXPECT_EQ(load_manifest(out.string()), generated);

    cap.clear();
    // Fixes the smallest layout: two spaces of indent, an empty object on one line and a final
    // newline. The message reports 0 files even though total_files is absent.
    save_manifest({{"files", Json::object()}}, out.string());
    EXPECT_EQ(read_file(out), "{\n  \"files\": {}\n}\n");
    EXPECT_TRUE(cap.contains(LogLevel::info, "Manifest saved to " + out.string() + " (0 files)"));

    // A bare name goes to the current directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(root / "void");
    save_manifest({{"files", Json::object()}}, "bare.json");
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_regular_file(root / "void" / "bare.json"));

    write_text(root / "plain-file", "x");
    // A regular file stands where a directory is needed, so the parent path cannot be created.
    EXPECT_THROW(save_manifest(m, (root / "plain-file" / "m.json").string()), SystemFailure);
}

TEST_F(Tree, LoadRefusesWhatIsNoManifest) {
    struct Case {
        const char* name;
        std::string content;
        // A text ending in a space is the whole message up to the path, which must follow it
        // exactly; other texts need only occur somewhere in the message.
        std::string error;  // "" when it loads
    } cases[] = {
        {"array.json", "[]", "Invalid manifest format: "},
        {"nofiles.json", R"({"version": "1.0"})", "Invalid manifest format: "},
        {"nullfiles.json", R"({"files": null, "extra": 1})", ""},
        {"broken.json", "{\"files\": ", "parse"},
        {"latin1.json", "{\"files\": {\"caf\xE9\": 1}}", "not valid UTF-8"},
        {"bom.json", "\xEF\xBB\xBF{\"files\": {}}", "BOM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = root / c.name;
        write_text(p, c.content);
        // Has to come before the call to back() below, which is undefined on an empty string.
        if (c.error.empty()) {
            const Json loaded = load_manifest(p.string());
            // Loading only asks that "files" be present. A null value passes here and is refused
            // later by verify_manifest.
            EXPECT_TRUE(loaded["files"].is_null());
            EXPECT_EQ(loaded["extra"], 1);
            continue;
        }
        try {
            load_manifest(p.string());
            ADD_FAILURE();
        } catch (const InvalidArgument& e) {
            EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
            if (c.error.back() == ' ') {
                EXPECT_EQ(e.message(), c.error + p.string());
            }
        }
    }
    // A directory in place of the file is reported in the same way as an absent file.
    for (const fs::path& p : {root / "absent.json", root}) {
        try {
            load_manifest(p.string());
            ADD_FAILURE();
        } catch (const FileNotFound& e) {
            EXPECT_EQ(e.message(), "Manifest file not found: " + p.string());
        }
    }
}

TEST_F(Tree, VerifySortsFilesIntoTheirLists) {
    populate();
    const Json m = generate_manifest(root.string());
    write_text(root / "a" / "b.txt", "changed");  // mismatched
    fs::remove(root / "a0");           // missing
    write_text(root / "zz-new", "x");       // extra
    write_text(root / "Bnew", "x");         // extra, sorts before lower case

    // Opened after generation, so the dangling-link warning from generate_manifest is not among
    // the messages counted.
    LogCapture cap;
    const VerifyResult r = verify_manifest(root.string(), m);
    EXPECT_EQ(r.mismatched, std::vector<std::string>{"a/b.txt"});
    EXPECT_EQ(r.missing, std::vector<std::string>{"a0"});
    EXPECT_EQ(r.extra, (std::vector<std::string>{"Bnew", "zz-new"}));
    EXPECT_EQ(r.matched, (std::vector<std::string>{".hidden/h", "B.txt", "a.txt", NON_ASCII + "/n.txt",
                                                   "empty", "link-to-file"}));
    EXPECT_TRUE(r.errors.empty());
    // Counts files on disk: the original 8, less the removed a0, plus two new ones. The manifest
    // count stays at 8, which is 6 matched, 1 mismatched and 1 missing.
    EXPECT_EQ(r.total_files, 9);
    EXPECT_EQ(r.manifest_files, 8);
    EXPECT_FALSE(r.ok());

    const auto warnings = cap.messages(LogLevel::warning, LOGGER);
    // One warning each for the mismatch and the missing file, plus the summary. Extra files appear
    // only as a number in the summary.
    ASSERT_EQ(warnings.size(), 3u) << "the dangling link is skipped silently";
    EXPECT_EQ(warnings[0].rfind("MISMATCH a/b.txt \xE2\x80\x94 expected=" + SHA_ABC.substr(0, 16) + "... got=", 0), 0u);
    EXPECT_EQ(warnings[1], "MISSING a0 \xE2\x80\x94 in manifest but not on disk");
    EXPECT_EQ(warnings[2], "Verification FAILED: 6 matched, 1 mismatched, 1 missing, 2 extra, 0 errors");
    EXPECT_TRUE(cap.contains(LogLevel::debug, "OK B.txt \xE2\x80\x94 SHA-256 verified"));

    const Json d = r.to_dict();
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"ok", "matched", "mismatched", "missing", "extra", "errors",
                                                    "total_files_on_disk", "total_files_in_manifest",
                                                    "mismatched_files", "missing_files", "extra_files",
                                                    "error_files"}));
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["matched"], 6);
    EXPECT_EQ(d["extra_files"], Json({"Bnew", "zz-new"}));
}

TEST_F(Tree, VerifyEntryRules) {
    write_text(root / "f1", "abc");
    write_text(root / "f2", "abc");
    write_text(root / "f3", "abc");
    write_text(root / "skip.tmp", "abc");
    write_text(root / "nosum", "abc");
    fs::create_directories(root / "adir");
    fs::create_symlink("nowhere", root / "dangling");
    fs::create_symlink("f1", root / "to-f1");
    // Excluded entries are skipped before their value is looked at, so "not a map" does not throw.
    // An absent, empty or zero checksum also skips the entry, even when no such file exists. A
    // directory or a dangling link counts as missing, because neither leads to a regular file.
    const Json m = {{"files",
                     {{"f3", {{"checksum", SHA_ABC}}},
                      {"f1", {{"checksum", SHA_ABC}}},
                      {"skip.tmp", {{"checksum", "bogus"}}},
                      {"excluded-and-broken.tmp", "not a map"},
                      {"nosum", {{"checksum", ""}}},
                      {"f2", {{"checksum", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}}},
                      {"to-f1", {{"checksum", SHA_ABC}}},
                      {"adir", {{"checksum", SHA_ABC}}},
                      {"dangling", {{"checksum", SHA_ABC}}},
                      {"nothing", {{"checksum", "short"}}},
                      {"no-checksum-member", Json::object()},
                      {"zero", {{"checksum", 0}}}}}};
    LogCapture cap;
    const VerifyResult r = verify_manifest(root.string(), m, {"*.tmp"});
    EXPECT_EQ(r.matched, (std::vector<std::string>{"f3", "f1", "to-f1"}));  // manifest order
    EXPECT_EQ(r.mismatched, std::vector<std::string>{"f2"});                // upper case differs
    EXPECT_EQ(r.missing, (std::vector<std::string>{"adir", "dangling", "nothing"}));
    EXPECT_TRUE(r.extra.empty()) << "entries passed over still count as listed";
    // Every entry counts, skipped or not: 3 matched, 1 mismatched, 3 missing, 2 excluded and 3
    // without a usable checksum make 12.
    EXPECT_EQ(r.manifest_files, 12);
    EXPECT_EQ(r.total_files, 5);  // f1 f2 f3 nosum to-f1
    EXPECT_EQ(r.errors, std::vector<std::string>{});

    // An expected value shorter than 16 characters is printed whole, still followed by the dots.
    VerifyResult short_expected = verify_manifest(root.string(), {{"files", {{"f1", {{"checksum", "short"}}}}}});
    EXPECT_TRUE(cap.contains(LogLevel::warning, "MISMATCH f1 \xE2\x80\x94 expected=short... got=" +
                                                    SHA_ABC.substr(0, 16) + "..."));
    EXPECT_EQ(short_expected.mismatched, std::vector<std::string>{"f1"});
}

TEST_F(Tree, VerifyNeverLeavesTheRoot) {
    write_text(root / "inside" / "f", "abc");
    write_text(root / "outside", "abc");
    const std::string abs = (root / "outside").string();
    // The first two entries name a real file with the right checksum, so following them would
    // report a match. The others are different spellings around "f", and the one with a NUL would
    // open "f" if it were cut off as a C string.
    const Json m = {{"files",
                     {{"../outside", {{"checksum", SHA_ABC}}},
                      {abs, {{"checksum", SHA_ABC}}},
                      {"./f", {{"checksum", SHA_ABC}}},
                      {"sub//f", {{"checksum", SHA_ABC}}},
                      {"f/", {{"checksum", SHA_ABC}}},
                      {"", {{"checksum", SHA_ABC}}},
                      {std::string("f\0.x", 4), {{"checksum", SHA_ABC}}},
                      {"f", {{"checksum", SHA_ABC}}}}}};
    LogCapture cap;
    const VerifyResult r = verify_manifest((root / "inside").string(), m);
    EXPECT_EQ(r.matched, std::vector<std::string>{"f"});
    // Of the 8 entries only the plain "f" is accepted, so the other 7 are missing, not errors.
    EXPECT_EQ(r.missing.size(), 7u);
    EXPECT_TRUE(cap.contains(LogLevel::warning, "MISSING ../outside \xE2\x80\x94 in manifest but not on disk"));
}

TEST_F(Tree, VerifyShapes) {
    write_text(root / "a", "abc");
    write_text(root / "b", "abc");
    write_text(root / "c", "abc");
    LogCapture cap;
    const VerifyResult none = verify_manifest(root.string(), {{"version", "1.0"}});
    EXPECT_EQ(none.extra, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(none.total_files, 3);
    EXPECT_EQ(none.manifest_files, 0);
    // Extra files alone do not fail a verification, so a manifest without "files" passes with
    // three of them.
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(cap.messages(LogLevel::info, LOGGER), std::vector<std::string>{"Verification PASSED: 0/0 files match"});

    // An absent "files" member counts as no entries, but one that is present and null is an error.
    EXPECT_THROW(verify_manifest(root.string(), {{"files", nullptr}}), InvalidArgument);
    EXPECT_THROW(verify_manifest(root.string(), Json::array()), InvalidArgument);
    EXPECT_THROW(verify_manifest(root.string(), {{"files", {{"a", "not a map"}}}}), InvalidArgument);
    // File "a" exists, so its checksum has to be text. Existence is tested before the type, which
    // is why the next check reports "gone" as missing.
    EXPECT_THROW(verify_manifest(root.string(), {{"files", {{"a", {{"checksum", 5}}}}}}), InvalidArgument);
    // A non-text checksum of a missing file is just missing.
    EXPECT_EQ(verify_manifest(root.string(), {{"files", {{"gone", {{"checksum", 5}}}}}}).missing,
              std::vector<std::string>{"gone"});

    const VerifyResult fresh;
    EXPECT_EQ(fresh.to_dict(), Json::parse(R"({"ok": true, "matched": 0, "mismatched": 0, "missing": 0,
        "extra": 0, "errors": 0, "total_files_on_disk": 0, "total_files_in_manifest": 0,
        "mismatched_files": [], "missing_files": [], "extra_files": [], "error_files": []})"));
}

TEST(GeneratedAt, IsoUtcWithMicrosecondsUnlessZero) {
    using namespace std::chrono;
    const system_clock::time_point t{seconds(1714564800)};
    EXPECT_EQ(detail::iso_utc(t), "2024-05-01T12:00:00+00:00");
    // The fraction is padded to six digits, so one microsecond prints as .000001.
    EXPECT_EQ(detail::iso_utc(t + microseconds(1)), "2024-05-01T12:00:00.000001+00:00");
    EXPECT_EQ(detail::iso_utc(t + microseconds(123456)), "2024-05-01T12:00:00.123456+00:00");
}
