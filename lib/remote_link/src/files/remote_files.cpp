// Plain SFTP file operations for directory synchronisation.

#include "quorvane/remote_link/remote_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>

#include "quorvane/base/files.hpp"
#include "quorvane/base/temporary_name.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "files/held_steps.hpp"
#include "files/sftp_client.hpp"
#include "files/remote_file_identity.hpp"
#include "files/transfer_digests.hpp"
#include "session/room_access.hpp"
#include "terminal/link_commands.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::size_t WRITES_IN_FLIGHT = 64;
constexpr std::size_t READS_IN_FLIGHT = 64;
// Temporary names tried before an upload gives up (each has 48 random bits).
constexpr int TEMPORARY_ATTEMPTS = 8;

RemoteEntry::Kind kind_of(std::uint32_t permissions) {
    switch (permissions & SFTP_TYPE_MASK) {
        case SFTP_TYPE_REGULAR: return RemoteEntry::Kind::file;
        case SFTP_TYPE_DIRECTORY: return RemoteEntry::Kind::directory;
        case SFTP_TYPE_LINK: return RemoteEntry::Kind::link;
        default: return RemoteEntry::Kind::other;
    }
}

template <typename Fn>
auto guarded(const std::string& what, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const SSHError&) {
        throw;
    } catch (const std::exception& e) {
        // Most errors below name the path already: once is enough.
        const std::string text = e.what();
        const bool named = text.compare(0, what.size() + 2, what + ": ") == 0;
        // The cause stays reachable: a local disk that is full is said by the caller.
        std::throw_with_nested(SSHError("TRANSFER_FAILED", named ? text : what + ": " + text));
    }
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024 * 1024) return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// A write to path the server refused with its catch-all status, as it
// refuses one for want of room (it names a full disk or quota no better):
// said with the free space of the folder, where the server tells it, beside
// what the copy still had to write. The transfers word it the same way.
SSHError refused_write(SftpClient& sftp, const std::string& path, std::uint64_t needed) {
    const std::string folder = remote_folder(path);
    std::optional<std::uint64_t> free;
    try {
        free = sftp.free_bytes(folder);
    } catch (const SftpError& asked) {
        if (!asked.status()) throw;
    }
    std::string why;
    if (!free)
        why = "the server's disk holding " + folder +
              " or the login user's disk quota there is full (the server gives no way to ask for its free space)";
    else if (*free < needed)
        why = "the server's disk holding " + folder + " is full (" + size_text(*free) + " free, " +
              size_text(needed) + " still to write)";
    else
        why = "a disk quota of the login user holding " + folder + " is likely full (the disk itself has " +
              size_text(*free) + " free)";
    return SSHError("TRANSFER_FAILED", why);
}

// What a put of the local file fd still had to write from offset.
std::uint64_t left_to_write(int fd, std::uint64_t offset) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return size > offset ? size - offset : 0;
}

// A hidden name beside path with a random part and our marker (temporary_name).
std::string temporary_beside(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + temporary_name(name);
}

// Where a copy of path is written first: beside it, or, where another
// account may change the way to its folder below root (in_root), in root
// itself, which only the user names, to be moved into the folder from a
// shell that holds it (a name made by SFTP in the folder would follow a
// link put on the way after the look).
std::string temporary_for(const std::string& path, const std::string& root, bool in_root) {
    if (!in_root) return temporary_beside(path);
    return root + (root.ends_with('/') ? "" : "/") + temporary_name(remote_name(path));
}

// The name the shell that holds the file's folder moves its temporary file
// from: beside the file, or in root, levels folders up.
std::string held_from(const std::string& part, bool in_root, std::size_t levels) {
    std::string from;
    if (in_root)
        for (std::size_t i = 0; i < levels; ++i) from += "../";
    return from + part.substr(part.rfind('/') + 1);
}

// The folders a path below root passes through under it: "R/a/b/f" gives
// "R/a" and "R/a/b". None for a path that is not below root, or without root.
std::vector<std::string> steps_between(const std::string& root, const std::string& path) {
    std::vector<std::string> steps;
    if (root.empty() || path.compare(0, root.size(), root) != 0) return steps;
    std::size_t at = root.size();
    if (root.back() != '/') {
        if (at >= path.size() || path[at] != '/') return steps;
    } else {
        --at;
    }
    // Each slash after root ends one step, but the last, which ends the folder of the name.
    for (std::size_t slash = path.find('/', at + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (path[slash - 1] != '/') steps.push_back(path.substr(0, slash));
    return steps;
}

// A folder below the named one that is no longer a plain folder where the
// walk found one: another account may have put a link to elsewhere in its
// place, and what goes through it lands outside the tree.
class StepChanged : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// Throws StepChanged unless seen (the step's lstat) shows a folder.
void check_step(const std::string& step, const std::optional<SftpClient::Attributes>& seen) {
    if (seen && seen->is(SFTP_TYPE_DIRECTORY)) return;
    const std::string now = !seen                      ? "is gone"
                            : seen->is(SFTP_TYPE_LINK) ? "is now a symbolic link"
                            : !seen->permissions       ? "is now of a kind the server does not tell"
                                                       : "is now not a folder";
    throw StepChanged("the remote folder " + step + " " + now + ", not the folder listed; nothing was put through it");
}

// Looks at each step (pipelined) and throws as check_step does; what each
// step showed.
std::vector<SftpClient::Attributes> check_steps(SftpClient& sftp, const std::vector<std::string>& steps) {
    std::vector<std::uint32_t> ids;
    ids.reserve(steps.size());
    for (const auto& step : steps) ids.push_back(sftp.send_lstat(step));
    std::vector<SftpClient::Attributes> seen;
    seen.reserve(steps.size());
    std::exception_ptr first;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        try {
            const auto attributes = SftpClient::attributes_if_exists(sftp.wait_reply(ids[i]), steps[i]);
            check_step(steps[i], attributes);
            seen.push_back(*attributes);
        } catch (const StepChanged&) {
            if (!first) first = std::current_exception();
        } catch (...) {
            for (std::size_t j = i + 1; j < steps.size(); ++j) sftp.forget(ids[j]);
            throw;
        }
    }
    if (first) std::rethrow_exception(first);
    return seen;
}

// Where a path below a folder of the root is written from: the folder as
// the server resolved it at the start and the name in it, and the folder as
// the synchronisation names it, for the messages.
struct HeldPlace {
    std::string folder, name, shown;
};

// Steps below a folder of the root, made from a shell that holds the folder
// (held_steps): many in one command, beside the SFTP channel.
class HeldWriter {
public:
    // facts: what is learnt of the root at the first step that needs it,
    // kept there.
    HeldWriter(const std::shared_ptr<SessionLink>& link, const std::function<bool()>& stop,
               std::unique_ptr<SftpClient>& sftp, const std::string& root, RemoteFiles::RootFacts& facts)
        : link_(link), stop_(stop), sftp_(sftp), root_(root), facts_(facts) {}

    // None for a path that goes through no folder below the root (the
    // root's own files, or no root): those are the user's to name; with
    // root_too, a name directly in root is held there. None too where seen
    // (the looks at the folders on the path's way, as check_steps gives
    // them) shows that no other account may change that way: SFTP's own
    // steps by name are then as safe, and cost no command. A step that
    // follows a link at the name itself (a time set) needs the last folder
    // held to us too.
    std::optional<HeldPlace> place_of(const std::string& path, bool root_too = false,
                                      const std::vector<SftpClient::Attributes>* seen = nullptr,
                                      bool follows_name = false) {
        const auto steps = steps_between(root_, path);
        std::string shown, rel;
        if (!steps.empty()) {
            shown = steps.back();
            rel = shown.substr(std::min(root_.size(), shown.size()));
            rel.erase(0, rel.find_first_not_of('/'));
        } else if (!root_too || root_.empty() || path.size() <= root_.size() ||
                   path.compare(0, root_.size(), root_) != 0 || (root_.back() != '/' && path[root_.size()] != '/') ||
                   path.find('/', root_.size() + 1) != std::string::npos) {
            return std::nullopt;
        } else {
            shown = root_;
        }
        if (seen && !others_may_swap(*seen, follows_name)) return std::nullopt;
        if (facts_.real.empty()) facts_.real = sftp_->realpath(root_);
        std::string folder = facts_.real;
        if (!rel.empty()) folder += (folder.back() == '/' ? "" : "/") + rel;
        const std::size_t name_at = path.find_first_not_of('/', shown.size());
        return HeldPlace{folder, path.substr(std::min(name_at, path.size())), shown};
    }

    // Whether another account may swap a folder on a path's way for a link:
    // it may where it can write in the root or in a folder on the way above
    // the last (a POSIX ACL's mask shows in the group bits), or owns one
    // (and may open it). The login user's own folders and root's, that
    // group and others may not write, hold their entries for us alone.
    // seen: the looks at the folders below the root on the way, in order;
    // with last, the last of them counts too. Where anything cannot be
    // told, it may.
    bool others_may_swap(const std::vector<SftpClient::Attributes>& seen, bool last) {
        if (!facts_.looked) {
            facts_.looked = true;
            try {
                facts_.uid = remote_login_uid(*sftp_, root_ + "/probe");
                const auto root = sftp_->stat_if_exists(root_);
                facts_.closed = facts_.uid && root && held_to_us(*root);
            } catch (const SftpError& e) {
                if (!e.status()) throw;
            }
        }
        if (!facts_.closed) return true;
        for (std::size_t i = 0; i + (last ? 0 : 1) < seen.size(); ++i)
            if (!held_to_us(seen[i])) return true;
        return false;
    }

    // What became of each step; error, when set, is what ended the commands
    // before the steps left unknown could run or be told; needs_idle: none
    // ran, for want of the SFTP channel's session.
    struct Result {
        std::vector<HeldOutcome> outcomes;
        std::exception_ptr error;
        bool needs_idle = false;
        std::size_t ran = 0;  // steps[0, ran) were sent or given up
    };
    // The commands go beside the SFTP channel where the server gives them a
    // session of their own. One that allows one session at a time gives none:
    // then the channel is closed for them and opened again, which may_close
    // allows only with nothing in flight on it.
    Result run(const std::vector<HeldStep>& steps, bool may_close = true) {
        Result result{std::vector<HeldOutcome>(steps.size(), HeldOutcome::unknown), nullptr};
        const std::function<bool()> never = [] { return false; };
        for (std::size_t first = 0; first < steps.size(); result.ran = first) {
            HeldBatch batch;
            try {
                batch = next_held_batch(steps, first);
            } catch (const InvalidArgument&) {
                ++first;  // a name too long for a line: never done
                continue;
            }
            try {
                const auto transport = sftp_->transport();
                std::optional<std::string> output;
                if (!transport->has_spare())
                    output = transfer_command_on(*link_, transport, batch.command, HELD_STEPS_TIMEOUT,
                                                 stop_ ? stop_ : never, [](bool) {});
                if (!output && !transport->has_spare()) {
                    if (!may_close) {
                        result.needs_idle = true;
                        return result;
                    }
                    output = command_in_place_of_sftp(transport, batch);
                } else if (!output) {
                    output = command_head(
                        run_command(link_, batch.command,
                                    {.timeout = HELD_STEPS_TIMEOUT, .abandoned = stop_, .beside_held = true}),
                        batch.output_limit);
                }
                const auto read = read_held_batch(output.value_or(""), batch.count);
                std::copy(read.begin(), read.end(), result.outcomes.begin() + static_cast<std::ptrdiff_t>(first));
            } catch (...) {
                result.error = std::current_exception();
                // Without a channel nothing after this could go on.
                if (!sftp_) throw;
                return result;
            }
            first += batch.count;
        }
        result.ran = steps.size();
        return result;
    }

    // One step, by a command of its own; throws what held_failure makes of
    // any outcome but done.
    void run_one(const HeldStep& step, const HeldPlace& place);

private:
    // The batch's command with the SFTP channel closed for it, and opened
    // again after it whatever it ended with; a channel that cannot be
    // opened again leaves none (its error thrown).
    std::optional<std::string> command_in_place_of_sftp(const std::shared_ptr<Transport>& transport,
                                                        const HeldBatch& batch) {
        sftp_.reset();
        std::optional<std::string> output;
        std::exception_ptr failed;
        try {
            output = command_head(
                run_command(link_, batch.command, {.timeout = HELD_STEPS_TIMEOUT, .abandoned = stop_}),
                batch.output_limit);
        } catch (...) {
            failed = std::current_exception();
        }
        sftp_ = std::make_unique<SftpClient>(transport, stop_);
        if (failed) std::rethrow_exception(failed);
        return output;
    }

    std::shared_ptr<SessionLink> link_;
    const std::function<bool()>& stop_;
    std::unique_ptr<SftpClient>& sftp_;
    const std::string& root_;
    RemoteFiles::RootFacts& facts_;

    bool held_to_us(const SftpClient::Attributes& folder) const {
        return folder.permissions && folder.uid && (*folder.permissions & 022) == 0 &&
               (*folder.uid == 0 || *folder.uid == *facts_.uid);
    }
};

// What a step's outcome other than done is thrown as, for the path it was for.
std::exception_ptr held_failure(HeldOutcome outcome, const HeldStep& step, const HeldPlace& place,
                                const std::exception_ptr& error) {
    const bool rename = step.kind == HeldStep::Kind::rename;
    const std::string nothing = rename ? "nothing was renamed in it" : "nothing was done in it";
    switch (outcome) {
        case HeldOutcome::done: return nullptr;
        case HeldOutcome::folder_changed:
            return std::make_exception_ptr(StepChanged("the remote folder " + place.shown +
                                                       " is not the folder listed any more (it is gone, or a link or "
                                                       "another folder took its place); " +
                                                       nothing));
        case HeldOutcome::gone:
            if (rename)
                return std::make_exception_ptr(
                    StepChanged("the remote folder " + place.shown +
                                " was swapped while the copy was written: its temporary file is not in the folder "
                                "listed; nothing was renamed"));
            return std::make_exception_ptr(RuntimeFailure("it is gone from the remote folder " + place.shown));
        case HeldOutcome::wrong_kind:
            if (rename)
                return std::make_exception_ptr(
                    StepChanged("the remote folder " + place.shown +
                                " was swapped while the copy was written: its temporary file in the folder listed is "
                                "not the file written; nothing was renamed"));
            return std::make_exception_ptr(RuntimeFailure(
                step.kind == HeldStep::Kind::remove_file  ? "it is a folder now, not the file listed"
                : step.kind == HeldStep::Kind::remove_dir ? "it is no folder now, not the folder listed"
                                                          : "it is no regular file now, not the file listed"));
        case HeldOutcome::refused: {
            const char* tool = step.kind == HeldStep::Kind::rename        ? "mv"
                               : step.kind == HeldStep::Kind::remove_file ? "rm"
                               : step.kind == HeldStep::Kind::remove_dir  ? "rmdir"
                               : step.kind == HeldStep::Kind::make_dir    ? "mkdir"
                                                                          : "touch";
            return std::make_exception_ptr(RuntimeFailure(std::string("the server's ") + tool + " refused it"));
        }
        case HeldOutcome::unknown: break;
    }
    if (error) return error;
    return std::make_exception_ptr(
        RuntimeFailure("the server's command gave no answer that could be read for it: whether it was done is not known"));
}

void HeldWriter::run_one(const HeldStep& step, const HeldPlace& place) {
    const Result result = run({step});
    if (const auto failed = held_failure(result.outcomes[0], step, place, result.error)) std::rethrow_exception(failed);
}

void rethrow_first(const std::vector<std::exception_ptr>& errors) {
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
}

void write_local(int fd, std::string_view data) {
    if (const int err = write_all(fd, data)) throw SystemFailure("local write", err);
}

std::string read_some(int fd, std::size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), max);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure("local read", errno);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

// What put or get would have thrown for path, given what went wrong.
std::exception_ptr transfer_failure(const std::string& path, const std::exception_ptr& error) {
    try {
        guarded(path, [&] { std::rethrow_exception(error); });
    } catch (...) {
        return std::current_exception();
    }
    return error;
}

// The requests of several files in flight on one channel. Each file is a
// small state machine that reads its replies in the order it sent them and
// sends what follows; the loop waits only when no file can move. A failure
// of the channel or the link ends every file in flight with it; the files
// still to come then meet it again one by one, as they would one at a time.
class Pipeline {
public:
    Pipeline(std::unique_ptr<SftpClient>& sftp, const RemoteFiles::NextJob& next, const RemoteFiles::JobDone& done)
        : sftp_(sftp), next_(next), done_(done) {}
    virtual ~Pipeline() = default;

    void run() {
        bool more = true;
        while (more || !files_.empty() || !parked_.empty()) {
            while (more && files_.size() < RemoteFiles::FILES_IN_FLIGHT && parked_.size() < PARKED_AT_ONCE) {
                auto job = next_();
                if (!job) {
                    more = false;
                    break;
                }
                files_.push_back(std::make_unique<File>());
                files_.back()->job = std::move(*job);
                try {
                    start(*files_.back());
                } catch (...) {
                    broken(std::current_exception());
                }
            }
            try {
                // A file can take long: whether to stop is asked within it too.
                sftp_->throw_if_stopped();
                sftp_->take_arrived();
                bool moved = false;
                for (auto& f : files_) moved = advance(*f) || moved;
                if (!moved && !std::any_of(files_.begin(), files_.end(), [](auto& f) { return f->ended; }) &&
                    !files_.empty())
                    wait_for_a_needed_reply();
            } catch (...) {
                broken(std::current_exception());
            }
            for (auto it = files_.begin(); it != files_.end();) {
                if ((*it)->parked) {
                    // Out of the files in flight: others take its place meanwhile.
                    parked_.push_back(std::move(*it));
                    it = files_.erase(it);
                    continue;
                }
                if (!(*it)->ended) {
                    ++it;
                    continue;
                }
                const File& f = **it;
                done_(f.job, f.error ? transfer_failure(f.job.path, f.error) : nullptr);
                it = files_.erase(it);
            }
            // The parked files' last steps go together once there are many,
            // or nothing else is left to do; where they cannot go beside the
            // channel, only once nothing is in flight on it.
            const bool full = parked_.size() >= PARKED_AT_ONCE;
            if (!parked_.empty() && (files_.empty() ? full || !more : full && !wait_idle_)) {
                std::vector<std::unique_ptr<File>> parked;
                parked.swap(parked_);
                const std::size_t finished = finish_parked(parked, files_.empty());
                for (std::size_t i = 0; i < parked.size(); ++i) {
                    if (i >= finished) {
                        parked_.push_back(std::move(parked[i]));
                        continue;
                    }
                    parked[i]->parked = false;
                    files_.push_back(std::move(parked[i]));
                }
                wait_idle_ = wait_idle_ || !parked_.empty();
            }
        }
    }

protected:
    // The looks are a put's lstat of one step.
    enum class Kind {
        open,
        write,
        read,
        close,
        set_times,
        set_times_by_name,
        rename,
        remove_target,
        clean_up,
        look_before_open,
        look_before_rename,
    };
    struct Wait {
        std::uint32_t id;
        Kind kind;
        std::uint64_t offset = 0;  // read, write; a look: the step's index
        std::uint64_t bytes = 0;   // of file data it holds or asks for
    };
    struct File {
        RemoteFiles::Job job;
        std::deque<Wait> waits;  // in the order sent
        std::string handle, part;
        std::vector<std::string> steps;  // put: the folders below the root it goes through
        std::optional<HeldPlace> place;  // put: where it is renamed from, with steps
        std::vector<SftpClient::Attributes> seen;  // put: what the latest look showed of each step
        bool open = false, close_sent = false, at_end = false, ended = false;
        bool parked = false;      // its last step waits to go with others' (finish_parked)
        bool publishing = false;  // put: the steps' look or the rename was sent
        bool cleaned = false;     // put: the temporary file's removal was sent, or is not to be
        bool part_in_root = false;  // put: the temporary file is made in the root (temporary_for)
        int attempts = 0;
        std::uint64_t offset = 0;  // put: bytes sent; get: bytes written
        std::uint64_t asked = 0;   // get: where the next read starts
        std::exception_ptr error;  // the first thing that went wrong
    };

    // Sends the first request of a file.
    virtual void start(File& f) = 0;
    // Takes one reply in; false when it tells of a failure (f.error set).
    virtual void take(File& f, const Wait& w, const SftpClient::Reply& reply) = 0;
    // Sends what can go now; true when something was sent or the file ended.
    virtual bool go_on(File& f) = 0;
    // The file ends with the channel's failure: what it leaves behind is
    // cleared as far as that can still be sent.
    virtual void cut_off(File&) {}
    // Takes the last step of the files parked (in an order of its own),
    // each of the first it returns left ended or failed; those after them
    // can go only with nothing in flight on the channel (idle tells whether
    // there is none), and are left as they were.
    virtual std::size_t finish_parked(std::vector<std::unique_ptr<File>>& parked, bool /*idle*/) {
        return parked.size();
    }

    // Files parked at once at most: each still holds its local file open.
    static constexpr std::size_t PARKED_AT_ONCE = 256;

    void send(File& f, std::uint32_t id, Kind kind, std::uint64_t offset = 0, std::uint64_t bytes = 0) {
        f.waits.push_back({id, kind, offset, bytes});
        in_flight_ += bytes;
    }

    static void fail(File& f, std::exception_ptr error) {
        if (!f.error) f.error = std::move(error);
    }

    // An open handle is closed once what was sent on it is answered.
    bool close_when_idle(File& f) {
        if (!f.open || f.close_sent || !f.waits.empty()) return false;
        send(f, sftp_->send_close(f.handle), Kind::close);
        f.close_sent = true;
        return true;
    }

    std::unique_ptr<SftpClient>& sftp_;  // a new client may take the place of one closed for a command
    std::uint64_t in_flight_ = 0;  // bytes of file data not answered yet

private:
    bool advance(File& f) {
        if (f.ended) return false;
        bool moved = false;
        while (!f.waits.empty() && sftp_->has_reply(f.waits.front().id)) {
            const Wait w = f.waits.front();
            f.waits.pop_front();
            in_flight_ -= w.bytes;
            const SftpClient::Reply reply = sftp_->wait_reply(w.id);
            try {
                take(f, w, reply);
            } catch (...) {
                fail(f, std::current_exception());
            }
            moved = true;
        }
        try {
            moved = go_on(f) || moved;
        } catch (const SftpError& e) {
            if (!e.status()) throw;  // the channel: every file
            fail(f, std::current_exception());
        } catch (const SSHError&) {
            throw;
        } catch (...) {
            fail(f, std::current_exception());  // this file's own, such as a local read
            moved = go_on(f) || moved;
        }
        return moved;
    }

    // Each file reads its replies in order: only the reply at the front of
    // one of them lets the loop move on. Replies further back may be in
    // already, and must not end the wait.
    void wait_for_a_needed_reply() {
        std::vector<std::uint32_t> needed;
        for (const auto& f : files_)
            if (!f->waits.empty()) needed.push_back(f->waits.front().id);
        sftp_->wait_for_any(needed);
    }

    // The channel failed: every file in flight ends with that error, and
    // the replies they still wait for are dropped when they come.
    void broken(const std::exception_ptr& error) {
        for (auto& f : files_) {
            if (f->ended) continue;
            for (const auto& w : f->waits) sftp_->forget(w.id);
            f->waits.clear();
            fail(*f, error);
            cut_off(*f);
            f->ended = true;
        }
        in_flight_ = 0;
    }

    const RemoteFiles::NextJob& next_;
    const RemoteFiles::JobDone& done_;
    std::list<std::unique_ptr<File>> files_;
    std::vector<std::unique_ptr<File>> parked_;
    bool wait_idle_ = false;  // the parked files' step needs the channel idle
};

// Each file: an exclusive open of a temporary name beside it (in root, where
// another account may change the way to its folder: temporary_for); its writes,
// the close and the times together; then the rename over the target, only
// once all of those were answered OK. A failure after the open removes the
// temporary file, and only it. Below root, the folders the file's path goes
// through are looked at right before the open and the rename: each must
// still be a folder, not a link another account put in its place (SFTP
// works by path alone, so these looks are what can tell; see
// RemoteFiles::confine). A swap and back around the look cannot be seen
// by any look: below a folder of root, the rename is made from a shell that
// holds the folder (HeldWriter), which renames only a temporary file that is
// in it or in root, for many files at once. Their files wait parked, out of the files
// in flight, until there are many or nothing else is left to do.
class PutPipeline : public Pipeline {
public:
    PutPipeline(std::unique_ptr<SftpClient>& sftp, const RemoteFiles::NextJob& next, const RemoteFiles::JobDone& done,
                const std::string& root, HeldWriter& held)
        : Pipeline(sftp, next, done), root_(root), held_(held) {}

private:
    void start(File& f) override {
        f.steps = steps_between(root_, f.job.path);
        if (f.steps.empty()) return open_part(f);
        look(f, Kind::look_before_open);
    }

    void open_part(File& f) {
        if (f.attempts == 0 && !f.steps.empty()) f.part_in_root = held_.place_of(f.job.path, false, &f.seen).has_value();
        f.part = temporary_for(f.job.path, root_, f.part_in_root);
        send(f, sftp_->send_open(f.part, SFTP_WRITE | SFTP_CREAT | SFTP_EXCL, f.job.mode & 0777), Kind::open);
    }

    void look(File& f, Kind kind) {
        for (std::size_t i = 0; i < f.steps.size(); ++i) send(f, sftp_->send_lstat(f.steps[i]), kind, i);
    }

    // The rename over the target (after removing it where the server has
    // only the version 3 rename).
    void publish(File& f) {
        if (sftp_->has_extension("posix-rename@openssh.com"))
            rename_part(f, true);
        else
            send(f, sftp_->send_remove(f.job.path), Kind::remove_target);
    }

    void rename_part(File& f, bool posix) {
        send(f, posix ? sftp_->send_posix_rename(f.part, f.job.path) : sftp_->send_rename(f.part, f.job.path),
             Kind::rename);
    }

    void take(File& f, const Wait& w, const SftpClient::Reply& reply) override {
        switch (w.kind) {
            case Kind::look_before_open:
            case Kind::look_before_rename: {
                const std::string& step = f.steps[w.offset];
                try {
                    const auto attributes = SftpClient::attributes_if_exists(reply, step);
                    check_step(step, attributes);
                    f.seen.resize(f.steps.size());
                    f.seen[w.offset] = *attributes;
                } catch (const StepChanged&) {
                    // Its temporary file is not looked for through a changed
                    // folder either; one in the root is removed.
                    if (!f.part_in_root) f.cleaned = true;
                    throw;
                }
                if (f.error || w.offset + 1 < f.steps.size()) return;
                if (w.kind == Kind::look_before_open) open_part(f);
                if (w.kind == Kind::look_before_rename) {
                    // Renamed from a shell that holds the folder, with others,
                    // where another account may change the way to it.
                    f.place = held_.place_of(f.job.path, false, &f.seen);
                    f.place ? void(f.parked = true) : publish(f);
                }
                return;
            }
            case Kind::open:
                try {
                    f.handle = SftpClient::handle_of(reply, f.part);
                    f.open = true;
                } catch (const SftpError& e) {
                    // Taken already: another random name.
                    if (e.status() != SFTP_STATUS_FAILURE || ++f.attempts >= TEMPORARY_ATTEMPTS) throw;
                    open_part(f);
                }
                return;
            case Kind::write:
                try {
                    SftpClient::expect_ok(reply, f.job.path);
                } catch (const SftpError& e) {
                    if (e.status() != SFTP_STATUS_FAILURE || f.error) throw;
                    throw refused_write(*sftp_, f.job.path, left_to_write(f.job.fd, w.offset));
                }
                return;
            case Kind::close: SftpClient::expect_ok(reply, "close"); return;
            case Kind::set_times:
                try {
                    SftpClient::expect_ok(reply, f.part);
                } catch (const SftpError& e) {
                    // A server without fsetstat: by name, which the look before the rename covers.
                    if (e.status() != SFTP_STATUS_OP_UNSUPPORTED || f.error) throw;
                    const auto t = static_cast<std::uint32_t>(f.job.mtime);
                    send(f, sftp_->send_set_times(f.part, t, t), Kind::set_times_by_name);
                }
                return;
            case Kind::set_times_by_name: SftpClient::expect_ok(reply, f.part); return;
            case Kind::remove_target:
                try {
                    SftpClient::expect_ok(reply, f.job.path);
                } catch (const SftpError& e) {
                    if (!e.no_such_file()) throw;
                }
                // The version 3 rename refuses an existing target: it goes only now.
                if (!f.error) rename_part(f, false);
                return;
            case Kind::rename:
                SftpClient::expect_ok(reply, f.part);
                f.at_end = true;   // published
                f.cleaned = true;  // nothing of it is left under its temporary name
                return;
            case Kind::clean_up: return;  // the best that can be done
            case Kind::read: return;
        }
    }

    // The server still carries out the writes sent before the removal; the
    // client waits for its answers before the channel goes.
    void cut_off(File& f) override {
        if (!f.open || f.cleaned) return;
        f.cleaned = true;
        try {
            if (!f.close_sent) sftp_->forget(sftp_->send_close(f.handle));
            sftp_->forget(sftp_->send_remove(f.part));
        } catch (const std::exception&) {
            // The channel is gone: the next run removes the file.
        }
    }

    bool go_on(File& f) override {
        if (f.error) {
            if (close_when_idle(f)) return true;
            if (!f.waits.empty()) return false;
            if (f.open && !f.cleaned) {
                f.cleaned = true;
                send(f, sftp_->send_remove(f.part), Kind::clean_up);
                return true;
            }
            f.ended = true;
            return true;
        }
        if (!f.open) return false;
        if (!f.close_sent) {
            bool sent = false;
            while (in_flight_ < RemoteFiles::BYTES_IN_FLIGHT) {
                const std::string piece = read_some(f.job.fd, SFTP_CHUNK);
                if (piece.empty()) {
                    // Timed and closed without waiting for the writes: the
                    // rename that publishes it waits for all of them. Timed
                    // through its handle: no name is used from the open to
                    // the look before the rename.
                    const auto t = static_cast<std::uint32_t>(f.job.mtime);
                    send(f, sftp_->send_set_times_of_handle(f.handle, t, t), Kind::set_times);
                    send(f, sftp_->send_close(f.handle), Kind::close);
                    f.close_sent = true;
                    return true;
                }
                send(f, sftp_->send_write(f.handle, f.offset, piece), Kind::write, f.offset, piece.size());
                f.offset += piece.size();
                sent = true;
            }
            return sent;
        }
        if (!f.waits.empty()) return false;
        if (f.at_end) {
            f.ended = true;
            return true;
        }
        if (f.publishing) return false;
        f.publishing = true;
        f.steps.empty() ? publish(f) : look(f, Kind::look_before_rename);
        return true;
    }

    // The renames of the files parked, in as few commands as their names
    // allow, each folder entered once: a file renamed ends; one that is not
    // fails, and its temporary file is removed by its random name.
    std::size_t finish_parked(std::vector<std::unique_ptr<File>>& parked, bool idle) override {
        std::stable_sort(parked.begin(), parked.end(),
                         [](const auto& a, const auto& b) { return a->place->folder < b->place->folder; });
        std::vector<HeldStep> steps;
        for (const auto& f : parked) {
            steps.push_back({.kind = HeldStep::Kind::rename,
                             .folder = f->place->folder,
                             .name = f->place->name,
                             .from = held_from(f->part, f->part_in_root, f->steps.size())});
        }
        const HeldWriter::Result result = held_.run(steps, idle);
        const std::size_t ran = result.needs_idle ? result.ran : parked.size();
        for (std::size_t i = 0; i < ran; ++i) {
            File& f = *parked[i];
            if (result.outcomes[i] == HeldOutcome::done) {
                f.at_end = true;
                f.cleaned = true;
                f.ended = true;
                continue;
            }
            fail(f, held_failure(result.outcomes[i], steps[i], *f.place, result.error));
        }
        return ran;
    }

    const std::string& root_;
    HeldWriter& held_;
};

// Each file: open, reads asked ahead up to its listed size and one at it,
// which should meet the end; the data written to the local file in order as
// it comes, then the close. Data past the listed size fails the file.
class GetPipeline : public Pipeline {
public:
    using Pipeline::Pipeline;

private:
    void start(File& f) override { send(f, sftp_->send_open(f.job.path, SFTP_READ), Kind::open); }

    void take(File& f, const Wait& w, const SftpClient::Reply& reply) override {
        switch (w.kind) {
            case Kind::open:
                f.handle = SftpClient::handle_of(reply, f.job.path);
                f.open = true;
                return;
            case Kind::read: {
                if (f.error) return;
                auto data = SftpClient::read_data(reply, f.job.path);
                // Never more than was asked for, whatever the server sends.
                if (data && data->size() > w.bytes) data = data->substr(0, w.bytes);
                if (!data || data->empty()) {
                    f.at_end = true;
                    return;
                }
                if (f.at_end || w.offset != f.offset) throw SftpError(f.job.path + ": short read from the server.");
                // A file that goes on past its listed size may never end: it
                // is not the file that was listed, and it is not kept.
                if (data->size() > f.job.size - std::min(f.offset, f.job.size))
                    throw SftpError(f.job.path + ": changed while it was copied: it grew past its listed size of " +
                                    std::to_string(f.job.size) + " bytes");
                write_local(f.job.fd, *data);
                f.offset += data->size();
                if (data->size() < SFTP_CHUNK) f.at_end = true;
                return;
            }
            case Kind::close:
                SftpClient::expect_ok(reply, "close");
                f.ended = !f.error;
                return;
            default: return;
        }
    }

    bool go_on(File& f) override {
        if (f.error) {
            if (close_when_idle(f)) return true;
            if (!f.waits.empty()) return false;
            f.ended = true;
            return true;
        }
        if (!f.open || f.close_sent) return false;
        if (f.at_end) return close_when_idle(f);
        bool sent = false;
        while (in_flight_ < RemoteFiles::BYTES_IN_FLIGHT && (f.asked <= f.job.size || f.waits.empty())) {
            send(f, sftp_->send_read(f.handle, f.asked, SFTP_CHUNK), Kind::read, f.asked,
                 SFTP_CHUNK);
            f.asked += SFTP_CHUNK;
            sent = true;
        }
        return sent;
    }
};

}  // namespace

RemoteFiles::RemoteFiles(SessionLink& link, std::function<bool()> stop)
    : link_(link.shared_from_this()), stop_(stop) {
    auto transport = link.current_transport();
    if (!transport) throw SSHError("NOT_CONNECTED", "Not connected to any server.");
    guarded("SFTP", [&] { sftp_ = std::make_unique<SftpClient>(transport, std::move(stop)); });
    place_ = {RoomAccess::claim_server(link)};
}

std::unique_ptr<TargetClaim> RemoteFiles::claim_destination(bool remote, const std::string& folder,
                                                            const std::function<bool()>& abandoned) {
    if (!remote) return std::make_unique<TargetClaim>(ClaimPlace::local(), folder, true, "Sync", abandoned);
    const std::string key = guarded(folder, [&] { return remote_claim_key(*sftp_, folder, true); });
    return std::make_unique<TargetClaim>(place_, key, true, "Sync", abandoned);
}

RemoteFiles::~RemoteFiles() = default;

namespace {

RemoteFiles::Listing listing_of(SftpClient::DirListing&& listed) {
    RemoteFiles::Listing out;
    out.refused = std::move(listed.refused);
    out.entries.reserve(listed.entries.size());
    for (auto& e : listed.entries)
        out.entries.push_back({std::move(e.name), remote_link::kind_of(e.permissions), e.size, e.mtime,
                               e.permissions & 07777, e.uid});
    return out;
}

}  // namespace

RemoteFiles::Listing RemoteFiles::list(const std::string& path, std::size_t max_names, std::size_t max_name_bytes) {
    return guarded(path, [&] { return listing_of(client().read_dir(path, max_names, max_name_bytes)); });
}

std::vector<RemoteFiles::ListingOrError> RemoteFiles::list_many(const std::vector<std::string>& paths,
                                                                std::size_t max_names, std::size_t max_name_bytes) {
    std::vector<SftpClient::DirRead> read;
    try {
        read = client().read_dirs(paths, max_names, max_name_bytes);
    } catch (...) {
        // The channel or the link failed: each folder fails with it, as it would alone.
        read.assign(paths.size(), {{}, std::current_exception()});
    }
    std::vector<ListingOrError> out(read.size());
    for (std::size_t k = 0; k < read.size(); ++k) {
        if (!read[k].error) {
            out[k].listing = listing_of(std::move(read[k].listing));
            continue;
        }
        try {
            guarded(paths[k], [&] { std::rethrow_exception(read[k].error); });
        } catch (...) {
            out[k].error = std::current_exception();
        }
    }
    return out;
}

std::optional<RemoteEntry::Kind> RemoteFiles::kind_of(const std::string& path) {
    return guarded(path, [&]() -> std::optional<RemoteEntry::Kind> {
        const auto seen = client().stat_if_exists(path);
        if (!seen) return std::nullopt;
        return seen->permissions ? remote_link::kind_of(*seen->permissions) : RemoteEntry::Kind::other;
    });
}

void RemoteFiles::confine(const std::string& root) {
    root_ = root;
    root_facts_ = {};
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::optional<std::uint32_t> RemoteFiles::login_uid(const std::string& path) {
    return guarded(path, [&] {
        check_steps(client(), steps_between(root_, path));
        return remote_login_uid(client(), path);
    });
}

void RemoteFiles::make_dir(const std::string& path) {
    guarded(path, [&] {
        const auto seen = check_steps(client(), steps_between(root_, path));
        HeldWriter held(link_, stop_, sftp_, root_, root_facts_);
        if (const auto place = held.place_of(path, false, &seen)) {
            // Needed before its files: a command of its own.
            held.run_one({.kind = HeldStep::Kind::make_dir, .folder = place->folder, .name = place->name}, *place);
            return;
        }
        client().mkdir(path);
    });
}

void RemoteFiles::remove_file(const std::string& path) { rethrow_first(remove_many({{path, false}})); }

void RemoteFiles::remove_dir(const std::string& path) { rethrow_first(remove_many({{path, true}})); }

std::vector<std::exception_ptr> RemoteFiles::remove_many(const std::vector<Removal>& removals) {
    std::vector<std::exception_ptr> out(removals.size());
    HeldWriter held(link_, stop_, sftp_, root_, root_facts_);
    // Those below a folder of root wait to go together, in their order,
    // until one in root itself comes (a folder there is removed only after
    // what was in it) or the end.
    std::vector<HeldStep> steps;
    std::vector<HeldPlace> places;
    std::vector<std::size_t> waiting;
    const auto run_waiting = [&] {
        const HeldWriter::Result result = held.run(steps);
        for (std::size_t k = 0; k < steps.size(); ++k)
            if (const auto failed = held_failure(result.outcomes[k], steps[k], places[k], result.error))
                out[waiting[k]] = transfer_failure(removals[waiting[k]].path, failed);
        steps.clear();
        places.clear();
        waiting.clear();
    };
    for (std::size_t i = 0; i < removals.size(); ++i) {
        // Named, not bound: the lambda below takes them.
        const std::string& path = removals[i].path;
        const bool dir = removals[i].dir;
        try {
            guarded(path, [&] {
                const auto seen = check_steps(client(), steps_between(root_, path));
                if (auto place = held.place_of(path, false, &seen)) {
                    steps.push_back({.kind = dir ? HeldStep::Kind::remove_dir : HeldStep::Kind::remove_file,
                                     .folder = place->folder,
                                     .name = place->name});
                    places.push_back(std::move(*place));
                    waiting.push_back(i);
                    return;
                }
                if (!steps.empty()) run_waiting();
                dir ? client().rmdir(path) : client().remove(path);
            });
        } catch (...) {
            out[i] = std::current_exception();
        }
    }
    if (!steps.empty()) run_waiting();
    return out;
}

namespace {

// A temporary file for path (temporary_for), created exclusively (a name
// that exists, the user's or not, is never written): its name and its open
// handle.
std::pair<std::string, std::string> open_temporary(SftpClient& sftp, const std::string& path,
                                                   const std::string& root, bool in_root, std::uint32_t mode) {
    for (int attempt = 0;; ++attempt) {
        std::string part = temporary_for(path, root, in_root);
        try {
            std::string handle = sftp.open(part, SFTP_WRITE | SFTP_CREAT | SFTP_EXCL, mode & 0777);
            return {std::move(part), std::move(handle)};
        } catch (const SftpError& e) {
            if (e.status() != SFTP_STATUS_FAILURE || attempt + 1 >= TEMPORARY_ATTEMPTS) throw;
        }
    }
}

// Writes what fd holds to the open handle, WRITES_IN_FLIGHT writes ahead of
// their answers; the bytes written. A write the server refuses says how much
// was left (path names it).
std::uint64_t write_all_of(SftpClient& sftp, const std::string& handle, int fd, const std::string& path) {
    std::uint64_t written = 0;
    std::deque<std::uint32_t> pending;
    std::deque<std::uint64_t> offsets;  // of the writes pending
    auto collect = [&](std::size_t keep) {
        sftp.take_arrived();
        while (!pending.empty() && (pending.size() > keep || sftp.has_reply(pending.front()))) {
            try {
                SftpClient::expect_ok(sftp.wait_reply(pending.front()), path);
            } catch (const SftpError& e) {
                if (e.status() != SFTP_STATUS_FAILURE) throw;
                throw refused_write(sftp, path, left_to_write(fd, offsets.front()));
            }
            pending.pop_front();
            offsets.pop_front();
        }
    };
    for (;;) {
        const std::string piece = read_some(fd, SFTP_CHUNK);
        if (piece.empty()) break;
        pending.push_back(sftp.send_write(handle, written, piece));
        offsets.push_back(written);
        written += piece.size();
        collect(WRITES_IN_FLIGHT);
    }
    collect(0);
    return written;
}

}  // namespace

std::uint64_t RemoteFiles::put(int fd, const std::string& path, std::int64_t mtime, std::uint32_t mode) {
    return guarded(path, [&] {
        const auto steps = steps_between(root_, path);
        HeldWriter held(link_, stop_, sftp_, root_, root_facts_);
        const auto looked = check_steps(client(), steps);
        const bool in_root = !steps.empty() && held.place_of(path, false, &looked);
        auto [part, handle] = open_temporary(client(), path, root_, in_root, mode);
        // By the owner: the rename's command may put a new client in its place.
        struct PartGuard {
            std::unique_ptr<SftpClient>& sftp;
            const std::string& path;
            bool armed = true;
            ~PartGuard() {
                if (!armed || !sftp) return;
                try {
                    sftp->remove(path);
                } catch (const std::exception&) {
                }
            }
        } guard{sftp_, part};
        const std::uint64_t written = write_all_of(client(), handle, fd, path);
        // Timed through its handle, as the pipeline does: no name is used
        // from the open to the look before the rename.
        const auto t = static_cast<std::uint32_t>(mtime);
        bool by_name = false;
        try {
            client().set_times_of_handle(handle, t, t);
        } catch (const SftpError& e) {
            if (e.status() != SFTP_STATUS_OP_UNSUPPORTED) throw;
            by_name = true;
        }
        client().close(handle);
        if (by_name) client().set_times(part, t, t);
        std::vector<SftpClient::Attributes> seen;
        try {
            seen = check_steps(client(), steps);
        } catch (const StepChanged&) {
            guard.armed = in_root;  // nothing is looked for through a changed folder
            throw;
        }
        if (const auto place = held.place_of(path, false, &seen)) {
            const HeldStep step{.kind = HeldStep::Kind::rename,
                                .folder = place->folder,
                                .name = place->name,
                                .from = held_from(part, in_root, steps.size())};
            held.run_one(step, *place);
        } else {
            client().rename_over(part, path);
        }
        guard.armed = false;
        return written;
    });
}

void RemoteFiles::set_mtime(const std::string& path, std::int64_t mtime) {
    rethrow_first(set_mtime_many({{path, mtime}}));
}

std::vector<std::exception_ptr> RemoteFiles::set_mtime_many(const std::vector<TimeSet>& times) {
    std::vector<std::exception_ptr> out(times.size());
    HeldWriter held(link_, stop_, sftp_, root_, root_facts_);
    std::vector<HeldStep> steps;
    std::vector<HeldPlace> places;
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::string& path = times[i].path;
        const std::int64_t mtime = times[i].mtime;
        try {
            guarded(path, [&] {
                const auto seen = check_steps(client(), steps_between(root_, path));
                // SFTP sets a time by name, or through a handle that an open
                // by name gave: both follow a link put in the name's place,
                // or in a folder's on its way, after the look. touch -h in
                // the held folder follows neither; in root itself too, where
                // a name can be swapped.
                if (auto place = held.place_of(path, true, &seen, true)) {
                    steps.push_back({.kind = HeldStep::Kind::set_mtime,
                                     .folder = place->folder,
                                     .name = place->name,
                                     .mtime = mtime});
                    places.push_back(std::move(*place));
                    waiting.push_back(i);
                    return;
                }
                const auto file = client().lstat_if_exists(path);
                if (!file || !file->is(SFTP_TYPE_REGULAR)) throw SftpError(path + ": not a regular file");
                const auto t = static_cast<std::uint32_t>(mtime);
                client().set_times(path, t, t);
            });
        } catch (...) {
            out[i] = std::current_exception();
        }
    }
    const HeldWriter::Result result = held.run(steps);
    for (std::size_t k = 0; k < steps.size(); ++k)
        if (const auto failed = held_failure(result.outcomes[k], steps[k], places[k], result.error))
            out[waiting[k]] = transfer_failure(times[waiting[k]].path, failed);
    return out;
}

std::uint64_t RemoteFiles::get(const std::string& path, int fd) {
    return guarded(path, [&] {
        std::uint64_t received = 0;
        const std::string handle = client().open(path, SFTP_READ);
        std::deque<std::pair<std::uint64_t, std::uint32_t>> pending;  // offset, request id
        std::uint64_t next = 0;
        bool at_end = false;
        while (!at_end || !pending.empty()) {
            while (!at_end && pending.size() < READS_IN_FLIGHT) {
                pending.emplace_back(next, client().send_read(handle, next, SFTP_CHUNK));
                next += SFTP_CHUNK;
            }
            const auto [offset, id] = pending.front();
            pending.pop_front();
            const SftpClient::Reply reply = client().wait_reply(id);  // data points into it
            const auto data = SftpClient::read_data(reply, path);
            if (!data || data->empty()) {
                at_end = true;
                continue;
            }
            if (offset != received) throw SftpError(path + ": short read from the server.");
            write_local(fd, *data);
            received += data->size();
            if (data->size() < SFTP_CHUNK) at_end = true;
        }
        client().close(handle);
        return received;
    });
}

void RemoteFiles::put_many(const NextJob& next, const JobDone& done) {
    client();
    HeldWriter held(link_, stop_, sftp_, root_, root_facts_);
    PutPipeline(sftp_, next, done, root_, held).run();
}

void RemoteFiles::get_many(const NextJob& next, const JobDone& done) {
    client();
    GetPipeline(sftp_, next, done).run();
}

SftpClient& RemoteFiles::client() {
    // Closed for a command on a server of one session, and not opened again.
    if (!sftp_) throw SSHError("TRANSFER_FAILED", "SFTP: the channel closed for a command could not be opened again");
    return *sftp_;
}

}  // namespace quorvane::remote_link
