// The server's digests of many files for a synchronisation's comparisons:
// batches of them per command, an odd name alone.

#include <algorithm>
#include <utility>

#include "quorvane/base/errors.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/remote_files.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "files/digest_batch.hpp"
#include "files/transfer_digests.hpp"
#include "terminal/link_commands.hpp"

namespace quorvane::remote_link {

namespace {

std::string join_path(const std::string& folder, const std::string& rel) {
    if (folder.empty()) return rel;
    return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

// What the user is told once where the server gives no look.
constexpr const char* NO_LOOK_NOTE =
    "The server gave no look at the files it hashed for the comparison (it has no stat that takes -c): each was "
    "hashed twice and counted as unchanged only where both agreed, and a file whose name a batch cannot carry "
    "is copied.";

// A file whose name no batch carries, by a looked digest command of its
// own: its digest where the looks show it as listed, a file, and unchanged
// across the hashing. Without looks the digest alone is not enough.
std::string lone_digest(SessionLink& link, const std::string& path, const RemoteFiles::ListedFile& file,
                        bool& without_looks) {
    ServerDigest read;
    try {
        read = server_digest(link, path, file.size);
    } catch (const InvalidArgument&) {
        return {};  // a path no command line carries: no digest, never the same
    }
    if (!read.looked()) {
        without_looks = without_looks || !read.digest.empty();
        return {};
    }
    if (!read.held_still() || !read.before->regular_file() || read.before->size != file.size || file.mtime < 0 ||
        read.before->mtime != static_cast<std::uint64_t>(file.mtime))
        return {};
    return read.digest;
}

}  // namespace

std::vector<std::string> RemoteFiles::digests(const std::string& folder, const std::vector<ListedFile>& files) {
    std::vector<std::string> out(files.size());
    bool without_looks = false;
    std::vector<BatchFile> batched;
    std::vector<std::size_t> place;  // of each batched file in files
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (stop_ && stop_()) return out;
        if (!batchable(files[i].rel)) {
            out[i] = lone_digest(*link_, join_path(folder, files[i].rel), files[i], without_looks);
            continue;
        }
        batched.push_back(files[i]);
        place.push_back(i);
    }
    for (std::size_t first = 0; first < batched.size();) {
        if (stop_ && stop_()) return out;
        DigestBatch batch;
        try {
            batch = next_digest_batch(folder, batched, first);
        } catch (const InvalidArgument&) {
            ++first;  // a name too long for a line: no digest, never the same
            continue;
        }
        const std::vector<BatchFile> asked(batched.begin() + static_cast<std::ptrdiff_t>(batch.first),
                                           batched.begin() + static_cast<std::ptrdiff_t>(batch.first + batch.count));
        std::uint64_t bytes = 0;
        for (const BatchFile& file : asked) bytes += file.size;
        std::optional<std::string> output;
        try {
            output = command_head(
                run_command(link_, batch.command,
                            {.timeout = remote_digest_timeout(bytes), .abandoned = stop_, .beside_held = true}),
                batch.output_limit);
        } catch (const CommandAbandoned&) {
            return out;  // the caller has gone: it asks stop_ itself
        }
        const DigestBatchRead read = read_digest_batch(output.value_or(""), asked);
        without_looks = without_looks || read.without_looks;
        for (std::size_t k = 0; k < read.digests.size(); ++k) out[place[batch.first + k]] = read.digests[k];
        first += batch.count;
    }
    if (without_looks && !std::exchange(noted_no_look_, true) && note_) note_(NO_LOOK_NOTE);
    return out;
}

}  // namespace quorvane::remote_link
