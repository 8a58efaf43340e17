// quorvadm policy: key generation, rotation, export and import, encryption,
// signing and verification, as real binary runs on a fresh HOME each; the
// keyring source in-process with the file-backed credential store.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "handlers.hpp"
#include "quorvadm.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/rule_vault/rule_vault.hpp"
#include "stderr_capture.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

// Checks the policy commands in two ways. The PolicyRun tests start the binary as a child process
// in a temporary HOME and compare exit status, both output streams and the files left under
// .quorvane. The PolicyKeyring tests call cmd_policy inside this process, because the credential
// store they install and manipulate exists only here. Within a test the runs build on each other's
// keys, configuration and policy files, so their order matters. The environ declaration serves
// PolicyRun, which copies this process's environment for the child.
extern char** environ;

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;

// Stands between a file name and its verdict in the output of verify: an em dash with one space on
// either side.
const std::string DASH = " \u2014 ";

using quorvane::testing::mode_of;

// One HOME per test; the binary runs with it as HOME and as its directory.
class PolicyRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (testing::test_home() / "home-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // mutable buffer. home_ is assigned only after success; on failure it stays empty and
        // TearDown has nothing to remove.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
    }
    void TearDown() override { fs::remove_all(home_); }

    // Runs the binary with home, or home_ when none is given, as both HOME and working directory,
    // so relative names in args resolve inside that home. Callers leave out the program path; args
    // is taken by value so that it can be put in front.
    ProcessResult run(std::vector<std::string> args, const fs::path& home = {}) {
        const fs::path h = home.empty() ? home_ : home;
        std::vector<std::string> env;
        // The inherited HOME is dropped before the new one is added. With two entries, the one a
        // lookup finds would depend on their order, and the child could touch the surrounding home
        // instead of the test's own.
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
        env.push_back("HOME=" + h.string());
        args.insert(args.begin(), QUORVADM_PATH);
        return run_process(args, {.timeout = std::chrono::seconds(30), .env = env, .cwd = h.string()});
    }
    // Compares both streams in full, so a stray line on the stream that should be silent fails
    // too. The checks do not abort, which lets one failure show status, stdout and stderr
    // together.
    void expect(const ProcessResult& r, int code, const std::string& out, const std::string& err) {
        EXPECT_EQ(r.exit_code, code);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
    fs::path state() const { return home_ / ".quorvane"; }
    // Creates missing parent directories first, so tests can place files deep in a tree in one
    // call. The path must be relative: joining an absolute one to home_ would discard home_ and
    // write outside the test's directory.
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((home_ / relative).parent_path());
        atomic_replace(home_ / relative, text, 0644);
    }
    std::string read(const fs::path& relative) { return read_file(home_ / relative); }
    // Reads the id of the key a policy file is encrypted under, which lets the rotation test tell
    // a file that was left alone from one that was re-encrypted.
    std::string kid_of(const fs::path& relative) {
        return parse_json(read(relative))["__encrypted"]["kid"].get<std::string>();
    }

    fs::path home_;
};

// No case here creates a key or changes the setup, so the cases do not depend on each other and
// new ones may be added anywhere, as long as they too are refused.
TEST_F(PolicyRun, RefusalsComeInTheirOrderWithTheirTexts) {
    write("p.json", R"({"a": 1})");
    // A directory must not pass for an input, key or export file. The trailing separator in
    // "adir/" also shows that names are normalised before they are printed.
    fs::create_directories(home_ / "adir");
    const std::string keys = (state() / "keys").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Where a case has two faults, its text pins which check comes first. Signing with both files
    // missing names the input, and signing with --encrypt and a bad signing key names that key
    // although no encryption key exists either. An empty --key falls back to the default path
    // under keys.
    const std::vector<Case> cases{
        {{"policy"},
         "Error: policy subcommand required (keygen, rotate-key, export-key, import-key, encrypt, decrypt, "
         "keygen-signing, sign, verify).\n"},
        {{"policy", "encrypt", "--input", "missing.json"}, "Error: Input file not found: missing.json\n"},
        {{"policy", "encrypt", "--input", "adir/"}, "Error: Input file not found: adir\n"},
        {{"policy", "encrypt", "--input", "./p.json"}, "Error: No encryption key found. Use 'policy keygen' first.\n"},
        {{"policy", "decrypt", "--input", "p.json"},
         "Error: No encryption key found. Use 'policy keygen' or 'policy import-key'.\n"},
        {{"policy", "rotate-key", "--re-encrypt"},
         "Error: No existing encryption key found. Use 'policy keygen' first.\n"},
        {{"policy", "export-key", "--output", "k"}, "Error: No encryption key found to export.\n"},
        {{"policy", "import-key", "--input", "p.json"}, "Error: p.json is not a policy key document.\n"},
        {{"policy", "import-key", "--input", "nothere"}, "Error: Key file not found: nothere\n"},
        {{"policy", "sign", "--input", "missing.json", "--key", "missing.key"},
         "Error: Input file not found: missing.json\n"},
        {{"policy", "sign", "--input", "p.json", "--key", ""},
         "Error: Signing key not found: " + keys + "/rule_sealer.key\n  Generate one with: quorvadm policy keygen-signing\n"},
        {{"policy", "sign", "--input", "p.json", "--key", "p.json", "--encrypt"},
         "Error: Cannot load signing key: p.json does not hold an Ed25519 private key in PEM form.\n"},
        {{"policy", "verify", "--input", "missing.json", "--all"}, "Error: Public key not found: " + keys + "/rule_sealer.pub\n"},
        {{"policy", "verify", "--pubkey", "adir"}, "Error: Public key not found: adir\n"},
        {{"policy", "verify", "--pubkey", "p.json"},
         "Error: Cannot load public key: p.json does not hold an Ed25519 public key in PEM form.\n"},
    };
    for (const auto& c : cases) {
        // The bare "policy" case has no second word, so the trace falls back to the first.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        expect(run(c.args), 1, "", c.err);
    }
    EXPECT_FALSE(fs::exists(state() / "config.json")) << "no refused command saves the configuration";
    EXPECT_FALSE(fs::exists(state() / "policy.key"));
}

// The first keygen supplies the key for the encryptions that follow; the forced keygen at the end
// must therefore come last, since it checks that a file written under the earlier key still opens.
TEST_F(PolicyRun, KeygenEncryptAndDecryptRoundTrip) {
    // The file is named in its normal form even when HOME ends in separators.
    expect(run({"policy", "keygen"}, fs::path(home_.string() + "//")), 0,
           "Policy encryption key generated and stored (file (" + (state() / "policy.key").string() + ")).\n", "");
    EXPECT_EQ(mode_of(state() / "policy.key"), 0600u);
    // A successful keygen does save the configuration, the counterpart of the check that refused
    // commands leave none.
    EXPECT_TRUE(fs::exists(state() / "config.json"));
    expect(run({"policy", "keygen"}), 1, "", "Error: An encryption key already exists. Use --force to overwrite.\n");

    write("team/p.json", "{\"zeta\": {\"y\": 1, \"x\": []}, \"1x\": true, \"Zed\": \"gr\u00fc\u00df\", \"alpha\": null}");
    expect(run({"policy", "encrypt", "--input", "./team//p.json", "--output", ""}), 0,
           "Encrypted: team/p.json -> team/p.policy.enc\n", "");
    Json file = parse_json(read("team/p.policy.enc"));
    // The input had no header, so the defaults are filled in. The header stays readable without
    // the key, and its fields keep this order, not a sorted one.
    EXPECT_EQ(file["__header"].dump(), R"({"format":"encrypted","priority":50,"mandatory":false})");

    // Decryption sorts keys by byte value at each level: 1x, Zed, __header, alpha, zeta, and
    // inside zeta x before y. The sample was written out of order for this. The text has no final
    // newline; stdout gets one added, while the output file does not.
    const std::string plain =
        "{\n  \"1x\": true,\n  \"Zed\": \"gr\u00fc\u00df\",\n  \"__header\": {\n    \"format\": \"encrypted\",\n"
        "    \"mandatory\": false,\n    \"priority\": 50\n  },\n  \"alpha\": null,\n  \"zeta\": {\n    \"x\": [],\n"
        "    \"y\": 1\n  }\n}";
    expect(run({"policy", "decrypt", "--input", "team/p.policy.enc"}), 0, plain + "\n", "");
    expect(run({"policy", "decrypt", "--input", "team/p.policy.enc", "--output", "out.json"}), 0,
           "Decrypted: team/p.policy.enc -> out.json\n", "");
    EXPECT_EQ(read("out.json"), plain);
    // The decrypted text is as sensitive as the key protects it to be, so the file must be
    // readable by its owner alone.
    EXPECT_EQ(mode_of(home_ / "out.json"), 0600u);

    // A header of its own keeps its values, null included; "format" is forced.
    write("h.json", R"({"__header": {"format": "plain", "priority": null, "owner": "ops"}, "r": 1})");
    expect(run({"policy", "encrypt", "--input", "h.json", "--output", "h.enc"}), 0, "Encrypted: h.json -> h.enc\n", "");
    // Given fields keep their positions, and mandatory, which the input lacked, is appended with
    // its default. A null priority counts as given and is not replaced by 50.
    EXPECT_EQ(parse_json(read("h.enc"))["__header"].dump(), R"({"format":"encrypted","priority":null,"owner":"ops","mandatory":false})");

    // keygen --force retires the key: the file stays readable.
    expect(run({"policy", "keygen", "--force"}), 0,
           "Policy encryption key generated and stored (file (" + (state() / "policy.key").string() + ")).\n", "");
    expect(run({"policy", "decrypt", "--input", "team/p.policy.enc"}), 0, plain + "\n", "");
}

TEST_F(PolicyRun, BadInputsAndTamperedFilesAreRefused) {
    ASSERT_EQ(run({"policy", "keygen"}).exit_code, 0);
    // The text after the byte-order mark is valid JSON, so the mark alone must cause the refusal.
    write("bom.json", "\xef\xbb\xbf{}");
    write("broken.json", "{\n  \"a\": tru\n}");
    for (const auto& [name, reason] : {std::pair{"bom.json", "not valid JSON: it starts with a byte-order mark"},
                                       std::pair{"broken.json", "not valid JSON at the end of line 2"}}) {
        ProcessResult r = run({"policy", "encrypt", "--input", name});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string("Error: Cannot read input file: ") + reason + "\n");
        EXPECT_EQ(r.out, "");
    }
    write("p.json", R"({"a": 1})");
    ASSERT_EQ(run({"policy", "encrypt", "--input", "p.json"}).exit_code, 0);
    // The missing directories are not created for the user. Only the beginning of the message is
    // compared, as the rest depends on how the write failed.
    ProcessResult r = run({"policy", "decrypt", "--input", "p.policy.enc", "--output", "no/such/dir/x.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Cannot write output file: ")) << r.err;

    Json doc = parse_json(read("p.policy.enc"));
    // The header can be read in the clear but is bound to the ciphertext. Changing priority from
    // 50 to 1, with the encrypted part untouched, must make decryption fail.
    doc["__header"]["priority"] = 1;
    write("t.policy.enc", to_pretty_json(doc));
    r = run({"policy", "decrypt", "--input", "t.policy.enc"});
    EXPECT_EQ(r.exit_code, 1);
    // A failed decryption must put nothing on stdout, where a script might take partial output for
    // the policy.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Decryption of t.policy.enc failed: the file was altered or was not written with this key.\n");
    r = run({"policy", "decrypt", "--input", "p.json"});
    EXPECT_EQ(r.err, "Error: p.json is not an encrypted policy file.\n");
}

TEST_F(PolicyRun, ADamagedKeyFileIsReportedAndReplacedOnlyWithForce) {
    config::ensure_config_dir();
    // Any content that is not a key document will do. The two commands below report the same
    // damage but give different advice: keygen points to its own --force, encrypt to the commands
    // that can replace the key.
    write(".quorvane/policy.key", "garbage");
    const std::string where = "The policy key file " + (state() / "policy.key").string() + " is not a policy key document.";
    expect(run({"policy", "keygen"}), 1, "", "Error: " + where + " Use --force to replace it.\n");
    write("p.json", "{}");
    expect(run({"policy", "encrypt", "--input", "p.json"}), 1, "",
           "Error: " + where + " Replace it with 'policy keygen --force' or 'policy import-key'.\n");

    ProcessResult r = run({"policy", "keygen", "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("moved aside"), std::string::npos) << r.err;
    int aside = 0;
    // The comparison adds 1 only when the file still holds the damaged bytes, so the total is 1
    // for one copy kept unchanged. A file with the right prefix but other content would add 0.
    for (const auto& e : fs::directory_iterator(state()))
        if (e.path().filename().string().starts_with("policy.key.corrupt-")) aside += read_file(e.path()) == "garbage";
    EXPECT_EQ(aside, 1);
    // The replacement must be a usable key, not just a file in the old one's place.
    EXPECT_EQ(run({"policy", "encrypt", "--input", "p.json"}).exit_code, 0);
}

TEST_F(PolicyRun, RotationKeepsOldFilesReadableAndReEncryptReportsWhatItCouldNotDo) {
    ASSERT_EQ(run({"policy", "keygen"}).exit_code, 0);
    // The files go into the policy directory because that is where rotate-key --re-encrypt looks.
    // The one in sub proves that subdirectories are covered.
    write(".quorvane/policies/a.json", R"({"a": 1})");
    write(".quorvane/policies/sub/b.json", R"({"b": 2})");
    ASSERT_EQ(run({"policy", "encrypt", "--input", ".quorvane/policies/a.json"}).exit_code, 0);
    ASSERT_EQ(run({"policy", "encrypt", "--input", ".quorvane/policies/sub/b.json"}).exit_code, 0);
    const std::string first = kid_of(".quorvane/policies/a.policy.enc");

    ProcessResult r = run({"policy", "rotate-key"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The new key id cannot be known beforehand, so the comparison stops right after the arrow.
    EXPECT_TRUE(r.out.starts_with("Policy encryption key rotated (key id " + first + " -> ")) << r.out;
    // A plain rotation leaves policy files as they are: the file still names the first key and is
    // opened with the retired copy of it.
    EXPECT_EQ(kid_of(".quorvane/policies/a.policy.enc"), first);
    EXPECT_EQ(run({"policy", "decrypt", "--input", ".quorvane/policies/a.policy.enc"}).exit_code, 0);

    // This is valid JSON but not an encrypted policy. It is counted by its name, giving 2 of 3,
    // and reported on stderr, yet the run still ends with status 0.
    write(".quorvane/policies/zz.policy.enc", "{}");
    r = run({"policy", "rotate-key", "--re-encrypt"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Re-encrypted 2 of 3 encrypted policy files"), std::string::npos) << r.out;
    // The path appears twice: once as the prefix of the report line and once inside the error
    // message itself.
    EXPECT_EQ(r.err, "  Error: " + (state() / "policies/zz.policy.enc").string() + ": " +
                         (state() / "policies/zz.policy.enc").string() + " is not an encrypted policy file.\n");
    const std::string current = kid_of(".quorvane/policies/a.policy.enc");
    EXPECT_NE(current, first);
    // Both files must end under the same key. Two rotations have happened by now, so a.policy.enc
    // moved from the first key straight to the third.
    EXPECT_EQ(kid_of(".quorvane/policies/sub/b.policy.enc"), current);
    expect(run({"policy", "decrypt", "--input", ".quorvane/policies/sub/b.policy.enc"}), 0,
           "{\n  \"__header\": {\n    \"format\": \"encrypted\",\n    \"mandatory\": false,\n    \"priority\": 50\n  },\n"
           "  \"b\": 2\n}\n",
           "");
}

// Each rotation is its own process, so a lock held only within one process could not pass this
// test; the read and the replacement of policy.key must be kept together across processes.
TEST_F(PolicyRun, RotationsAtTheSameTimeLoseNoKey) {
    ASSERT_EQ(run({"policy", "keygen"}).exit_code, 0);
    constexpr int RUNS = 6;
    // Starting at -1 keeps a run that never stored its status from looking like success.
    std::vector<int> codes(RUNS, -1);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so the vector needs no lock. The index is captured by
    // value because the loop changes i while the threads are running.
    for (int i = 0; i < RUNS; ++i) threads.emplace_back([&, i] { codes[i] = run({"policy", "rotate-key"}).exit_code; });
    for (auto& t : threads) t.join();
    for (int code : codes) EXPECT_EQ(code, 0);
    Json doc = parse_json(read(".quorvane/policy.key"));
    // One keygen and six rotations make seven keys: one current and six retired. If two runs had
    // started from the same document, the later write would drop the other's key and the count
    // would fall below six.
    EXPECT_EQ(doc["retired"].size(), std::size_t(RUNS)) << "every replaced key is still there";
}

TEST_F(PolicyRun, ExportedKeyImportedElsewhereDecryptsTheSameFiles) {
    ASSERT_EQ(run({"policy", "keygen"}).exit_code, 0);
    write("p.json", R"({"a": 1})");
    // Encrypting before the rotation makes this file depend on the retired key, so the decryption
    // in the other home succeeds only if the export carries retired keys too.
    ASSERT_EQ(run({"policy", "encrypt", "--input", "p.json"}).exit_code, 0);
    ASSERT_EQ(run({"policy", "rotate-key"}).exit_code, 0);
    fs::create_directories(home_ / "a" / "b");
    // An existing directory counts as an existing file here and is refused. The next run shows
    // that "." and a trailing separator are also removed from the target name.
    expect(run({"policy", "export-key", "--output", "a//b/"}), 1, "",
           "Error: Refusing to overwrite existing file a/b.\n");
    expect(run({"policy", "export-key", "--output", "a//b/./k.bak/"}), 0,
           "Key exported to a/b/k.bak -- store securely offline.\n", "");
    EXPECT_EQ(mode_of(home_ / "a/b/k.bak"), 0600u);

    std::string other_tmpl = (testing::test_home() / "other-XXXXXX").string();
    ASSERT_NE(::mkdtemp(other_tmpl.data()), nullptr);
    const fs::path other = other_tmpl;
    // The path must be absolute, because the import runs with the other home as its working
    // directory.
    const fs::path backup = home_ / "a/b/k.bak";
    expect(run({"policy", "import-key", "--input", backup.string()}, other), 0,
           "Key imported from " + backup.string() + ".\n", "");
    EXPECT_TRUE(fs::exists(other / ".quorvane" / "config.json"));
    ProcessResult r = run({"policy", "decrypt", "--input", (home_ / "p.policy.enc").string()}, other);
    EXPECT_EQ(r.exit_code, 0) << r.err << " (the key retired by the rotation came along)";
    // TearDown knows only home_, so the second home is removed here. The checks after its creation
    // do not abort the test, so a failed one still reaches this line.
    fs::remove_all(other);
}

// The order carries the test: signing with --encrypt is tried before and after a policy key
// exists, and p.json stays unsigned until the in-place signing near the end.
TEST_F(PolicyRun, SigningInThreeFormsAndVerifyingOneFile) {
    const std::string keys = (state() / "keys").string();
    expect(run({"policy", "keygen-signing"}), 0,
           "Signing keypair generated:\n  Private key: " + keys + "/rule_sealer.key  (keep offline!)\n"
           "  Public key:  " + keys + "/rule_sealer.pub  (distribute to daemon machines)\n", "");
    EXPECT_EQ(mode_of(state() / "keys"), 0700u);
    EXPECT_EQ(mode_of(state() / "keys/rule_sealer.key"), 0600u);
    ProcessResult again = run({"policy", "keygen-signing"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(again.err.starts_with("Error: A signing keypair already exists in ")) << again.err;

    write("p.json", R"({"rules": ["x"], "__header": {"priority": 1}})");
    // With --binary the default output is p.policy.signed, a new file, so p.json itself is not
    // changed.
    expect(run({"policy", "sign", "--input", "./p.json", "--binary"}), 0, "Signed (binary): p.json -> p.policy.signed\n", "");
    expect(run({"policy", "sign", "--input", "p.json", "--output", "s.json"}), 0, "Signed: p.json -> s.json\n", "");
    // The signing keypair does not serve for encryption; --encrypt needs the separate policy key,
    // which does not exist yet.
    expect(run({"policy", "sign", "--input", "p.json", "--encrypt", "--binary"}), 1, "",
           "Error: No encryption key found. Use 'policy keygen' first.\n");
    ASSERT_EQ(run({"policy", "keygen"}).exit_code, 0);
    expect(run({"policy", "sign", "--input", "p.json", "--encrypt", "--binary", "--output", ""}), 0,
           "Signed+encrypted: p.json -> p.policy.enc\n", "");
    write("list.json", "[]");
    expect(run({"policy", "sign", "--input", "list.json"}), 1, "",
           "Error: Signing failed: list.json does not hold a JSON object.\n");

    expect(run({"policy", "verify", "--input", "s.json"}), 0, "PASS: s.json" + DASH + "signature valid\n", "");
    expect(run({"policy", "verify", "--input", "p.policy.signed", "--pubkey", ""}), 0,
           "PASS: p.policy.signed" + DASH + "signature valid\n", "");
    // p.json was signed only into other files, so it carries no signature itself. A FAIL verdict
    // goes to stdout with status 1, while a file that cannot be judged gives an Error line on
    // stderr.
    expect(run({"policy", "verify", "--input", "p.json"}), 1, "FAIL: p.json" + DASH + "invalid signature\n", "");
    // The signature is made first and encrypted along with the policy, so it verifies on the
    // decrypted copy but cannot be checked on p.policy.enc.
    ASSERT_EQ(run({"policy", "decrypt", "--input", "p.policy.enc", "--output", "d.json"}).exit_code, 0);
    expect(run({"policy", "verify", "--input", "d.json"}), 0, "PASS: d.json" + DASH + "signature valid\n", "");
    expect(run({"policy", "verify", "--input", "p.policy.enc"}), 1, "",
           "Error: encrypted policy; decrypt it to verify its signature\n");
    Json doc = parse_json(read("s.json"));
    // One list element changed from x to y after signing is enough to void the signature.
    doc["rules"][0] = "y";
    write("t.json", to_pretty_json(doc));
    expect(run({"policy", "verify", "--input", "t.json"}), 1, "FAIL: t.json" + DASH + "invalid signature\n", "");

    // Plain signing without --output signs the file in place.
    expect(run({"policy", "sign", "--input", "p.json", "--output", ""}), 0, "Signed: p.json -> p.json\n", "");
    // The same file failed verification above. Signing it in place any earlier would turn that
    // expected FAIL into a PASS.
    expect(run({"policy", "verify", "--input", "p.json"}), 0, "PASS: p.json" + DASH + "signature valid\n", "");

    // Both signing keys exist by now, so what is refused is the call with neither --input nor
    // --all.
    ProcessResult none = run({"policy", "verify"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.starts_with("Error: ")) << none.err;
}

TEST_F(PolicyRun, VerifyAllChecksThePolicyFilesOfThePolicyDirectoryInOrder) {
    ASSERT_EQ(run({"policy", "keygen-signing"}).exit_code, 0);
    // With --all the --input value is not looked at: ignored.json does not exist, yet the
    // complaint is about the policy directory. The keypair must be there first, or the missing
    // public key would be reported instead.
    ProcessResult r = run({"policy", "verify", "--all", "--input", "ignored.json"});
    expect(r, 1, "", "Error: Policy directory not found: " + (state() / "policies").string() + "\n");

    write("src.json", R"({"r": 1})");
    fs::create_directories(state() / "policies");
    ASSERT_EQ(run({"policy", "sign", "--input", "src.json", "--output", ".quorvane/policies/a.json"}).exit_code, 0);
    ASSERT_EQ(run({"policy", "sign", "--input", "src.json", "--binary", "--output", ".quorvane/policies/b.policy.signed"})
                  .exit_code,
              0);
    write(".quorvane/policies/B.json", R"({"unsigned": true})");
    write(".quorvane/policies/bad.json", "{");
    // These names must not be picked up: an upper-case extension, an encrypted policy, a backup
    // suffix and a bare extension. Each holds broken JSON, so one taken by mistake would add a
    // line and change the totals.
    for (const char* ignored : {"A.JSON", "c.policy.enc", "d.json.bak", ".json"}) write(fs::path(".quorvane/policies") / ignored, "{");
    // A directory with a matching name does get picked up. It cannot be read and counts as a
    // failure, unlike bad.json, which is read but not parsed and counts as a skip.
    fs::create_directories(state() / "policies/e.json");
    r = run({"policy", "verify", "--all"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    // The reason is plain: no JSON library wording, no excerpt of the file.
    const std::string skipped = "  SKIP: bad.json" + DASH + "not valid JSON at line 1, column 2\n";
    // Names are ordered by byte value, so B.json comes before a.json. The five entries are two
    // passes, two failures and one skip, and the failures make the status 1.
    EXPECT_EQ(r.out, "  FAIL: B.json" + DASH + "invalid signature\n  PASS: a.json\n  PASS: b.policy.signed\n" + skipped +
                         "  FAIL: e.json" + DASH + "read " + (state() / "policies/e.json").string() +
                         ": Is a directory\n\nTotal: 5, Passed: 2, Failed: 2, Skipped: 1\n");

    // Skips alone never fail the run; a policy_dir of the configuration wins.
    fs::remove(state() / "policies/B.json");
    // With both failing entries gone, two passes and the skipped bad.json remain, which must give
    // status 0.
    fs::remove(state() / "policies/e.json");
    EXPECT_EQ(run({"policy", "verify", "--all"}).exit_code, 0);
    fs::create_directories(home_ / "elsewhere");
    // The path is pasted into the JSON text without escaping, so it must not contain quotes or
    // backslashes. The chosen directory is empty, and zero files count as success.
    write(".quorvane/config.json", R"({"policy_dir": ")" + (home_ / "elsewhere").string() + R"("})");
    expect(run({"policy", "verify", "--all"}), 0, "\nTotal: 0, Passed: 0, Failed: 0, Skipped: 0\n", "");
}

// --- the keyring source, in-process with the file-backed credential store ---

Outcome run_policy(const std::vector<std::string>& words) {
    // Parsing happens inside the captured call, so a refusal by the parser would also come back as
    // an Outcome. The words start with the subcommand, without a program name.
    return run_captured([&] {
        ParsedArgs args = build_parser()->parse(words);
        cmd_policy(args, "127.0.0.1", 19222);
    });
}

class PolicyKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_shared<credentials::FileCredentialStore>(testing::test_home() / "keyring.json");
        credentials::set_credential_store(store_);
    }
    // These tests share one home instead of having their own. The configuration directory and the
    // store's file must both go, or the next test would find a key already present.
    void TearDown() override {
        credentials::set_credential_store(nullptr);
        fs::remove_all(config::CONFIG_DIR());
        fs::remove(testing::test_home() / "keyring.json");
    }
    // The installed store is this same object, so a test can set available or refuse_store between
    // two commands and the next command sees it.
    std::shared_ptr<credentials::FileCredentialStore> store_;
};

TEST_F(PolicyKeyring, UnavailableStoreIsRefusedBeforeAnythingElse) {
    store_->available = false;
    // No key exists, so rotate-key would be refused for that reason as well; the keyring message
    // shows that availability is checked first.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"policy", "keygen", "--keyring", "--force"},
                                                  {"policy", "rotate-key", "--keyring"}}) {
        Outcome o = run_policy(words);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Error: OS keyring is not available. Cannot use --keyring mode.\n");
    }
    EXPECT_FALSE(fs::exists(config::CONFIG_FILE()));
}

TEST_F(PolicyKeyring, KeyLivesInTheStoreAndTheSourceIsSavedOnlyOnSuccess) {
    Outcome o = run_policy({"policy", "keygen", "--keyring"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Policy encryption key generated and stored (OS keyring).\n");
    EXPECT_EQ(config::load_config().policy_encryption_key_source, "keyring");
    EXPECT_FALSE(fs::exists(config::DEFAULT_POLICY_KEY_FILE()));
    EXPECT_TRUE(store_->retrieve_secret(rule_vault::KEYRING_ENTRY).has_value());

    // Without --keyring the saved source still holds, and the message names the file.
    o = run_policy({"policy", "keygen", "--force"});
    EXPECT_EQ(o.out, "Policy encryption key generated and stored (file (" + config::DEFAULT_POLICY_KEY_FILE().string() + ")).\n");
    EXPECT_EQ(config::load_config().policy_encryption_key_source, "keyring");
    EXPECT_FALSE(fs::exists(config::DEFAULT_POLICY_KEY_FILE()));
    auto keys = rule_vault::load_key(config::load_config());
    ASSERT_TRUE(keys);
    // The forced keygen kept the key it replaced, so exactly one is retired.
    EXPECT_EQ(keys->retired.size(), 1u);

    // A store that refuses: the error line, and the configuration untouched.
    fs::remove(config::CONFIG_FILE());
    // The key from the earlier runs is still in the store, so the rotation gets as far as storing.
    // The configuration was removed just before, so a file found afterwards could only come from
    // the failed command.
    store_->refuse_store = true;
    o = run_policy({"policy", "rotate-key", "--keyring"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: The OS keyring refused to store the policy encryption key.\n");
    EXPECT_FALSE(fs::exists(config::CONFIG_FILE()));
}

TEST_F(PolicyKeyring, SwitchingAFileKeyToTheKeyringKeepsItsFilesReadable) {
    ASSERT_EQ(run_policy({"policy", "keygen"}).code, 0);
    const fs::path policy = testing::test_home() / "k.json";
    atomic_replace(policy, R"({"a": 1})");
    ASSERT_EQ(run_policy({"policy", "encrypt", "--input", policy.string()}).code, 0);

    // The keyring is empty, so the file key is found and --force is needed.
    Outcome o = run_policy({"policy", "keygen", "--keyring"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: An encryption key already exists. Use --force to overwrite.\n");
    ASSERT_EQ(run_policy({"policy", "keygen", "--keyring", "--force"}).code, 0);
    // The policy was encrypted under the file key, so this works only if the switch to the keyring
    // kept that key available.
    o = run_policy({"policy", "decrypt", "--input", (testing::test_home() / "k.policy.enc").string()});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("\"a\": 1"), std::string::npos) << o.out;
    // These two files lie in the shared home itself, outside what TearDown removes.
    fs::remove(policy);
    fs::remove(testing::test_home() / "k.policy.enc");
}

}  // namespace
}  // namespace quorvane::quorvadm
