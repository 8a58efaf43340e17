// The copy of an upload without its leading UTF-8 byte-order mark: a private
// temporary file (0600, created exclusively) that the caller removes.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

    std::string name = temp_directory() + "/qorvit_nobom_XXXXXX";
    UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));  // 0600, created exclusively
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
    if (created) created(name);

    bool ok = false;
    {
        const UniqueFd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (in && ::lseek(in.get(), 3, SEEK_SET) == 3) {
            std::string block(COPY_BLOCK, '\0');
            for (;;) {
                ssize_t r = ::read(in.get(), block.data(), block.size());
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) break;
                if (r == 0) {
                    ok = true;
                    break;
                }
                if (write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(r))) != 0) break;
            }
        }
    }
    if (ok) ok = out.close() == 0;
    if (!ok) {
        ::unlink(name.c_str());
        return std::nullopt;
    }
    return name;
}

}  // namespace quorvane::quorvxfer
