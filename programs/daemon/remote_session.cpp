// The real session: a Link over one RemoteLink.
#include "link.hpp"

#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::daemon {

namespace {

using remote_link::RemoteLink;

class RemoteSession : public Link {
public:
    explicit RemoteSession(const LinkSettings& settings)
        : link_(RemoteLink::create({.sudo_prompt_pattern = settings.sudo_prompt_pattern,
                                    .server_name = settings.server_name})) {}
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
    Json status() override {
        Json record = link_->get_status();
        record.erase("type");
        return record;
    }
    Generator<Json> execute(ExecOrder order) override {
        using Mode = ExecOrder::Mode;
        if (order.mode == Mode::stream)
            return link_->execute_stream(std::move(order.command), order.timeout, std::move(order.sudo_password),
                                         std::move(order.abandoned));
        return link_->execute(std::move(order.command), order.mode == Mode::realtime, order.timeout,
                              std::move(order.sudo_password), std::move(order.abandoned));
    }
    Generator<Json> upload(TransferOrder order) override {
        return link_->upload(std::move(order.local_path), std::move(order.remote_path), order.resume,
                             order.eol.empty() ? "auto" : order.eol);
    }
    Generator<Json> download(TransferOrder order) override {
        return link_->download(std::move(order.remote_path), std::move(order.local_path), order.resume,
                               order.eol.empty() ? "auto" : order.eol);
    }

private:
    std::shared_ptr<RemoteLink> link_;
};

class RemoteSessionFactory : public LinkFactory {
public:
    std::shared_ptr<Link> make(const LinkSettings& settings) override {
        return std::make_shared<RemoteSession>(settings);
    }
};

}  // namespace

std::shared_ptr<LinkFactory> remote_link_factory() { return std::make_shared<RemoteSessionFactory>(); }

}  // namespace quorvane::daemon
