// quorvadm policy: the policy encryption key, the signing keypair, and the
// encryption, decryption, signing and verification of policy files.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action_table.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/json_reason.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/rule_cipher/rule_cipher.hpp"
#include "quorvane/rule_sealer/rule_sealer.hpp"
#include "quorvane/rule_vault/rule_vault.hpp"

namespace quorvane::quorvadm {

namespace {

namespace fs = std::filesystem;
using rule_cipher::PolicyKeys;

// The separator between a file's name and its verdict.
constexpr const char* DASH = " \u2014 ";

// A path as messages show it: "." components and repeated or trailing
// separators dropped, ".." kept; the empty text is ".".
std::string path_text(std::string_view text) {
    // Walks the text one component at a time and rebuilds it: "./a//b/../c/" becomes "a/b/../c".
    // The ".." stays because b may be a symbolic link, and then "b/.." is not the directory that
    // holds b.
    std::string out;
    std::size_t i = 0;
    if (text.starts_with("/")) {
        // Exactly two leading slashes are kept, since POSIX lets a system give them a special
        // meaning; three or more fold into one. So "//a" stays "//a" and "///a" becomes "/a".
        out = text.starts_with("//") && !text.starts_with("///") ? "//" : "/";
        while (i < text.size() && text[i] == '/') ++i;
    }
    // Tells whether a separator is due. Testing out for emptiness would not do, because it may
    // already hold the root slash, and "/a" would come out as "//a".
    bool first = true;
    while (i < text.size()) {
        std::size_t end = text.find('/', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(i, end - i);
        if (!part.empty() && part != ".") {
            if (!first) out += '/';
            out += part;
            first = false;
        }
        // After the last component end equals the size, so i lands one past it and the loop
        // condition stops the walk before text is read again.
        i = end + 1;
    }
    // Only relative texts such as "", "." or "./" leave out empty; "/" has already put its root
    // there.
    return out.empty() ? "." : out;
}

fs::path as_path(std::string_view text) { return fs::path(path_text(text)); }

// The state paths follow $HOME, which may hold doubled or trailing separators.
fs::path keys_dir() { return as_path(config::KEYS_DIR().string()); }

// An option that is none or empty counts as not given.
std::optional<std::string> given(const ParsedArgs& args, std::string_view field) {
    auto value = args.text(field);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// Goes through given() so that an empty option means absent. Passing it straight to as_path would
// turn it into ".", the current directory.
std::optional<fs::path> optional_path(const ParsedArgs& args, std::string_view field) {
    if (auto text = given(args, field)) return as_path(*text);
    return std::nullopt;
}

// The error_code overload makes a failed lookup answer false instead of throwing. A missing path,
// a directory and an unreachable path therefore look the same to callers. Symbolic links are
// followed.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A damaged key store gets the same one-line report in every action.
std::optional<PolicyKeys> load_key(const config::AppConfig& config) {
    // An empty result means no key and is left to the caller, which words its own message; only a
    // damaged store ends the command here.
    try {
        return rule_vault::load_key(config);
    } catch (const rule_vault::KeyStoreCorrupt& e) {
        fail("Error: " + e.message() + " Replace it with 'policy keygen --force' or 'policy import-key'.");
    }
}

void require_keyring() {
    if (!credentials::is_keyring_available()) fail("Error: OS keyring is not available. Cannot use --keyring mode.");
}

// The key source is switched in the loaded config first, so the check for an existing key and the
// storing both work with the chosen source. The config is written back last.
void _policy_keygen(const ParsedArgs& args) {
    config::AppConfig config = config::load_config();
    const bool keyring = args.flag("keyring");
    const bool force = args.flag("force");
    if (keyring) {
        require_keyring();
        config.policy_encryption_key_source = "keyring";
    }
    try {
        // Calls rule_vault directly, not the local load_key, which would end the command on a
        // damaged store even under --force. An intact key stops the command unless --force is
        // given.
        if (rule_vault::load_key(config) && !force)
            fail("Error: An encryption key already exists. Use --force to overwrite.");
    } catch (const rule_vault::KeyStoreCorrupt& e) {
        // --force replaces a damaged store; the damaged copy is kept aside.
        if (!force) fail("Error: " + e.message() + " Use --force to replace it.");
    }
    const rule_vault::PolicyKey key = rule_vault::generate_key();
    try {
        rule_vault::store_key(key, config);
    } catch (const InvalidArgument& e) {
        fail("Error: " + e.message());
    } catch (const RuntimeFailure& e) {
        fail("Error: " + e.message());
    }
    // Reached only once the key is stored, so a store_key failure leaves the saved config naming
    // its former source.
    config::save_config(config);
    const std::string place =
        keyring ? "OS keyring" : "file (" + path_text(config::DEFAULT_POLICY_KEY_FILE().string()) + ")";
    print_line("Policy encryption key generated and stored (" + place + ").");
}

void _policy_rotate_key(const ParsedArgs& args) {
    config::AppConfig config = config::load_config();
    const bool keyring = args.flag("keyring");
    const bool re_encrypt = args.flag("re_encrypt");
    if (keyring) {
        require_keyring();
        config.policy_encryption_key_source = "keyring";
    }
    // Rotation needs a key to start from. The local load_key also reports a damaged store here,
    // before rotate_key is called.
    if (!load_key(config)) fail("Error: No existing encryption key found. Use 'policy keygen' first.");
    rule_vault::RotationResult result;
    try {
        result = rule_vault::rotate_key(config, re_encrypt);
    } catch (const InvalidArgument& e) {
        fail("Error: " + e.message());
    } catch (const RuntimeFailure& e) {
        fail("Error: " + e.message());
    }
    // Failure arrives in two ways: as an exception, handled above, or as this status. Both end the
    // command before the config is saved. Entries in result.errors do not: they are printed as
    // warnings after the result message, and the function then returns normally.
    if (result.status == "error") fail("Error: " + result.message);
    config::save_config(config);
    print_line(result.message);
    for (const auto& item : result.errors) warn("  Error: " + item);
}

void _policy_export_key(const ParsedArgs& args) {
    config::AppConfig config = config::load_config();
    const fs::path path = as_path(args.text("output").value_or(""));
    try {
        rule_vault::export_key(config, path);
    } catch (const RuntimeFailure& e) {
        fail("Error: " + e.message());
    }
    print_line("Key exported to " + path.string() + " -- store securely offline.");
}

void _policy_import_key(const ParsedArgs& args) {
    config::AppConfig config = config::load_config();
    const fs::path path = as_path(args.text("input").value_or(""));
    try {
        rule_vault::import_key(path, config);
    } catch (const RuntimeFailure& e) {
        fail("Error: " + e.message());
    }
    // Comes after the import so that a failed one leaves the config file as it was.
    config::save_config(config);
    print_line("Key imported from " + path.string() + ".");
}

// What encrypt and decrypt share: the paths and the key, checked in order.
struct CipherJob {
    fs::path input;
    // Empty when no output was named. _policy_encrypt then derives a name from the input, while
    // _policy_decrypt prints to standard output.
    std::optional<fs::path> output;
    PolicyKeys keys;
};

// The caller supplies the missing-key text because the advice differs: decrypting also suggests
// importing a key. The input is checked before the key store is opened, so a mistyped path is
// reported first.
CipherJob prepare_cipher_job(const ParsedArgs& args, const std::string& missing_key) {
    config::AppConfig config = config::load_config();
    const fs::path input = as_path(args.text("input").value_or(""));
    const std::optional<fs::path> output = optional_path(args, "output");
    if (!is_file(input)) fail("Error: Input file not found: " + input.string());
    auto keys = load_key(config);
    if (!keys) fail(missing_key);
    return {input, output, std::move(*keys)};
}

void _policy_encrypt(const ParsedArgs& args) {
    auto [input, output, keys] = prepare_cipher_job(args, "Error: No encryption key found. Use 'policy keygen' first.");

    std::string text;
    Json document;
    try {
        text = read_file(input);
    } catch (const SystemFailure& e) {
        fail("Error: Cannot read input file: " + e.message());
    }
    // Checked ahead of parsing so that bad encoding gets its own message. This and the object
    // checks below throw InvalidArgument to the caller instead of calling fail.
    if (!is_valid_utf8(text)) throw InvalidArgument(input.string() + " is not valid UTF-8 text.");
    try {
        document = parse_json(text);
    } catch (const ParseError& e) {
        fail("Error: Cannot read input file: " + plain_json_error(e.message()));
    }
    if (!document.is_object()) throw InvalidArgument(input.string() + " does not hold a JSON object.");

    // The header is handed to the cipher apart from the body, so it is lifted out here. With
    // {"__header": {"a": 1}, "b": 2}, header becomes {"a": 1} and document keeps {"b": 2}. A file
    // without the member starts from an empty header.
    Json header = Json::object();
    if (auto it = document.find(rule_cipher::HEADER_MEMBER); it != document.end()) {
        header = std::move(*it);
        // The value must be moved out before this, since erasing the member invalidates the
        // iterator.
        document.erase(std::string(rule_cipher::HEADER_MEMBER));
        if (!header.is_object()) throw InvalidArgument("The \"__header\" of " + input.string() + " is not an object.");
    }
    rule_cipher::complete_encrypted_header(header);
    if (!output) output = rule_cipher::derive_policy_output(input, rule_cipher::ENCRYPTED_SUFFIX);
    try {
        rule_cipher::write_encrypted_policy(*output, document, header, keys);
    } catch (const std::exception& e) {
        fail(std::string("Error: Encryption failed: ") + e.what());
    }
    print_line("Encrypted: " + input.string() + " -> " + output->string());
}

void _policy_decrypt(const ParsedArgs& args) {
    auto [input, output, keys] =
        prepare_cipher_job(args, "Error: No encryption key found. Use 'policy keygen' or 'policy import-key'.");

    // Declared outside the try block because both are used after it; std::tie fills them from the
    // returned pair.
    Json header, body;
    try {
        std::tie(header, body) = rule_cipher::decrypt_policy(input, keys);
    } catch (const rule_cipher::PolicyDecryptionError& e) {
        fail("Error: " + e.message());
    }
    // Reverses the lifting done in _policy_encrypt: the header returns to the body as a member,
    // giving one JSON object again.
    body[std::string(rule_cipher::HEADER_MEMBER)] = std::move(header);
    const std::string text = rule_cipher::sorted_pretty_json(body);
    // Returns without the "Decrypted" line, so that this function adds nothing but the JSON to
    // standard output and the result can be piped.
    if (!output) {
        print_line(text);
        return;
    }
    try {
        // The plaintext of a protected policy: a new file is for its owner only.
        rule_cipher::write_policy_file(*output, text, 0600);
    } catch (const SystemFailure& e) {
        fail("Error: Cannot write output file: " + e.message());
    }
    print_line("Decrypted: " + input.string() + " -> " + output->string());
}

void _policy_keygen_signing(const ParsedArgs&) {
    std::pair<fs::path, fs::path> paths;
    try {
        paths = rule_sealer::generate_signing_keypair(keys_dir());
    } catch (const std::exception& e) {
        fail(std::string("Error: ") + e.what());
    }
    // The order of the pair matters: first is the private key and second the public one. Swapping
    // them would tell the user to hand out the private key.
    print_line("Signing keypair generated:\n"
               "  Private key: " + paths.first.string() + "  (keep offline!)\n" +
               "  Public key:  " + paths.second.string() + "  (distribute to daemon machines)");
}

// Without --key it uses PRIVATE_KEY_NAME in keys_dir(), the directory that _policy_keygen_signing
// gives to the key generator. Input and key file are both checked before the key is loaded.
void _policy_sign(const ParsedArgs& args) {
    const fs::path input = as_path(args.text("input").value_or(""));
    const fs::path key_path =
        optional_path(args, "key").value_or(keys_dir() / rule_sealer::PRIVATE_KEY_NAME);
    const std::optional<fs::path> output = optional_path(args, "output");
    const bool encrypt = args.flag("encrypt");
    const bool binary = args.flag("binary");

    if (!is_file(input)) fail("Error: Input file not found: " + input.string());
    if (!is_file(key_path)) {
        // The message takes two lines, so warn prints the first and fail prints the second and
        // ends the command.
        warn("Error: Signing key not found: " + key_path.string());
        fail("  Generate one with: quorvadm policy keygen-signing");
    }
    std::optional<rule_sealer::SigningKey> key;
    try {
        key = rule_sealer::load_signing_private_key(key_path);
    } catch (const std::exception& e) {
        fail(std::string("Error: Cannot load signing key: ") + e.what());
    }
    try {
        // The branches are tried in order: --encrypt wins when --binary is given too, and plain
        // signed JSON is what remains with neither. Only the encrypting branch loads the config
        // and needs the policy key. An empty output leaves the choice of path to rule_sealer,
        // which returns the path written.
        if (encrypt) {
            config::AppConfig config = config::load_config();
            auto keys = rule_vault::load_key(config);
            if (!keys) fail("Error: No encryption key found. Use 'policy keygen' first.");
            fs::path written = rule_sealer::sign_encrypted_policy(input, *key, *keys, output);
            print_line("Signed+encrypted: " + input.string() + " -> " + written.string());
        } else if (binary) {
            fs::path written = rule_sealer::sign_to_binary(input, *key, output);
            print_line("Signed (binary): " + input.string() + " -> " + written.string());
        } else {
            fs::path written = rule_sealer::sign_plaintext_json(input, *key, output);
            print_line("Signed: " + input.string() + " -> " + written.string());
        }
    } catch (const ParseError& e) {
        // Must stand before the std::exception handler, or a derived ParseError would be caught
        // there and miss the rewording by plain_json_error.
        fail("Error: Signing failed: " + plain_json_error(e.message()));
    } catch (const std::exception& e) {
        fail(std::string("Error: Signing failed: ") + e.what());
    }
}

// Directory mode's files: "*.json" by its final suffix, or "*.policy.signed".
bool is_policy_file(const std::string& name) {
    // Only the last dot counts, and case matters: "a.json" matches, while "a.json.bak" and
    // "a.JSON" do not. A name that is just ".json" is a hidden file without a suffix, hence the
    // test for dot 0.
    std::size_t dot = name.rfind('.');
    const bool json = dot != std::string::npos && dot != 0 && dot + 1 != name.size() &&
                      name.compare(dot, std::string::npos, ".json") == 0;
    return json || name.ends_with(rule_sealer::SIGNED_SUFFIX);
}

// The public key is loaded before the mode is chosen, as both modes need it. With --all each
// policy file in the directory gets a verdict and the run goes on past bad ones; otherwise the
// single input decides the outcome.
void _policy_verify(const ParsedArgs& args) {
    const fs::path key_path =
        optional_path(args, "pubkey").value_or(keys_dir() / rule_sealer::PUBLIC_KEY_NAME);
    const bool all = args.flag("all");
    if (!is_file(key_path)) fail("Error: Public key not found: " + key_path.string());
    std::optional<rule_sealer::SigningKey> key;
    try {
        key = rule_sealer::load_signing_public_key(key_path);
    } catch (const std::exception& e) {
        fail(std::string("Error: Cannot load public key: ") + e.what());
    }

    if (all) {
        config::AppConfig config = config::load_config();
        // An empty policy_dir setting means "policies" under the config directory.
        const fs::path dir = as_path(config.policy_dir.empty() ? (config::CONFIG_DIR() / "policies").string()
                                                              : config.policy_dir);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) fail("Error: Policy directory not found: " + dir.string());
        // Directory iteration has no defined order, so the names are collected and sorted to give
        // the same report on each run.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        // Each file that passes the name filter raises total and exactly one of the other three,
        // so total is always their sum.
        int total = 0, passed = 0, failed = 0, skipped = 0;
        for (const auto& name : names) {
            if (!is_policy_file(name)) continue;
            ++total;
            // The exception type decides the verdict. InvalidArgument and ParseError count as
            // skipped, any other standard exception as failed, the same as a false result. Being
            // caught inside the loop, they do not stop the remaining files.
            try {
                if (rule_sealer::verify_file(dir / name, *key)) {
                    ++passed;
                    print("  PASS: " + name + "\n");
                } else {
                    ++failed;
                    print("  FAIL: " + name + DASH + "invalid signature\n");
                }
            } catch (const InvalidArgument& e) {
                ++skipped;
                print("  SKIP: " + name + DASH + e.message() + "\n");
            } catch (const ParseError& e) {
                ++skipped;
                print("  SKIP: " + name + DASH + plain_json_error(e.message()) + "\n");
            } catch (const std::exception& e) {
                ++failed;
                print("  FAIL: " + name + DASH + e.what() + "\n");
            }
            // Pushes each verdict out at once, so progress shows even when standard output is a
            // pipe and would be buffered in blocks.
            std::fflush(stdout);
        }
        print_line("\nTotal: " + std::to_string(total) + ", Passed: " + std::to_string(passed) +
                   ", Failed: " + std::to_string(failed) + ", Skipped: " + std::to_string(skipped));
        // Only failures set exit status 1. With 3 passed, 2 skipped and 0 failed the function
        // returns normally, and the skips show only in the report.
        if (failed > 0) throw ProcessExit{1};
        return;
    }

    // Tests for presence alone, unlike given(). An empty --input becomes "." in as_path, which is
    // no regular file, and ends in the not-found message below.
    const auto input_text = args.text("input");
    if (!input_text) fail("Error: --input PATH is required unless --all is given.");
    const fs::path input = as_path(*input_text);
    if (!is_file(input)) fail("Error: Input file not found: " + input.string());
    const std::string name = input.filename().string();
    bool valid = false;
    // The exceptions that mean SKIP under --all end the command here, because the one file asked
    // for could not be checked.
    try {
        valid = rule_sealer::verify_file(input, *key);
    } catch (const InvalidArgument& e) {
        fail("Error: " + e.message());
    } catch (const ParseError& e) {
        fail("Error: " + plain_json_error(e.message()));
    }
    if (!valid) {
        print_line("FAIL: " + name + DASH + "invalid signature");
        // The verdict is already printed, so this carries just the exit status, without another
        // error message.
        throw ProcessExit{1};
    }
    print_line("PASS: " + name + DASH + "signature valid");
}

const ActionTable<ActionHandler> POLICY_ACTIONS{
    "policy",
    "policy_action",
    {
        {"keygen", _policy_keygen},
        {"rotate-key", _policy_rotate_key},
        {"export-key", _policy_export_key},
        {"import-key", _policy_import_key},
        {"encrypt", _policy_encrypt},
        {"decrypt", _policy_decrypt},
        {"keygen-signing", _policy_keygen_signing},
        {"sign", _policy_sign},
        {"verify", _policy_verify},
    }};

}  // namespace

// Lets code outside this file use the action words while the table and its handlers stay in the
// unnamed namespace.
const ActionWords& POLICY_ACTION_WORDS = POLICY_ACTIONS;

// choose() picks the handler from the arguments, and the second pair of parentheses calls it with
// those same arguments.
void cmd_policy(const ParsedArgs& args, const std::string&, int) { POLICY_ACTIONS.choose(args)(args); }

}  // namespace quorvane::quorvadm
