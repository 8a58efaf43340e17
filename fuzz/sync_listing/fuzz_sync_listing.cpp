// What sync does with the listings a server sends: names, kinds, sizes and
// nesting as the server likes. A download runs for real into a scratch
// folder; nothing may appear beside it, and every remote path sync asks for
// must be the root followed by single path components.
//
// Input: one byte of switches (bit 0: --delete --force, bit 1: the
// destination holds files of its own), then one listing per folder sync
// opens, in the order it opens them: a count byte (low 4 bits entries, next
// 2 bits names the reader refused), each entry as kind byte, name length
// byte (up to 31), name, size byte; each refused name as length byte and
// name. A folder past the end of the input cannot be listed.

#include <unistd.h>

#include <algorithm>

#include "fuzz_support.hpp"
#include "quorvane/mirror_steward/sync.hpp"

using namespace quorvane;
using fuzz::Cursor;
using mirror_steward::Listing;
using mirror_steward::TreeEntry;
namespace fs = std::filesystem;

namespace {

const std::string REMOTE_ROOT = "/srv";

// The root, or the root and single path components below it.
void check_remote_path(const std::string& path) {
    if (path == REMOTE_ROOT) return;
    if (path.compare(0, REMOTE_ROOT.size() + 1, REMOTE_ROOT + "/") != 0) std::abort();
    std::size_t from = REMOTE_ROOT.size() + 1;
    for (;;) {
        const std::size_t slash = path.find('/', from);
        const std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (!mirror_steward::is_single_component(part)) std::abort();
        if (slash == std::string::npos) return;
        from = slash + 1;
    }
}

class ScriptedRemote : public mirror_steward::RemoteTree {
public:
    explicit ScriptedRemote(Cursor& input) : input_(input) {}

    Listing list(const std::string& path, std::size_t, std::size_t) override {
        check_remote_path(path);
        if (input_.empty()) throw RuntimeFailure(path + ": No such file");
        const unsigned count = input_.byte();
        Listing listing;
        for (unsigned i = 0; i < (count & 15); ++i) {
            const unsigned kind = input_.byte() & 3;
            std::string name = input_.text(input_.byte() & 31);
            const unsigned size = input_.byte();
            listing.entries.push_back({std::move(name), static_cast<TreeEntry::Kind>(kind), size, 1000});
        }
        for (unsigned i = 0; i < ((count >> 4) & 3); ++i) listing.refused.push_back(input_.text(input_.byte() & 31));
        return listing;
    }
    std::optional<TreeEntry::Kind> kind_of(const std::string& path) override {
        check_remote_path(path);
        return std::nullopt;
    }
    std::optional<std::uint32_t> login_uid(const std::string& path) override {
        check_remote_path(path);
        return std::nullopt;
    }
    void make_dir(const std::string& path) override { check_remote_path(path); }
    void remove_file(const std::string& path) override { check_remote_path(path); }
    void remove_dir(const std::string& path) override { check_remote_path(path); }
    void put(int, const std::string& path, std::int64_t, std::uint32_t) override { check_remote_path(path); }
    void get(const std::string& path, int fd) override {
        check_remote_path(path);
        if (::write(fd, "data", 4) != 4) throw RuntimeFailure("write");
    }
    std::vector<std::string> sha256_many(const std::string& root, const std::vector<ListedFile>& files) override {
        for (const ListedFile& f : files) check_remote_path(root + "/" + f.rel);
        return std::vector<std::string>(files.size());
    }

private:
    Cursor& input_;
};

bool keep_going(const Json&) { return true; }

// The scratch folder: sandbox/a/dest is synchronised, sandbox/sentinel and
// sandbox/a must stay the only other things in it.
const fs::path& sandbox() {
    static const fs::path dir = fuzz::fuzz_home() / "sandbox";
    return dir;
}

void check_sandbox() {
    std::error_code ec;
    std::size_t top = 0, middle = 0;
    for (const auto& e : fs::directory_iterator(sandbox(), ec)) {
        ++top;
        const auto name = e.path().filename();
        if (name != "a" && name != "sentinel") std::abort();
    }
    for (const auto& e : fs::directory_iterator(sandbox() / "a", ec)) {
        ++middle;
        if (e.path().filename() != "dest") std::abort();
    }
    if (top != 2 || middle > 1) std::abort();
    if (fs::file_size(sandbox() / "sentinel", ec) != 8 || ec) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path dest = sandbox() / "a" / "dest";
    std::error_code ec;
    fs::remove_all(sandbox(), ec);
    fs::create_directories(dest);
    fuzz::write_file(sandbox() / "sentinel", reinterpret_cast<const std::uint8_t*>("sentinel"), 8);

    Cursor input(fuzz::as_text(data, size));
    const unsigned switches = input.byte();
    if (switches & 2) {
        fs::create_directories(dest / "d");
        fuzz::write_file(dest / "x", data, 0);
        fuzz::write_file(dest / "d" / "y", data, 0);
    }
    mirror_steward::SyncOptions options;
    options.local_dir = dest.string();
    options.remote_dir = REMOTE_ROOT;
    options.direction = "download";
    options.delete_extra = options.force = (switches & 1) != 0;
    ScriptedRemote remote(input);
    try {
        mirror_steward::synchronise(remote, options, keep_going);
    } catch (const Error&) {
    }
    check_sandbox();
    return 0;
}
