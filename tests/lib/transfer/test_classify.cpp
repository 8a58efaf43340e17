/*
 * Pins down how get_extension and is_binary tell binary from text. A known extension settles the
 * answer from the name alone; otherwise a leading window of the content is scanned for a NUL byte,
 * and the result is checked together with the warnings logged. Path cases write files into a
 * scratch directory, while stream cases also check that the read position comes back. LogCapture
 * has to be opened before the calls whose messages are compared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvane/base/log.hpp"
#include "quorvane/transfer/newline_mapper.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::transfer;
namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvane.newline_mapper";

// Creates the directory but not the file, so the cases about missing files can use the path as it
// is.
fs::path scratch(const std::string& name) {
    const fs::path dir = quorvane::testing::test_home() / "classify";
    fs::create_directories(dir);
    return dir / name;
}

fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = scratch(name);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. Binary mode keeps each byte as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// A stream that can read but cannot tell or seek (a pipe, a socket).
class ForwardOnlyBuf : public std::streambuf {
public:
    // The read area points into data_, which therefore has to live as long as the buffer. Seeking
    // is not overridden, and the default in std::streambuf reports failure, so tellg() returns -1.
    explicit ForwardOnlyBuf(std::string data) : data_(std::move(data)) {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

private:
    std::string data_;
};

}  // namespace

// Trailing "/" and "/." are dropped before the last name is taken, so "x/./y.TXT/." gives ".txt".
// A backslash is no separator: in the Windows path the last dot is the one in "data.d", and all
// that follows it counts as extension.
TEST(GetExtension, Table) {
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {
        {"archive.tar.gz", ".gz"}, {"photo.JPG", ".jpg"},        {".gitignore", ".gitignore"},
        {"notes.", ""},            {"..x", ".x"},                {"Makefile", ".makefile"},
        {"MAKEFILE", ".makefile"}, {"x.Dockerfile", ".dockerfile"}, {"Dockerfile.prod", ".prod"},
        {"Jenkinsfile", ".jenkinsfile"}, {"dir/Makefile/", ".makefile"}, {"a.d/README", ""},
        {R"(C:\data.d\README)", R"(.d\readme)"}, {".env", ""}, {"prod.env", ".env"},
        {"", ""}, {"/", ""}, {"a/./", ""}, {"x/./y.TXT/.", ".txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::get_extension(c.name), c.ext) << c.name;
}

TEST(IsBinary, TablesDecideWithoutReading) {
    LogCapture cap;
    // Content contradicting the name does not matter, and missing files are fine.
    EXPECT_FALSE(is_binary(write("notes.txt", std::string(100, '\0')).string()));
    EXPECT_TRUE(is_binary(write("logo.png", "plain text").string()));
    EXPECT_TRUE(is_binary(scratch("photo.JPG").string()));
    EXPECT_FALSE(is_binary(scratch("README.MD").string()));
    EXPECT_FALSE(is_binary(scratch("missing.txt").string()));
    EXPECT_TRUE(is_binary(scratch("archive.tar.gz").string()));
    EXPECT_FALSE(is_binary(scratch("Makefile").string()));
    EXPECT_FALSE(is_binary(scratch("image.svg").string()));
    // The name decides, the path is what would be read.
    EXPECT_FALSE(is_binary(write("blob", std::string(10, '\0')).string(), "upload.py"));
    EXPECT_TRUE(cap.messages(LogLevel::warning, LOGGER).empty());
}

TEST(IsBinary, UnknownExtensionsAreScanned) {
    // The scan covers 8192 bytes. Index 8191 is the last one seen, so that NUL makes the file
    // binary; index 8192 is the first one beyond it and goes unnoticed.
    std::string nul_inside(8192, 'a');
    nul_inside[8191] = '\0';
    std::string nul_after(9000, 'a');
    nul_after[8192] = '\0';
    struct Case {
        const char* name;
        std::string content;
        bool binary;
    } cases[] = {
        {"data.xyz", nul_inside, true},  {"late.xyz", nul_after, false}, {"empty.xyz", "", false},
        {"Jenkinsfile", "pipeline {}", false}, {"Dockerfile.prod", "FROM x", false}, {".env", "A=1", false},
        {"notes.", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        const fs::path p = write(c.name, c.content);
        EXPECT_EQ(is_binary(p.string()), c.binary);
        const auto warnings = cap.messages(LogLevel::warning, LOGGER);
        if (c.binary) {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{"File " + p.string() +
                                                         " has unknown extension, treating as text for EOL conversion"});
        }
    }
    LogCapture cap;
    // When a separate name is passed, the warning quotes that name and not the path that was read.
    EXPECT_FALSE(is_binary(write("x1", "text").string(), "data.xyz"));
    EXPECT_TRUE(cap.contains(LogLevel::warning, "File data.xyz has unknown extension, treating as text for EOL conversion"));
}

TEST(IsBinary, UnreadableContentIsBinary) {
    LogCapture cap;
    const fs::path missing = scratch("missing.xyz");
    EXPECT_TRUE(is_binary(missing.string()));
    ASSERT_EQ(cap.messages(LogLevel::warning, LOGGER).size(), 1u);
    // rfind with position 0 is a prefix test; the system's own reason text after it is left open.
    EXPECT_EQ(cap.messages(LogLevel::warning, LOGGER)[0].rfind("Cannot read file for binary detection: " + missing.string() + ": ", 0), 0u);

    fs::create_directories(scratch("folder.xyz"));
    EXPECT_TRUE(is_binary(scratch("folder.xyz").string()));

    // A FIFO must not block the check.
    const fs::path fifo = scratch("pipe.xyz");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The result is deliberately unchecked, because returning at all is the point: a plain open
    // for reading waits until a writer appears.
    is_binary(fifo.string());
}

TEST(IsBinary, StreamsAreScannedAndPutBack) {
    std::string data = std::string(100, 'x') + "line\n";
    std::istringstream text(data);
    // Scanning starts at the current position and runs into the end of the stream, so both the
    // offset of 100 and the cleared end-of-file state need checking.
    text.seekg(100);
    {
        LogCapture cap;
        EXPECT_FALSE(is_binary(text, ""));
        EXPECT_EQ(cap.messages(LogLevel::warning, LOGGER),
                  std::vector<std::string>{"File with unknown extension, treating as text for EOL conversion"});
    }
    EXPECT_EQ(text.tellg(), 100);
    EXPECT_TRUE(text.good());

    // The explicit length 3 is needed because a C string would end at the NUL.
    std::istringstream binary(std::string(100, 'x') + std::string("a\0b", 3));
    binary.seekg(100);
    EXPECT_TRUE(is_binary(binary, "blob.xyz"));
    EXPECT_EQ(binary.tellg(), 100);

    std::istringstream empty;
    EXPECT_FALSE(is_binary(empty));

    // A known extension leaves the stream untouched, even one that cannot seek.
    ForwardOnlyBuf buf("text");
    std::istream forward(&buf);
    EXPECT_FALSE(is_binary(forward, "a.txt"));
    EXPECT_EQ(forward.get(), 't');

    LogCapture cap;
    EXPECT_TRUE(is_binary(forward, "a.xyz"));
    EXPECT_EQ(cap.messages(LogLevel::warning, LOGGER),
              std::vector<std::string>{"Cannot read stream for binary detection: the stream cannot tell its position"});
}
