#pragma once

// The request handlers, one file per family. Each answers through the
// exchange's sink; an exception becomes the error reply in the dispatcher.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "exchange.hpp"
#include "quorvane/bus/messages.hpp"

namespace quorvane::daemon {

// handlers_session.cpp
void handle_status(const bus::StatusRequest& request, Exchange& exchange);
void handle_connect(const bus::ConnectRequest& request, Exchange& exchange);
void handle_disconnect(const bus::DisconnectRequest& request, Exchange& exchange);
void handle_invalidate_session(const Json& request, Exchange& exchange);
// The session key a request is for: its server, or for a request that names
// none, the one session its client connected ("" when it connected none).
// Throws, naming them, when the client connected several, and when the one
// it connected has been closed (see SessionRegistry::resolve).
std::string session_key(const bus::BaseRequest& request, Exchange& exchange);
// The session for server: the registry's, else one connected from the
// profile of that name ("" : the saved connection settings), which client
// then holds. wait bounds the connect this may take (SessionRegistry::connect).
std::shared_ptr<Link> session_for(const std::string& server, const std::string& client, Exchange& exchange,
                                  const SessionWait& wait = {});
// A request's time-out in seconds as the deadline of its waits.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<double> seconds);

// The file-creation mask the daemon's user had when it started (the daemon
// narrows its own to 077 and records the user's here first); below 0: none
// recorded. Files a download or sync lands for a caller that sends no mask
// of its own are made under users_umask().
inline std::atomic<int> USERS_UMASK{-1};
std::uint32_t users_umask();

// handlers_exec.cpp
void handle_exec(const bus::ExecRequest& request, Exchange& exchange);

// handlers_transfer.cpp
void handle_upload(const bus::UploadRequest& request, Exchange& exchange);
void handle_download(const bus::DownloadRequest& request, Exchange& exchange);

// handlers_sync.cpp
void handle_sync(const bus::SyncRequest& request, Exchange& exchange);

}  // namespace quorvane::daemon
