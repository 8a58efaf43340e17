// The export archive, written with libzip through a temporary file beside the
// target.

#include "quorvane/data_export/data_export.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane::data_export {

namespace {

namespace fs = std::filesystem;

// Compared with a path's extension(), which includes the dot; the comparison is case-sensitive.
constexpr const char* RECORDING_SUFFIX = ".sshrec";
// Member names that carry a credential in the configuration or a profile.
constexpr std::string_view CREDENTIAL_WORDS[] = {"password", "secret", "token"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A substring match on the lowered name: "Sudo_Password" becomes "sudo_password" and matches
// "password". It is deliberately broad in effect, since "token_ttl" matches too.
bool names_credential(std::string_view key) {
    const std::string name = lower(key);
    for (auto word : CREDENTIAL_WORDS)
        if (name.find(word) != std::string::npos) return true;
    return false;
}

// Files are created owner-only while it lives, whatever libzip asks for.
class OwnerOnlyFiles {
public:
    // Mask 077 clears the group and other bits, so a file requested as 0666 comes out 0600. The
    // umask belongs to the whole process, and the destructor puts the old one back.
    OwnerOnlyFiles() : old_(::umask(077)) {}
    ~OwnerOnlyFiles() { ::umask(old_); }
    OwnerOnlyFiles(const OwnerOnlyFiles&) = delete;
    OwnerOnlyFiles& operator=(const OwnerOnlyFiles&) = delete;

private:
    mode_t old_;
};

// One archive being written; discarded unless commit() succeeds.
class Archive {
public:
    explicit Archive(const fs::path& path) : path_(path) {
        int error = 0;
        // Without ZIP_CREATE the file must already exist; create_temporary_beside() has made it.
        // ZIP_TRUNCATE ignores its present content.
        zip_ = ::zip_open(path.c_str(), ZIP_TRUNCATE, &error);
        if (!zip_) {
            zip_error_t ze;
            ::zip_error_init_with_code(&ze, error);
            // Copied into a string because zip_error_fini() may free the text. With no archive
            // handle, fail() cannot be used here.
            const std::string text = ::zip_error_strerror(&ze);
            ::zip_error_fini(&ze);
            throw RuntimeFailure("Cannot write the archive " + path.string() + ": " + text);
        }
    }
    ~Archive() {
        // Still set when commit() was not reached or failed. Discarding drops the pending entries
        // without writing, and runs before texts_, which those entries point into, is destroyed.
        if (zip_) ::zip_discard(zip_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    void add_dir(const std::string& name) {
        if (::zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail("add " + name);
    }

    // The bytes stay with the archive until it is written.
    void add_text(const std::string& name, std::string data) {
        // libzip keeps only a pointer to these bytes. A deque never moves its elements when it
        // grows at the end; a vector would, and short strings store their bytes inside the object.
        const std::string& kept = texts_.emplace_back(std::move(data));
        zip_source_t* source = ::zip_source_buffer(zip_, kept.data(), kept.size(), 0);
        add_source(name, source);
    }

    // Read when the archive is written, so large files are never held whole.
    void add_file(const std::string& name, const fs::path& file) {
        // Start 0 and length -1 take the whole file. It must stay in place until commit(), where a
        // read failure shows up.
        add_source(name, ::zip_source_file(zip_, file.c_str(), 0, -1));
    }

    void commit() {
        // On failure zip_close() leaves the handle open, so fail() can still read its error and
        // the destructor discards it. Only success clears zip_.
        if (::zip_close(zip_) != 0) fail("write " + path_.string());
        zip_ = nullptr;
    }

private:
    // Takes over source, null included, so callers can pass a libzip result unchecked. An entry of
    // the same name is replaced. The Unix mode sits in the upper 16 bits of the attributes:
    // 0100600 is 0x8180, stored as 0x81800000.
    void add_source(const std::string& name, zip_source_t* source) {
        if (!source) fail("add " + name);
        const zip_int64_t index = ::zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            ::zip_source_free(source);
            fail("add " + name);
        }
        // Regular files readable by their owner only, once unpacked.
        ::zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                           static_cast<zip_uint32_t>(S_IFREG | 0600) << 16);
    }

    [[noreturn]] void fail(const std::string& what) {
        throw RuntimeFailure("Cannot " + what + " in the archive: " + ::zip_strerror(zip_));
    }

    fs::path path_;
    zip_t* zip_ = nullptr;
    std::deque<std::string> texts_;
};

// Regular files below dir, by path relative to it, in name order. Symbolic
// links are not followed: they could lead anywhere, a private key included.
std::vector<fs::path> regular_files(const fs::path& dir, std::vector<std::string>& warnings, const std::string& area) {
    std::vector<fs::path> out;
    std::error_code ec;
    // symlink_status() looks at dir itself, so a missing dir or one that is a symbolic link gives
    // an empty list without a warning.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(status))
            warnings.push_back("Skipped symbolic link in " + area + ": " + it->path().lexically_relative(dir).string());
        else if (fs::is_regular_file(status))
            out.push_back(it->path().lexically_relative(dir));
    }
    // An iteration error also ends the loop, so it is checked here: a partly listed directory
    // fails the export instead of passing as complete.
    if (ec) throw SystemFailure("Cannot list " + dir.string(), ec.value());
    std::sort(out.begin(), out.end());
    return out;
}

void add_profiles(Archive& archive, ExportSummary& summary) {
    archive.add_dir("profiles/");
    // A store that exists but cannot be read refuses the export.
    if (!read_file_if_exists(config::SERVERS_FILE())) return;
    const inventory::ServerMap profiles = inventory::list_servers();
    Json out = Json::object();
    for (const auto& [name, profile] : profiles) out[name] = without_credentials(profile.model_dump());
    // Counts every profile, also those that openssh_config_text() leaves out with a warning.
    summary.server_count = static_cast<int>(profiles.size());
    archive.add_text("profiles/servers.json", to_pretty_json(out));

    const std::string ssh_config = openssh_config_text(profiles, summary.warnings);
    if (ssh_config.empty()) return;
    archive.add_text("openssh/config", "# OpenSSH client configuration exported by " + std::string(version::TOOL_NAME) +
                                           ". Passwords are not included.\n\n" + ssh_config);
    summary.has_openssh_config = true;
}

// Public key files only: the CA's private key and issued users' private keys
// are credentials.
void add_ca(Archive& archive, ExportSummary& summary) {
    archive.add_dir("ca/");
    if (const auto pub = read_file_if_exists(config::CA_PUB_FILE()); pub && !holds_private_key(*pub)) {
        archive.add_text("ca/" + config::CA_PUB_FILE().filename().string(), *pub);
        summary.has_ca = true;
    }
    for (const fs::path& rel : regular_files(config::CERTS_DIR(), summary.warnings, "certs")) {
        // Certificates pass as well: the extension of "alice-cert.pub" is ".pub". The name alone
        // is not enough, so the content is checked below.
        if (rel.extension() != ".pub") continue;
        const std::string data = read_file(config::CERTS_DIR() / rel);
        if (holds_private_key(data)) {
            summary.warnings.push_back("Skipped certs/" + rel.string() + ": it holds a private key.");
            continue;
        }
        archive.add_text("ca/certs/" + rel.generic_string(), data);
    }
}

// Files of any extension are taken, and subdirectories are kept in the entry name: "team/a.json"
// becomes "policies/team/a.json".
void add_policies(Archive& archive, ExportSummary& summary, const fs::path& dir) {
    archive.add_dir("policies/");
    for (const fs::path& rel : regular_files(dir, summary.warnings, "policies")) {
        const std::string data = read_file(dir / rel);
        if (holds_private_key(data)) {
            summary.warnings.push_back("Skipped policies/" + rel.string() + ": it holds a private key.");
            continue;
        }
        archive.add_text("policies/" + rel.generic_string(), data);
        ++summary.policy_count;
    }
}

void add_config(Archive& archive, ExportSummary& summary) {
    archive.add_dir("config/");
    const auto text = read_file_if_exists(config::CONFIG_FILE());
    if (!text) return;
    Json document;
    try {
        document = parse_json(*text);
    } catch (const ParseError& e) {
        // Text that does not parse cannot be filtered by member name, so it is left out whole
        // while the export goes on.
        summary.warnings.push_back("config.json left out: " + std::string(e.what()));
        return;
    }
    archive.add_text("config/config.json", to_pretty_json(without_credentials(document)));
}

void add_recordings(Archive& archive, ExportSummary& summary, const fs::path& dir) {
    archive.add_dir("recordings/");
    for (const fs::path& rel : regular_files(dir, summary.warnings, "recordings")) {
        if (rel.extension() != RECORDING_SUFFIX) continue;
        archive.add_file("recordings/" + rel.generic_string(), dir / rel);
        // Counted once queued; the bytes are read only in commit().
        ++summary.recording_count;
    }
}

// A unique, exclusively created, owner-only file beside the target.
fs::path create_temporary_beside(const fs::path& target) {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // For "out.zip" the template is "./.out.zip.XXXXXX.tmp". mkostemps() overwrites the six X in
    // place, and its 4 is the length of ".tmp". Sharing the target's directory keeps the later
    // rename within one file system.
    std::string name = (dir / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
    if (!UniqueFd(::mkostemps(name.data(), 4, O_CLOEXEC)))
        throw_errno("Cannot create a temporary file in " + dir.string());
    return name;
}

// Must run after commit() and before the rename, so that the target's name is not given to data
// still waiting to be flushed.
void sync_file(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno("Cannot open " + path.string());
    if (::fsync(fd.get()) != 0) throw_errno("Cannot sync " + path.string());
}

}  // namespace

// Rebuilds the document recursively; a dropped member takes its whole subtree along.
// {"host":"a","list":[{"api_token":"x","id":1}]} becomes {"host":"a","list":[{"id":1}]}. Only
// names are judged, so a scalar or a string in an array is returned as it is.
Json without_credentials(const Json& document) {
    if (document.is_array()) {
        Json out = Json::array();
        for (const auto& item : document) out.push_back(without_credentials(item));
        return out;
    }
    if (!document.is_object()) return document;
    Json out = Json::object();
    for (const auto& [key, value] : document.items())
        if (!names_credential(key)) out[key] = without_credentials(value);
    return out;
}

// Leaving out the words before "PRIVATE KEY" covers the "BEGIN RSA", "BEGIN OPENSSH" and "BEGIN
// ENCRYPTED" headers alike.
bool holds_private_key(std::string_view bytes) { return bytes.find("PRIVATE KEY-----") != std::string_view::npos; }

ExportSummary export_data(const std::string& output_path, bool include_recordings, bool include_policies) {
    const fs::path target(output_path);
    // Loaded before the temporary file is made, so a configuration failure leaves nothing to
    // remove.
    const config::AppConfig config = config::load_config();
    ExportSummary summary;
    summary.file_path = output_path;

    OwnerOnlyFiles owner_only;
    const fs::path temporary = create_temporary_beside(target);
    try {
        // Declared inside the try block, so on an exception it is discarded before the handler
        // removes the temporary file.
        Archive archive(temporary);
        add_profiles(archive, summary);
        add_ca(archive, summary);
        if (include_policies) add_policies(archive, summary, config.policy_dir);
        add_config(archive, summary);
        if (include_recordings) {
            const fs::path dir = config.recording_dir.empty() ? config::CONFIG_DIR() / "recordings"
                                                              : fs::path(config.recording_dir);
            add_recordings(archive, summary, dir);
        }
        archive.commit();
        // Comes after commit(), because libzip may put a newly written file in place of the
        // temporary one.
        if (::chmod(temporary.c_str(), 0600) != 0) throw_errno("Cannot restrict " + temporary.string());
        sync_file(temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw_errno("Cannot write " + output_path);
    } catch (...) {
        std::error_code ignored;
        // The error_code form does not throw on a failed removal, so the caller gets the original
        // exception.
        fs::remove(temporary, ignored);
        throw;
    }
    return summary;
}

}  // namespace quorvane::data_export
