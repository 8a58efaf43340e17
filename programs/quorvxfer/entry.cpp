// quorvxfer's entry: the order of its start-up steps, the daemon connection
// and the dispatch to one subcommand.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/client/entry.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/client/output.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/startup/startup.hpp"
#include "quorvane/version/version.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

using client::env_pairs;
using client::write_line;
using client::write_out;

// The arguments that name files or match their names.
constexpr const char* PATH_FIELDS[] = {"local_path", "remote_path", "local_dir", "remote_dir", "manifest_path"};

// Requests are JSON, which holds only UTF-8: a name with other bytes would
// reach the daemon changed and name another file, so it goes nowhere.
void refuse_non_utf8_paths(const argtree::ParsedArgs& args) {
    std::vector<std::string> paths = args.texts("exclude");
    for (const char* field : PATH_FIELDS)
        if (auto text = args.text(field)) paths.push_back(*text);
    for (const std::string& path : paths) {
        if (is_valid_utf8(path)) continue;
        client::fail("Error: Path is not valid UTF-8: " + quoted_form(path), 2);
    }
}

int run(int argc, char** argv) {
    if (client::answer_shortcuts(argc, argv, ai_help)) return 0;
    const auto parser = build_parser();
    const argtree::ParsedArgs args = client::parse_arguments(argc, argv, *parser);

    const std::optional<std::string> direction = args.text("direction");
    if (!direction) {
        write_out(parser->format_help());
        return 0;
    }
    refuse_non_utf8_paths(args);

    client::install_endpoint_override(client::endpoint_options(args));

    startup::inject_env(env_pairs(args), args.text("env_file"));

    const config::AppConfig config = config::load_config();

    // Secret, connection, ping.
    // Every way out of run() closes it, once.
    const client::DaemonLink main_link = client::open_daemon(&config);
    const int sock = main_link.sock.get();

    Caller caller;
    caller.client_id = *args.text("client_id");
    const std::string server_option = args.text("server_name").value_or("");
    caller.server = !server_option.empty() ? server_option : config.default_server;
    caller.auth = main_link.secret;

    client::run_connect_step(main_link, config,
                             {.do_connect = args.flag("do_connect"),
                              .server_option = server_option,
                              .server = caller.server,
                              .client_id = caller.client_id,
                              // A link being reconnected gets one attempt, not all of them.
                              .one_reconnect_attempt = true,
                              .await_reply = await_server});

    if (*direction == "upload") run_upload(sock, args, caller);
    if (*direction == "download") run_download(sock, args, caller);
    if (*direction == "verify") run_verify(*args.text("manifest_path"), caller);
    if (*direction == "sync") {
        // The parser allows upload and download only; both checksum flags go on for the daemon to judge.
        const auto sync_direction = bus::sync_direction_from_text(args.text("sync_direction").value_or("upload"));
        run_sync(sock, bus::SyncFields{.auth = caller.auth,
                                       .local_dir = absolute_path(*args.text("local_dir")),
                                       .remote_dir = *args.text("remote_dir"),
                                       .direction = sync_direction.value_or(bus::SyncDirection::upload),
                                       .delete_extra = args.flag("delete"),
                                       .force = args.flag("force"),
                                       .dry_run = args.flag("dry_run"),
                                       .checksum = bus::checksum_from_wire(args.flag("checksum"),
                                                                           args.flag("no_checksum")),
                                       .excludes = args.texts("exclude"),
                                       .client_id = caller.client_id,
                                       .server = caller.server,
                                       .umask = own_umask()});
    }
    return 0;
}

}  // namespace

std::string absolute_path(const std::string& path) {
    namespace fs = std::filesystem;
    std::string normal = fs::absolute(fs::path(path)).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

int main_entry(int argc, char** argv) {
    return client::guarded_main([&] { return run(argc, argv); });
}

}  // namespace quorvane::quorvxfer
