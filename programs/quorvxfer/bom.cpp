// The copy of an upload without its leading UTF-8 byte-order mark: a
// temporary file created exclusively in a folder of its own that only its
// owner can enter, so that it can carry the user's file's permission bits
// (the upload hands them on) while nobody else can read it. The caller
// removes both.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "quorvane/base/files.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

constexpr unsigned char UTF8_BOM[3] = {0xEF, 0xBB, 0xBF};
constexpr std::size_t COPY_BLOCK = 65536;

bool read_exact(int fd, unsigned char* buf, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}


bool starts_with_bom(const std::string& path) {
    const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    unsigned char head[3];
    std::size_t got = 0;
    return read_exact(in.get(), head, 3, got) && got == 3 && head[0] == UTF8_BOM[0] && head[1] == UTF8_BOM[1] &&
           head[2] == UTF8_BOM[2];
}

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

std::optional<std::string> strip_bom_if_needed(const std::string& local_path,
                                               const std::function<void(const std::string&)>& created) {
    if (!starts_with_bom(local_path)) return std::nullopt;

    std::string folder = temp_directory() + "/qorvit_nobom_XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)  // 0700
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    std::string name = folder + "/qorvit_nobom_XXXXXX";
    UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));  // 0600, created exclusively
    if (!out) {
        const int err = errno;
        ::rmdir(folder.c_str());
        throw std::system_error(err, std::generic_category(), "cannot create a temporary file");
    }
    if (created) created(name);

    bool ok = false;
    {
        const UniqueFd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (in && ::fstat(in.get(), &st) == 0 && ::lseek(in.get(), 3, SEEK_SET) == 3) {
            std::string block(COPY_BLOCK, '\0');
            for (;;) {
                ssize_t r = ::read(in.get(), block.data(), block.size());
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) break;
                if (r == 0) {
                    // The bits the file itself would have been uploaded with.
                    ok = ::fchmod(out.get(), st.st_mode & 0777) == 0;
                    break;
                }
                if (write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(r))) != 0) break;
            }
        }
    }
    if (ok) ok = out.close() == 0;
    if (!ok) {
        remove_bom_copy(name.c_str());
        return std::nullopt;
    }
    return name;
}

void remove_bom_copy(const char* path) noexcept {
    ::unlink(path);
    char folder[PATH_MAX];
    const std::size_t length = std::strlen(path);
    if (length >= sizeof folder) return;
    std::memcpy(folder, path, length + 1);
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr || slash == folder) return;
    *slash = '\0';
    ::rmdir(folder);  // only ever empty once the copy is gone
}

}  // namespace quorvane::quorvxfer
