// The real session: a Link over one RemoteLink.
#include "link.hpp"

#include "quorvane/remote_link/remote_files.hpp"
#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::daemon {

namespace {

using remote_link::RemoteLink;

// The remote side of a synchronisation: one SFTP channel for listing and
// copying, the session's commands for checksums. Its waits end once the
// client has gone, inside a file as between files.
class SftpTree : public mirror_steward::RemoteTree {
public:
    // The tree keeps no shared_ptr of its own: files_ is built from the dereferenced link, so
    // whoever makes a tree must hold the link for as long as the tree lives. RemoteSession::sync
    // does so through its link_ member.
    SftpTree(const std::shared_ptr<RemoteLink>& link, std::function<bool()> abandoned, const std::string& root)
        : files_(*link, std::move(abandoned)) {
        // Set in the constructor, so no listing, copy or removal can be asked of this tree before
        // its root is in place.
        files_.confine(root);
    }

    mirror_steward::Listing list(const std::string& path, std::size_t max_entries, std::size_t max_name_bytes) override {
        return listing_of(files_.list(path, max_entries, max_name_bytes));
    }
    // The file channel stops by itself once the asker has gone.
    std::vector<ListingOrError> list_many(const std::vector<std::string>& paths, std::size_t max_entries,
                                          std::size_t max_name_bytes, const std::function<bool()>&) override {
        auto listed = files_.list_many(paths, max_entries, max_name_bytes);
        // Sized up front so that result k answers listed[k]. A failed folder does not stop the
        // loop: with three results and an error in the second, out[1] carries the error and an
        // untouched default listing, while out[0] and out[2] are filled.
        std::vector<ListingOrError> out(listed.size());
        for (std::size_t k = 0; k < listed.size(); ++k) {
            out[k].error = listed[k].error;
            if (!listed[k].error) out[k].listing = listing_of(std::move(listed[k].listing));
        }
        return out;
    }
    std::optional<mirror_steward::TreeEntry::Kind> kind_of(const std::string& path) override {
        const auto kind = files_.kind_of(path);
        if (!kind) return std::nullopt;
        // The cast goes by number, not by name: both Kind enums must give the same kinds the same
        // values. Reordering one of them would still compile and would report wrong kinds here and
        // in listing_of.
        return static_cast<mirror_steward::TreeEntry::Kind>(*kind);
    }
    std::optional<std::uint32_t> login_uid(const std::string& path) override { return files_.login_uid(path); }
    void make_dir(const std::string& path) override { files_.make_dir(path); }
    void remove_file(const std::string& path) override { files_.remove_file(path); }
    void remove_dir(const std::string& path) override { files_.remove_dir(path); }
    // The two Removal types are distinct, so the pairs are repacked in the order given; the errors
    // come back just as files_ returns them.
    std::vector<std::exception_ptr> remove_many(const std::vector<Removal>& removals) override {
        std::vector<remote_link::RemoteFiles::Removal> asked;
        asked.reserve(removals.size());
        for (const auto& [path, dir] : removals) asked.push_back({path, dir});
        return files_.remove_many(asked);
    }
    void put(int fd, const std::string& path, std::int64_t mtime, std::uint32_t mode) override {
        files_.put(fd, path, mtime, mode);
    }
    void get(const std::string& path, int fd) override { files_.get(path, fd); }
    void set_mtime(const std::string& path, std::int64_t mtime) override { files_.set_mtime(path, mtime); }
    std::vector<std::exception_ptr> set_mtime_many(const std::vector<TimeSet>& times) override {
        std::vector<remote_link::RemoteFiles::TimeSet> asked;
        asked.reserve(times.size());
        for (const auto& [path, mtime] : times) asked.push_back({path, mtime});
        return files_.set_mtime_many(asked);
    }
    // The wrappers turn the caller's pull and completion callbacks into the file channel's types,
    // so copies are fetched one at a time as the channel asks for them and no full list is built
    // here.
    void put_many(const NextCopy& next, const CopyDone& done) override {
        files_.put_many(jobs_from(next), done_with(done));
    }
    void get_many(const NextCopy& next, const CopyDone& done) override {
        files_.get_many(jobs_from(next), done_with(done));
    }
    // Not part of the RemoteTree interface, like claim_destination below: sync calls both on the
    // concrete tree before it hands the tree over as a RemoteTree.
    void on_note(std::function<void(const std::string&)> note) { files_.on_note(std::move(note)); }
    std::unique_ptr<remote_link::TargetClaim> claim_destination(bool remote, const std::string& folder,
                                                                const std::function<bool()>& abandoned) {
        return files_.claim_destination(remote, folder, abandoned);
    }
    std::vector<std::string> sha256_many(const std::string& root, const std::vector<ListedFile>& files) override {
        std::vector<remote_link::RemoteFiles::ListedFile> listed;
        listed.reserve(files.size());
        for (const ListedFile& f : files) listed.push_back({f.rel, f.size, f.mtime});
        return files_.digests(root, listed);
    }

private:
    // Takes the listing as an rvalue because names and the refusal are moved out of it; the source
    // must not be read afterwards.
    static mirror_steward::Listing listing_of(remote_link::RemoteFiles::Listing&& listed) {
        mirror_steward::Listing out;
        out.refused = std::move(listed.refused);
        out.entries.reserve(listed.entries.size());
        for (auto& e : listed.entries)
            out.entries.push_back({std::move(e.name), static_cast<mirror_steward::TreeEntry::Kind>(e.kind), e.size,
                                   e.mtime, e.mode, e.uid});
        return out;
    }

    using Job = remote_link::RemoteFiles::Job;
    // Holds next by reference, so the returned function may be called only while the caller's next
    // is alive. An empty copy is passed on as an empty job, which is how the supply ends.
    static remote_link::RemoteFiles::NextJob jobs_from(const NextCopy& next) {
        return [&next]() -> std::optional<Job> {
            auto copy = next();
            if (!copy) return std::nullopt;
            // tag and fd travel through the job unchanged, so done_with can hand back a Copy the
            // caller recognises.
            return Job{copy->tag, copy->fd, std::move(copy->path), copy->mtime, copy->mode, copy->size};
        };
    }
    // Captures done by reference, with the same lifetime rule as jobs_from. The path is copied,
    // since the job arrives const.
    static remote_link::RemoteFiles::JobDone done_with(const CopyDone& done) {
        return [&done](const Job& job, std::exception_ptr error) {
            done(Copy{job.tag, job.fd, job.path, job.mtime, job.mode, job.size}, std::move(error));
        };
    }

    remote_link::RemoteFiles files_;
};

// Most calls are passed straight to the one link; sync is the exception, as it builds an SftpTree
// over the link and runs the comparison on top of that.
class RemoteSession : public Link {
public:
    explicit RemoteSession(const LinkSettings& settings)
        : link_(RemoteLink::create({.sudo_prompt_pattern = settings.sudo_prompt_pattern,
                                    .server_name = settings.server_name,
                                    .spare_channel = settings.spare_channel})) {}
    // Disconnects explicitly because the link is shared: letting go of this pointer alone would
    // not end the connection while someone else still held one.
    ~RemoteSession() override { link_->disconnect(); }

    Json connect(const ConnectParams& p) override {
        remote_link::ConnectOptions options{.password = p.password,
                                            .hostkey_fingerprint = p.hostkey_fingerprint,
                                            .sudo_password = p.sudo_password,
                                            .identity_file = p.identity_file,
                                            .cert_key_path = p.cert_key_path,
                                            .agent_forwarding = p.agent_forwarding};
        return link_->connect(p.host, p.port, p.username, options);
    }
    void disconnect() override { link_->disconnect(); }
    bool is_connected() override { return link_->is_connected(); }
    // Three outcomes are returned and one is thrown: a default LinkWait when the revival is not
    // pending, pending with a text to show, dead for an SSHError that is not transient, and a
    // transient SSHError passed on to the caller.
    LinkWait await_link(const SessionWait& wait) override {
        try {
            const auto revival = link_->revive({.deadline = wait.deadline, .one_attempt = wait.one_attempt});
            if (revival.kind == RemoteLink::Revival::Kind::pending)
                return {LinkWait::Kind::pending, link_->reconnecting_text(revival.state)};
            return {};
        } catch (const remote_link::SSHError& e) {
            // Refused credentials or a changed host key: the request's own settings decide.
            if (!e.transient()) return {LinkWait::Kind::dead, {}};
            throw;
        }
    }
    Json status() override {
        Json record = link_->get_status();
        // "type" is the key ReplySink reads as a reply's kind, so the record is returned without
        // one of its own.
        record.erase("type");
        return record;
    }
    Generator<Json> execute(ExecOrder order) override {
        return link_->execute(std::move(order.command), std::move(order.options));
    }
    Generator<Json> upload(TransferOrder order) override {
        return link_->upload(std::move(order.local_path), std::move(order.remote_path), order.resume,
                             std::move(order.abandoned));
    }
    Generator<Json> download(TransferOrder order) override {
        // The source comes first in both directions, so the paths swap places compared with
        // upload. The umask is passed only here, where the file is written locally.
        return link_->download(std::move(order.remote_path), std::move(order.local_path), order.resume, order.umask,
                               std::move(order.abandoned));
    }

    // The order of steps matters: revive the link, open the tree, attach the note handler, claim
    // the destination, and only then synchronise.
    Json sync(SyncOrder order) override {
        // Commands revive a dead link; the file channel below needs a live one.
        if (!link_->is_connected())
            for (auto events = link_->execute("true", {.mode = remote_link::ExecMode::collected, .timeout = 30.0});
                 events.next();) {
            }
        // abandoned is copied rather than moved, because the claim and the synchronisation below
        // still need it.
        SftpTree tree(link_, order.abandoned, order.options.remote_dir);
        // What the comparison could not see (a server without stat) is said, as a transfer says it.
        tree.on_note([&progress = order.progress](const std::string& text) {
            // progress may be empty, and calling an empty std::function throws, so a warning with
            // no listener is dropped.
            if (progress) progress(Json{{"type", "warning"}, {"message", text}});
        });
        // The destination folder is this run's alone: no other transfer writes below it meanwhile.
        const bool upload = order.options.direction != "download";
        // Any direction other than "download" counts as an upload and claims remote_dir;
        // "download" claims local_dir. The claim is declared after the tree, so it is held until
        // synchronise returns or throws and is released before the tree's file channel is
        // destroyed.
        const auto claim = tree.claim_destination(upload, upload ? order.options.remote_dir : order.options.local_dir,
                                                  order.abandoned);
        return mirror_steward::synchronise(tree, order.options, order.progress, order.abandoned);
    }

private:
    std::shared_ptr<RemoteLink> link_;
};

class RemoteSessionFactory : public LinkFactory {
public:
    // A new session with its own link on every call; nothing is connected until connect() is
    // called on it.
    std::shared_ptr<Link> make(const LinkSettings& settings) override {
        return std::make_shared<RemoteSession>(settings);
    }
};

}  // namespace

std::shared_ptr<LinkFactory> remote_link_factory() { return std::make_shared<RemoteSessionFactory>(); }

}  // namespace quorvane::daemon
