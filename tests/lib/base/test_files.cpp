/*
 * Exercises the file helpers against the real file system and kernel: replacing files in one step,
 * writing to awkward descriptors, reading with a cap, making folders, locking, and choosing the
 * mode of a new file. Most tests take an emptied folder under the test home and judge the result
 * by what is left on disk: contents, mode bits and the number of entries. Several change state
 * that belongs to the whole process, such as the umask, signal handlers, the file size limit or
 * HOME, and put a saved value back afterwards. They therefore must not run beside other tests in
 * the same process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/random.hpp"
#include "test_home.hpp"

using namespace quorvane;

namespace {

// Removes what an earlier run left under the same name, so that entry counts and "does not exist"
// checks start from nothing. Two tests must not share a name.
fs::path fresh_dir(const std::string& name) {
    fs::path d = quorvane::testing::test_home() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Uses lstat, so a link reports itself and not its target. The mask drops the file type but keeps
// set-id and sticky bits, so a stray one of those fails a comparison with 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Counts hidden names too, so a forgotten temporary raises the number whatever it is called.
std::size_t entries(const fs::path& d) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicReplace, WritesWithModeAndLeavesNoTemporary) {
    auto d = fresh_dir("atomic");
    // With the mask cleared, a file created with wider bits than asked for cannot be narrowed by
    // accident and pass.
    const mode_t old = ::umask(0);
    for (Sync s : {Sync::none, Sync::full, Sync::best_effort}) {
        atomic_replace(d / "f", "one", 0600, s);
        EXPECT_EQ(read_file(d / "f"), "one");
        EXPECT_EQ(mode_of(d / "f"), 0600u);
        // The second write meets an existing 0600 file and must leave 0640: the mode comes from
        // the call, not from the file being replaced. In the next round the same file goes back
        // from 0640 to 0600.
        atomic_replace(d / "f", "two", 0640, s);
        EXPECT_EQ(read_file(d / "f"), "two");
        EXPECT_EQ(mode_of(d / "f"), 0640u);
    }
    ::umask(old);
    // Six writes, one name left.
    EXPECT_EQ(entries(d), 1u);
}

TEST(AtomicReplace, FailureKeepsTheOldTarget) {
    auto d = fresh_dir("atomic-fail");
    atomic_replace(d / "f", "keep");
    // A directory in place of the target makes the rename fail.
    fs::create_directory(d / "dir");
    // The failure comes at the last step, when a temporary may already have been written, so this
    // is where cleaning up matters.
    EXPECT_THROW(atomic_replace(d / "dir", "x"), SystemFailure);
    EXPECT_EQ(read_file(d / "f"), "keep");
    // Just "f" and "dir": the failed call has taken its temporary away again.
    EXPECT_EQ(entries(d), 2u);
    // A missing parent folder is an error; it is not created on the way.
    EXPECT_THROW(atomic_replace(d / "missing" / "f", "x"), SystemFailure);
}

TEST(AtomicReplace, FixedTemporaryNeverFollowsALeftover) {
    auto d = fresh_dir("atomic-via");
    const fs::path victim = d / "victim";
    { std::ofstream(victim) << "untouched"; }
    // The leftover at the temporary name is a link to another file. Opening it for writing in the
    // plain way would put the secret into the victim.
    fs::create_symlink(victim, d / "secret.tmp");
    atomic_replace_via(d / "secret", d / "secret.tmp", "s3cret", 0600);
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(read_file(d / "secret"), "s3cret");
    EXPECT_EQ(mode_of(d / "secret"), 0600u);
    EXPECT_FALSE(fs::exists(d / "secret.tmp"));

    { std::ofstream(d / "secret.tmp") << "old"; }
    ::chmod((d / "secret.tmp").c_str(), 0644);
    // This time the leftover is an ordinary file readable by others. Reusing it would carry its
    // 0644 over to the secret, because a creation mode has no effect on a file that already
    // exists.
    atomic_replace_via(d / "secret", d / "secret.tmp", "new", 0600);
    EXPECT_EQ(mode_of(d / "secret"), 0600u);
    EXPECT_EQ(read_file(d / "secret"), "new");
}

TEST(WriteAll, WritesEverythingOrGivesTheFailingWritesError) {
    // A broken pipe and a file past its size limit must come back as errors,
    // not end the test with a signal.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    // By default a write past RLIMIT_FSIZE raises this signal and kills the process; ignored, the
    // write fails with EFBIG instead.
    const auto old_fsize = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const fs::path dir = fresh_dir("write_all");

    std::string data(256 * 1024, '\0');
    // The pattern repeats every 23 bytes, which divides neither the 1000 nor the 4096 byte reads
    // below, so a lost, doubled or swapped chunk shifts the letters and shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::string huge(64u << 20, 'h');  // more than any socket buffer holds
    // The setup runs inside the loop, not when the table is built, so threads, limits and
    // descriptors exist only for their own case. The second function it returns is the check, run
    // after the write; an empty one means there is nothing more to look at. The expected value is
    // an errno, with 0 for everything written.
    struct Case {
        const char* name;
        // Gives the descriptor to write and what it should then hold.
        std::function<std::pair<UniqueFd, std::function<void()>>()> setup;
        std::string_view data;
        int expected;
    } cases[] = {
        {"a small pipe drained slowly by another thread",
         [&] {
             int ends[2];
             EXPECT_EQ(::pipe(ends), 0);
             ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
             // The text and the thread sit behind shared pointers because std::function needs a
             // copyable callable and a std::thread cannot be copied.
             auto got = std::make_shared<std::string>();
             auto reader = std::make_shared<std::thread>([in = UniqueFd(ends[0]), got] {
                 char buf[1000];
                 // Ends when read returns 0, which happens once the last write end is closed. The
                 // loop below closes it before the check joins this thread.
                 for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;)
                     got->append(buf, static_cast<std::size_t>(n));
             });
             return std::pair{UniqueFd(ends[1]), std::function<void()>([&, reader, got] {
                                  reader->join();
                                  EXPECT_TRUE(*got == data) << got->size() << " bytes arrived";
                              })};
         },
         data, 0},
        {"a pipe whose reader has gone",
         [] {
             // Closing the read end before the write makes the very first write fail with EPIPE.
             int ends[2];
             EXPECT_EQ(::pipe(ends), 0);
             ::close(ends[0]);
             return std::pair{UniqueFd(ends[1]), std::function<void()>()};
         },
         data, EPIPE},
        {"a full non-blocking pipe is waited on until its late reader takes more",
         [&] {
             int ends[2];
             // The flag applies to both ends: the writer gets EAGAIN from a full pipe and has to
             // wait for room, and the reader gets EAGAIN from an empty one.
             EXPECT_EQ(::pipe2(ends, O_NONBLOCK), 0);
             auto got = std::make_shared<std::string>();
             // Reads only a full pipe (the writer then has met it full), and
             // the rest once the writer has gone.
             auto reader = std::make_shared<std::thread>([in = UniqueFd(ends[0]), got] {
                 // Asked of the kernel rather than assumed, since the default pipe size can differ
                 // between systems.
                 const int capacity = ::fcntl(in.get(), F_GETPIPE_SZ);
                 char buf[4096];
                 for (;;) {
                     int queued = 0;
                     ::ioctl(in.get(), FIONREAD, &queued);
                     pollfd ready{.fd = in.get(), .events = POLLIN, .revents = 0};
                     // The zero time-out makes this a mere look. POLLHUP is reported without being
                     // asked for and tells that the write end is closed.
                     const bool writer_gone = ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLHUP);
                     // Holding back until the pipe is full forces the writer into its waiting path
                     // again and again. With a capacity of 65536, one read of 4096 leaves 61440
                     // queued, so the reader sleeps until the writer has filled the gap. Without
                     // the hang-up test the last, partly filled pipe would never be drained.
                     if (queued < capacity && !writer_gone) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         continue;
                     }
                     const ssize_t n = ::read(in.get(), buf, sizeof buf);
                     // Zero is the end of the data. EAGAIN and EINTR are no end, and the loop
                     // looks again.
                     if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
                     if (n > 0) got->append(buf, static_cast<std::size_t>(n));
                 }
             });
             return std::pair{UniqueFd(ends[1]), std::function<void()>([&, reader, got] {
                                  reader->join();
                                  EXPECT_TRUE(*got == data) << got->size() << " bytes arrived";
                              })};
         },
         data, 0},
        {"a blocking socket whose send time-out passes",
         [] {
             int ends[2];
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
             // Once the buffer is full, the blocked send gives up after 50 ms with EAGAIN. That is
             // the same code a full non-blocking descriptor gives, but here it must come back to
             // the caller instead of starting another wait.
             const timeval limit{.tv_sec = 0, .tv_usec = 50'000};
             ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
             // The peer has to stay open: were it closed, the error would be EPIPE. The check
             // holds the pointer, so it lives until this case is over.
             auto keep = std::make_shared<UniqueFd>(ends[1]);  // never read
             return std::pair{UniqueFd(ends[0]), std::function<void()>([keep] {})};
         },
         std::string_view(huge), EAGAIN},
        {"a file past its size limit keeps the part written before the error",
         [&] {
             const fs::path file = dir / "limited";
             rlimit limit = old_limit;
             // Only the soft limit is lowered. The hard one stays as it was, so the old value can
             // be set again without privileges.
             limit.rlim_cur = 10000;
             EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
             UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
             return std::pair{std::move(fd), std::function<void()>([&, file] {
                                  // Restored first, so that the lowered limit does not outlast
                                  // this case.
                                  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
                                  // Of the 262144 bytes the first 10000 fit under the limit and
                                  // stay in the file; the error belongs to the write after them.
                                  EXPECT_EQ(read_file(file), data.substr(0, 10000));
                              })};
         },
         data, EFBIG},
        {"nothing to write touches no descriptor",
         [] { return std::pair{UniqueFd(), std::function<void()>()}; }, "", 0},
        {"a closed descriptor", [] { return std::pair{UniqueFd(), std::function<void()>()}; }, "x", EBADF},
    };
    for (auto& c : cases) {
        // The last two cases pass a UniqueFd that holds nothing: one byte to write gives EBADF,
        // while empty data returns 0 before the descriptor matters.
        auto [fd, check] = c.setup();
        EXPECT_EQ(write_all(fd.get(), c.data), c.expected) << c.name;
        // Must come before the check. The reader threads finish only after the write end is
        // closed, so joining them first would hang the test.
        fd.reset();
        if (check) check();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_fsize);
    std::signal(SIGPIPE, old_pipe);
}

// With SIGPIPE at its default, a socket whose peer has gone must give EPIPE:
// a signal would end this test's process.
TEST(WriteAll, ASocketWhosePeerHasGoneGivesAnErrorNotASignal) {
    // Set outright, because a process can inherit an ignored SIGPIPE from its parent, and the test
    // would then pass without proving anything.
    const auto old_pipe = std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(write_all(mine.get(), "anyone there?"), EPIPE);
    std::signal(SIGPIPE, old_pipe);
}

// A missing file gives an empty optional, but only from the lenient function: read_file throws for
// it, and a folder at the path makes the lenient one throw too.
TEST(ReadFile, OnlyMissingIsEmpty) {
    auto d = fresh_dir("read");
    EXPECT_FALSE(read_file_if_exists(d / "nope").has_value());
    fs::create_directory(d / "adir");
    EXPECT_THROW(read_file_if_exists(d / "adir"), SystemFailure);
    EXPECT_THROW(read_file(d / "nope"), SystemFailure);
    { std::ofstream(d / "empty"); }
    // An empty file is a present value holding an empty string, distinct from no value.
    EXPECT_EQ(read_file_if_exists(d / "empty"), std::string());
}

TEST(ReadFile, OnlyARegularFileIsRead) {
    auto d = fresh_dir("odd");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d / "zero");
    fs::create_symlink("/dev/null", d / "null");
    // A link to a fifo is refused like the fifo itself, so the kind that counts is that of the
    // file at the end of the link.
    fs::create_symlink(d / "fifo", d / "to_fifo");
    // Each would hang or exhaust memory if it were opened and read as a file.
    for (const char* name : {"fifo", "zero", "null", "to_fifo"})
        EXPECT_THROW(read_file_if_exists(d / name), SystemFailure) << name;
    { std::ofstream(d / "big") << std::string(1000, 'x'); }
    // The cap is inclusive: 1000 bytes pass under 1000 and fail under 999.
    EXPECT_EQ(read_file(d / "big", 1000).size(), 1000u);
    try {
        read_file(d / "big", 999);
        ADD_FAILURE() << "a file over the cap was read";
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.error_code(), EFBIG);
    }
}

TEST(ReadFile, TakesAllThereIsWhateverSizeTheFileGives) {
    auto d = fresh_dir("sizes");
    std::string large(200'000, 'x');
    // A changed letter every 97 bytes makes the blocks differ, so a chunk read twice or put in the
    // wrong place is noticed.
    for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>('a' + i % 26);
    { std::ofstream(d / "large", std::ios::binary) << large; }
    EXPECT_TRUE(read_file(d / "large") == large);
    // A kernel file says it is empty and is not.
    const std::string maps = read_file("/proc/self/maps");
    // The stack is mapped near the top of the address space and so is listed late; finding it
    // shows that reading went on well past the first block.
    EXPECT_NE(maps.find("[stack]"), std::string::npos) << maps.size() << " bytes";
    try {
        // The reported size is 0, so a cap compared with that alone would let this through. The
        // bytes really read have to be counted.
        read_file("/proc/self/maps", 10);
        ADD_FAILURE() << "a kernel file over the cap was read";
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.error_code(), EFBIG);
    }
}

TEST(EnsureDirectory, PrivateFolderIsNarrowedTo0700) {
    auto d = fresh_dir("private");
    fs::create_directory(d / "state");
    ::chmod((d / "state").c_str(), 0755);
    // A folder that already exists is changed too, from 0755 to 0700.
    ensure_private_directory(d / "state");
    EXPECT_EQ(mode_of(d / "state"), 0700u);
    const mode_t old = ::umask(022);
    // Both levels are missing here and get created in one call.
    ensure_private_directory(d / "new" / "state");
    ::umask(old);
    EXPECT_EQ(mode_of(d / "new" / "state"), 0700u);
}

TEST(HomeDirectory, FallsBackToThePasswordDatabase) {
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/some/home", 1);
    EXPECT_EQ(home_directory(), fs::path("/some/home"));
    // The expected folder is looked up independently, by the real user id, so the test holds for
    // whoever runs it.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // An empty HOME counts the same as none; taken literally it would give an empty path.
    for (bool unset : {true, false}) {
        if (unset)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", "", 1);
        EXPECT_EQ(home_directory(), fs::path(pw->pw_dir)) << (unset ? "unset" : "empty");
    }
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(EnsureDirectory, CreatesParentsWithMode) {
    auto d = fresh_dir("mk");
    const mode_t old = ::umask(022);
    ensure_directory(d / "a" / "b", 0700);
    ::umask(old);
    EXPECT_EQ(mode_of(d / "a" / "b"), 0700u);
    // An existing folder is no error, so callers may call this every time. A regular file at the
    // path is one.
    EXPECT_NO_THROW(ensure_directory(d / "a" / "b"));
    { std::ofstream(d / "file"); }
    EXPECT_THROW(ensure_directory(d / "file"), SystemFailure);
}

TEST(MoveAsideCorrupt, KeepsEveryCopy) {
    auto d = fresh_dir("corrupt");
    { std::ofstream(d / "store.json") << "first"; }
    auto a = move_aside_corrupt(d / "store.json");
    { std::ofstream(d / "store.json") << "second"; }
    auto b = move_aside_corrupt(d / "store.json");
    // The two moves follow each other at once, so the names have to differ even when no noticeable
    // time has passed; otherwise the second copy would replace the first.
    EXPECT_NE(a, b);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(a.filename().string().rfind("store.json.corrupt-", 0), 0u);
    EXPECT_EQ(read_file(a), "first");
    EXPECT_EQ(read_file(b), "second");
    EXPECT_FALSE(fs::exists(d / "store.json"));
    EXPECT_EQ(utc_stamp().size(), 16u);
}

TEST(FileLock, ExcludesASecondHolderUntilReleasedAndNeverFollowsALink) {
    const fs::path dir = fresh_dir("file-lock");
    const fs::path path = dir / "store.lock";
    using namespace std::chrono_literals;
    {
        // A wait of zero still takes a lock that is free.
        FileLock first(path, 0ms);
        EXPECT_EQ(mode_of(path), 0600u);
        const auto start = FileLock::Clock::now();
        try {
            // Both holders live in one process and one thread. The kind of lock must therefore
            // conflict between two opens of the same file, which classic POSIX record locks do not
            // do within a process.
            FileLock second(path, 50ms);
            ADD_FAILURE() << "a second holder got the lock";
        } catch (const LockTimeout& e) {
            EXPECT_EQ(std::string(e.what()), "Timed out waiting for the lock on " + path.string());
        }
        // Checks that the second attempt used its whole waiting time and did not give up at the
        // first refusal.
        EXPECT_GE(FileLock::Clock::now() - start, 50ms);
    }
    FileLock again(path, 0ms);  // released with the first

    fs::create_symlink(dir / "elsewhere", dir / "link.lock");
    // The link points at nothing. Opening it with creation allowed would make the target, so the
    // check after this one looks for that file.
    EXPECT_THROW(FileLock(dir / "link.lock", 0ms), SystemFailure);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(RandomHex, GivesTwoLowerCaseHexDigitsPerByteAndNeverTheSameNameTwice) {
    // Zero bytes is a valid request and gives an empty text; 6 bytes give 12 digits.
    for (std::size_t bytes : {0u, 1u, 6u, 16u, 100u}) {
        const std::string text = random_hex(bytes);
        EXPECT_EQ(text.size(), 2 * bytes);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
    // Six bytes are 48 bits, so two draws agree by chance once in about 2.8e14 runs.
    EXPECT_NE(random_hex(6), random_hex(6));
}

// Only a regular file of ours keeps its bits; whatever else stands at the
// name gets those of a new file, a link above all: its target's bits are
// whoever planted it's choice.
TEST(LandingMode, OnlyARegularFileOfOursKeepsItsBits) {
    const fs::path d = fresh_dir("landing");
    // The stream is a temporary that closes at the end of the statement, so the file exists before
    // the chmod. Mode 0604 differs from every result the other rows expect, so a hit on it can
    // only come from the file itself.
    std::ofstream(d / "ours") << "x";
    ::chmod((d / "ours").c_str(), 0604);
    std::ofstream(d / "wide") << "x";
    ::chmod((d / "wide").c_str(), 0666);
    // Following this link would find a regular file of ours with 0666; the row below expects 0600,
    // the mode asked for.
    fs::create_symlink(d / "wide", d / "link");
    fs::create_symlink(d / "nowhere", d / "dangling");
    fs::create_directory(d / "folder");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0666), 0);
    std::ofstream(d / "theirs") << "x";
    ::chmod((d / "theirs").c_str(), 0666);
    // Only root can give a file away. For anyone else "theirs" stays their own file, so that row
    // then expects its 0666 to be kept.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
    }

    // Where the bits are not kept, the result is the source's permission bits plus owner read and
    // write, less the umask. So 0444 becomes 0644 and the mask 022 takes nothing more; 07777
    // shrinks to 0777 and then 0755; an unknown source counts as 0666 and ends as 0640 under 027.
    const struct {
        const char* name;
        std::optional<std::uint32_t> source;
        mode_t umask;
        mode_t landed;
    } cases[] = {
        {"missing", 0755, 022, 0755},
        {"missing", 0444, 022, 0644},          // the owner always reads and writes
        {"missing", 07777, 022, 0755},         // no set-id or sticky bit
        {"missing", 0100640, 0, 0640},         // type bits are not permission bits
        {"missing", std::nullopt, 027, 0640},  // unknown: 0666
        {"missing", 0777, 077, 0700},
        {"ours", 0755, 022, 0604},
        {"link", 0600, 022, 0600},
        {"dangling", 0644, 077, 0600},
        {"folder", 0644, 022, 0644},
        {"fifo", 0600, 022, 0600},
        {"theirs", 0600, 022, root ? mode_t{0600} : mode_t{0666}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(landing_mode(AT_FDCWD, (d / c.name).string(), c.source, c.umask), c.landed);
    }
    const int dir = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // The same rules hold for a name relative to an open folder. The rows above passed absolute
    // paths, for which the folder descriptor plays no part.
    EXPECT_EQ(landing_mode(dir, "ours", 0755, 022), 0604);
    EXPECT_EQ(landing_mode(dir, "link", 0700, 022), 0700);
    ::close(dir);
}

TEST(CurrentUmask, ReadsTheMaskWithoutChangingIt) {
    const mode_t saved = ::umask(0027);
    EXPECT_EQ(current_umask(), 0027);
    ::umask(0);
    EXPECT_EQ(current_umask(), 0);
    // umask returns the mask it replaces, so one call both restores the saved value and proves
    // that current_umask left 0 in place.
    EXPECT_EQ(::umask(saved), 0);
}
