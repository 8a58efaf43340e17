#pragma once

// A session that records what it is asked and plays scripted outcomes, so the
// registry and the dispatcher can be tested without sshd and without sleeps.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "link.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::daemon::testing {

// Shared by every fake a factory makes.
struct FakeScript {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold_connects = false;  // connects wait until released
    int connects_waiting = 0;
    std::optional<std::string> connect_error;  // SSHError CONN_FAILED with this text
    std::string server_key = "SHA256:fake";    // the host key every connect verifies
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::vector<Json> exec_events;  // what every execute yields
    std::vector<ExecOrder> orders;  // what was asked
    std::vector<TransferOrder> downloads;
    std::vector<mirror_steward::SyncOptions> syncs;
    std::vector<LinkSettings> made;
    std::vector<ConnectParams> params;  // of every connect
    // What a dead link's await_link finds; none: the link cannot be revived
    // (a new handshake decides). revival_error: its reconnect failed so.
    std::optional<LinkWait> revival;
    std::optional<std::string> revival_error;
    std::vector<SessionWait> waits;  // of every await_link

    void release() {
        std::lock_guard g(mutex);
        hold_connects = false;
        changed.notify_all();
    }
    void wait_for_waiting(int n) {
        std::unique_lock g(mutex);
        changed.wait(g, [&] { return connects_waiting >= n; });
    }
};

class FakeLink : public Link {
public:
    explicit FakeLink(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

    Json connect(const ConnectParams& p) override {
        ++script_->connects;
        std::unique_lock g(script_->mutex);
        script_->params.push_back(p);
        ++script_->connects_waiting;
        script_->changed.notify_all();
        script_->changed.wait(g, [&] { return !script_->hold_connects; });
        --script_->connects_waiting;
        if (script_->connect_error) throw remote_link::SSHError("CONN_FAILED", *script_->connect_error);
        if (p.hostkey_fingerprint && *p.hostkey_fingerprint != script_->server_key)
            throw remote_link::SSHError("HOSTKEY_MISMATCH", "pinned " + *p.hostkey_fingerprint);
        connected_ = true;
        return Json{{"host", p.host}, {"port", p.port}, {"username", p.username}, {"server_hostkey", script_->server_key}};
    }
    void disconnect() override {
        ++script_->disconnects;
        connected_ = false;
    }
    bool is_connected() override { return connected_; }
    LinkWait await_link(const SessionWait& wait) override {
        std::lock_guard g(script_->mutex);
        script_->waits.push_back(wait);
        if (script_->revival_error) throw remote_link::SSHError("NOT_CONNECTED", *script_->revival_error);
        if (!script_->revival) return Link::await_link(wait);
        if (script_->revival->kind == LinkWait::Kind::live) connected_ = true;
        return *script_->revival;
    }
    Json status() override { return Json{{"connected", connected_.load()}}; }
    Generator<Json> execute(ExecOrder order) override {
        std::vector<Json> events;
        {
            std::lock_guard g(script_->mutex);
            events = script_->exec_events;
            script_->orders.push_back(order);
        }
        return play(std::move(events));
    }
    Generator<Json> upload(TransferOrder) override { return play({Json{{"type", "transfer_complete"}}}); }
    Generator<Json> download(TransferOrder order) override {
        {
            std::lock_guard g(script_->mutex);
            script_->downloads.push_back(order);
        }
        return play({Json{{"type", "transfer_complete"}}});
    }
    Json sync(SyncOrder order) override {
        std::lock_guard g(script_->mutex);
        script_->syncs.push_back(order.options);
        return Json::object();
    }

    std::atomic<bool> connected_{false};

private:
    // An event {"type": "throw"} throws instead of being yielded.
    static Generator<Json> play(std::vector<Json> events) {
        for (auto& e : events) {
            if (e["type"] == "throw") throw std::runtime_error("scripted failure");
            co_yield e;
        }
    }
    std::shared_ptr<FakeScript> script_;
};

class FakeFactory : public LinkFactory {
public:
    explicit FakeFactory(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}
    std::shared_ptr<Link> make(const LinkSettings& settings) override {
        // Links for different keys are made from several threads at once.
        std::lock_guard g(script_->mutex);
        script_->made.push_back(settings);
        auto link = std::make_shared<FakeLink>(script_);
        links.push_back(link);
        return link;
    }
    std::vector<std::shared_ptr<FakeLink>> links;

private:
    std::shared_ptr<FakeScript> script_;
};

}  // namespace quorvane::daemon::testing
