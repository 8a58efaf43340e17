#pragma once

// quorvxfer's front: its grammar, agent help, the transfer reply loop, the
// byte-order-mark copy, the deploy manifest, verification, the sync runner and
// the entry point. The program is main.cpp alone; the tests link this.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/argtree/argtree.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/bus/requests.hpp"

namespace quorvane::quorvxfer {

using Json = nlohmann::ordered_json;

// ---- Command line -----------------------------------------------------------

std::unique_ptr<argtree::Parser> build_parser();

// The agent help, without the line feed that printing adds.
const std::string& ai_help();

// ---- Who asks ----------------------------------------------------------------

struct Caller {
    std::string client_id;
    std::string server;
    std::string auth;
};

// The caller's file-creation mask, which a download and a sync send so that
// new files land as this user's own programs would make them.
long long own_umask();

// Whether reply is a daemon's refusal of the mask that request carries: a
// daemon older than the field refuses it as unknown. The request then goes
// again without it, and that daemon lands files under its own user's mask.
bool refused_umask(const Json& request, const Json& reply);

// Sends request and reads its replies up to the final one, on_other
// getting the rest; once again without the mask after such a refusal. None
// when the connection was lost.
// Returns once sock has something to read. Past a moment without, it says
// on standard error that it waits for the server, and again now and then.
void await_server(int sock);

std::optional<Json> exchange_with_mask(int sock, Json request, std::span<const std::string_view> finals,
                                       const std::function<void(const Json&)>& on_other,
                                       const std::function<void(int sock)>& before_reading = {});

// ---- Upload and download -------------------------------------------------------

// "0 B", "1.5 KB", "1024.0 KB", "1.0 TB".
std::string format_bytes(double n);

// The upload and download handling; ends the program with its status.
[[noreturn]] void run_upload(int sock, const argtree::ParsedArgs& args, const Caller& caller);
[[noreturn]] void run_download(int sock, const argtree::ParsedArgs& args, const Caller& caller);

// Sends the built request and reads the replies until the transfer is decided;
// ends the program with 0 (verified), 1 (mismatch) or 2 (daemon error, lost).
[[noreturn]] void run_transfer(int sock, const Json& request, const std::optional<std::string>& manifest_path,
                               const std::optional<std::string>& original_local_path);

// ---- Byte-order mark -------------------------------------------------------------

// The file changed between the looks before and after its copy: the copy
// holds no one version of it.
class SourceChangedDuringCopy : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// A copy of the file without its leading UTF-8 byte-order mark, with the
// file's permission bits, in a folder of its own that only its owner can
// enter; or none when the file does not start with one (or cannot be opened).
// created is told the copy's path as soon as it exists, before a byte is
// copied. The file is looked at (device, inode, size, modification and change
// times to the nanosecond) on the open descriptor before the copy, once no
// write can share the times it shows, and by its name after it: a change
// throws SourceChangedDuringCopy. A copy that cannot be made throws
// SystemFailure saying why. Either way no copy is left.
std::optional<std::string> strip_bom_if_needed(const std::string& local_path,
                                               const std::function<void(const std::string&)>& created = {});
// Removes such a copy and its folder; safe in a signal handler.
void remove_bom_copy(const char* path) noexcept;

// ---- Deploy manifest -----------------------------------------------------------------

struct LoadedManifest {
    enum class State { missing, loaded, unloadable };
    State state = State::missing;
    Json manifest;        // loaded: the manifest; otherwise the empty manifest
    std::string problem;  // unloadable: why
};

// The empty manifest: deployed_at null, files {}.
Json empty_manifest();
// A file that is absent is missing; one that cannot be read, is not JSON, not
// an object, or has no object under "files" is unloadable.
LoadedManifest load_manifest(const std::string& path);
// Writes through a temporary file and a rename, parents created.
void save_manifest(const std::string& path, const Json& manifest);
// Adds or replaces one record under an inter-process lock; an unloadable
// manifest is moved aside first, with a warning on standard error.
void record_in_manifest(const std::string& manifest_path, const std::string& remote_path,
                        const std::string& checksum, const std::string& local_path, long long byte_count);

// ---- Verification and sync ---------------------------------------------------------------

[[noreturn]] void run_verify(const std::string& manifest_path, const Caller& caller);

// Sends the sync request, shows its progress and prints its report.
[[noreturn]] void run_sync(int sock, const bus::SyncFields& sync);

// ---- Entry ------------------------------------------------------------------------------

// A path made absolute against the current directory and normalised.
std::string absolute_path(const std::string& path);

// The whole program; returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace quorvane::quorvxfer
