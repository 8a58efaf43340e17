// The Secret Service store. libsecret and GLib are opened on first use, never
// linked: quorvadm asks for the store at every start, and loading GLib's
// libraries there would slow every command, also where no keyring exists.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "quorvane/base/log.hpp"
#include "quorvane/base/shared_library.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "bus_probe.hpp"

namespace quorvane::credentials {

namespace {

using namespace std::chrono_literals;

// Whether a Secret Service is there must be known at once: quorvadm asks at
// every start. One operation may take longer (a keyring writes its file).
constexpr std::chrono::milliseconds PROBE_BOUND = 1000ms;
constexpr std::chrono::milliseconds CALL_BOUND = 5000ms;

Logger& logger() {
    static Logger log("quorvane.credentials");
    return log;
}

// Every secret of ours, told apart by "key" (the service key the callers use).
const SecretSchema SCHEMA = {
    "org.quorvane.Secret",
    SECRET_SCHEMA_NONE,
    {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// Set once libsecret is loaded and in use in this process.
std::atomic<bool> g_secret_loaded{false};

struct SecretApi {
    decltype(&::secret_service_get_sync) service_get_sync = nullptr;
    decltype(&::secret_service_read_alias_dbus_path_sync) read_alias_path_sync = nullptr;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
    decltype(&::secret_collection_get_locked) collection_get_locked = nullptr;
    decltype(&::secret_collection_search_sync) collection_search_sync = nullptr;
    decltype(&::secret_item_create_sync) item_create_sync = nullptr;
    decltype(&::secret_item_delete_sync) item_delete_sync = nullptr;
    decltype(&::secret_item_get_secret) item_get_secret = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_get) value_get = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;
    decltype(&::secret_attributes_build) attributes_build = nullptr;
    decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
    decltype(&::g_dbus_connection_is_closed) connection_is_closed = nullptr;
    decltype(&::g_dbus_connection_set_exit_on_close) connection_set_exit_on_close = nullptr;
    decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&::g_list_free_full) list_free_full = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_free) free = nullptr;
    decltype(&::g_cancellable_new) cancellable_new = nullptr;
    decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
    bool loaded = false;
};

const SecretApi& api() {
    static const SecretApi loaded = [] {
        SecretApi a;
        SharedLibrary lib("libsecret-1.so.0");
        if (!lib) return a;
        // GLib's functions come from libsecret's own dependencies.
        lib.bind(a.service_get_sync, "secret_service_get_sync");
        lib.bind(a.read_alias_path_sync, "secret_service_read_alias_dbus_path_sync");
        lib.bind(a.collection_for_alias_sync, "secret_collection_for_alias_sync");
        lib.bind(a.collection_get_locked, "secret_collection_get_locked");
        lib.bind(a.collection_search_sync, "secret_collection_search_sync");
        lib.bind(a.item_create_sync, "secret_item_create_sync");
        lib.bind(a.item_delete_sync, "secret_item_delete_sync");
        lib.bind(a.item_get_secret, "secret_item_get_secret");
        lib.bind(a.value_new, "secret_value_new");
        lib.bind(a.value_get, "secret_value_get");
        lib.bind(a.value_unref, "secret_value_unref");
        lib.bind(a.attributes_build, "secret_attributes_build");
        lib.bind(a.bus_get_sync, "g_bus_get_sync");
        lib.bind(a.connection_is_closed, "g_dbus_connection_is_closed");
        lib.bind(a.connection_set_exit_on_close, "g_dbus_connection_set_exit_on_close");
        lib.bind(a.hash_table_unref, "g_hash_table_unref");
        lib.bind(a.list_free_full, "g_list_free_full");
        lib.bind(a.object_unref, "g_object_unref");
        lib.bind(a.error_free, "g_error_free");
        lib.bind(a.free, "g_free");
        lib.bind(a.cancellable_new, "g_cancellable_new");
        lib.bind(a.cancellable_cancel, "g_cancellable_cancel");
        a.loaded = lib.all_bound();
        g_secret_loaded = a.loaded;
        return a;
    }();
    return loaded;
}

struct ObjectUnref {
    void operator()(gpointer p) const { api().object_unref(p); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { api().value_unref(v); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { api().hash_table_unref(t); }
};
struct ListFree {
    void operator()(GList* l) const { api().list_free_full(l, api().object_unref); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, TableUnref>;
using ItemListPtr = std::unique_ptr<GList, ListFree>;

struct GlibError {
    GError* error = nullptr;
    GlibError() = default;
    GlibError(const GlibError&) = delete;
    GlibError& operator=(const GlibError&) = delete;
    ~GlibError() {
        if (error) api().error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "no answer"; }
};

// Cancels the calls made under it once its time is up, so that a keyring or a
// bus that never answers cannot hang a program.
class Bound {
public:
    explicit Bound(std::chrono::milliseconds limit) : cancellable_(api().cancellable_new()) {
        watchdog_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) api().cancellable_cancel(cancellable_);
        });
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    ~Bound() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        watchdog_.join();
        api().object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// One libsecret call at a time in this process: the daemon resolves profiles
// from many threads.
std::mutex g_secret_mutex;
// Each warning is given once while its cause lasts.
std::atomic<bool> g_warned_locked{false};
std::atomic<bool> g_warned_no_default{false};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool usable() { return detail::session_bus_address().has_value() && api().loaded; }

// What the keyring shows of a secret: what it is for, never the secret.
std::string label_for(const std::string& key) {
    std::string_view k = key;
    if (starts_with(k, "server:")) {
        std::string_view rest = k.substr(7);
        for (auto [suffix, kind] : {std::pair{":sudo_password", "sudo password"}, std::pair{":password", "password"}})
            if (ends_with(rest, suffix))
                return std::string("Quorvane ") + kind + " for server " +
                       std::string(rest.substr(0, rest.size() - std::string_view(suffix).size()));
    }
    if (starts_with(k, "quorvane:")) {
        std::string what(k.substr(9));
        for (char& c : what)
            if (c == '_') c = ' ';
        return "Quorvane " + what;
    }
    return "Quorvane secret " + key;
}

// Readies the session bus connection that GLib shares in the process (and
// libsecret with it). GLib may end a process whose session bus goes away
// (exit-on-close); the daemon must outlive a desktop session, so that is
// turned off. GLib keeps a closed connection as the shared one for the rest of
// the process, so a closed bus answers "unavailable" at once.
bool ready_session_bus(const Bound& bound) {
    const SecretApi& s = api();
    GlibError err;
    BusPtr bus(s.bus_get_sync(G_BUS_TYPE_SESSION, bound.get(), &err.error));
    if (!bus || s.connection_is_closed(bus.get())) return false;
    s.connection_set_exit_on_close(bus.get(), FALSE);
    return true;
}

// The default collection when it can be used now; nullptr, after a warning,
// when the service does not answer, has no default collection or keeps it
// locked. A locked collection is left locked: unlocking would prompt.
CollectionPtr default_collection(const Bound& bound) {
    const SecretApi& s = api();
    GlibError err;
    ServicePtr service;
    if (ready_session_bus(bound))
        service.reset(s.service_get_sync(SECRET_SERVICE_OPEN_SESSION, bound.get(), &err.error));
    if (!service) {
        logger().warning("The OS keyring did not answer: %s", err.text());
        return nullptr;
    }
    CollectionPtr collection(
        s.collection_for_alias_sync(service.get(), "default", SECRET_COLLECTION_NONE, bound.get(), &err.error));
    if (!collection) {
        if (err.error)
            logger().warning("The OS keyring did not answer: %s", err.text());
        else if (!g_warned_no_default.exchange(true))
            logger().warning("The OS keyring has no default collection; create one in the keyring manager to keep "
                             "credentials there.");
        return nullptr;
    }
    g_warned_no_default = false;
    if (s.collection_get_locked(collection.get())) {
        if (!g_warned_locked.exchange(true))
            logger().warning("The OS keyring is locked: unlock it (for example by logging in to the desktop) to use "
                             "the credentials kept there.");
        return nullptr;
    }
    g_warned_locked = false;
    return collection;
}

AttributesPtr attributes_of(const std::string& key) {
    return AttributesPtr(api().attributes_build(&SCHEMA, "key", key.c_str(), nullptr));
}

// The items of ours under key in collection (an empty list when none); none,
// after a warning, when the service did not answer.
std::optional<ItemListPtr> find_items(SecretCollection* collection, const std::string& key, SecretSearchFlags flags,
                                      const Bound& bound) {
    AttributesPtr attributes = attributes_of(key);
    GlibError err;
    ItemListPtr items(
        api().collection_search_sync(collection, &SCHEMA, attributes.get(), flags, bound.get(), &err.error));
    if (err.error) {
        logger().warning("The OS keyring did not answer: %s", err.text());
        return std::nullopt;
    }
    return items;
}

// Runs body on the default collection, one operation at a time under one
// bound; refused when there is no bus or the collection cannot be used.
template <typename Result, typename Body>
Result with_default_collection(Result refused, Body&& body) {
    if (!usable()) return refused;
    std::lock_guard lock(g_secret_mutex);
    Bound bound(CALL_BOUND);
    CollectionPtr collection = default_collection(bound);
    if (!collection) return refused;
    return body(collection.get(), bound);
}

}  // namespace

bool SystemCredentialStore::is_keyring_available() {
    const auto address = detail::session_bus_address();
    if (!address) return false;
    if (g_secret_loaded) {
        // The calls to come go through GLib's connection: it must be the one
        // that answers.
        std::lock_guard lock(g_secret_mutex);
        Bound bound(PROBE_BOUND);
        if (!ready_session_bus(bound)) return false;
    }
    switch (detail::probe_secret_service(*address, PROBE_BOUND)) {
        case detail::ProbeResult::answered: return true;
        case detail::ProbeResult::no_answer: return false;
        case detail::ProbeResult::unsupported: break;  // GLib speaks every transport
    }
    if (!api().loaded) return false;
    const SecretApi& s = api();
    std::lock_guard lock(g_secret_mutex);
    Bound bound(PROBE_BOUND);
    if (!ready_session_bus(bound)) return false;
    GlibError err;
    ServicePtr service(s.service_get_sync(SECRET_SERVICE_NONE, bound.get(), &err.error));
    if (!service) return false;
    // A proxy is made also for a name nobody owns: only a call shows that a
    // service answers.
    gchar* path = s.read_alias_path_sync(service.get(), "default", bound.get(), &err.error);
    s.free(path);
    return err.error == nullptr;
}

bool SystemCredentialStore::store_secret(const std::string& key, const std::string& secret) {
    return with_default_collection(false, [&](SecretCollection* collection, const Bound& bound) {
        const SecretApi& s = api();
        AttributesPtr attributes = attributes_of(key);
        // libsecret keeps its copy in memory that is never swapped and is
        // wiped when freed.
        ValuePtr value(s.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        GlibError err;
        ItemPtr item(s.item_create_sync(collection, &SCHEMA, attributes.get(), label_for(key).c_str(), value.get(),
                                        SECRET_ITEM_CREATE_REPLACE, bound.get(), &err.error));
        if (!item) logger().warning("The OS keyring refused to store %r: %s", key, err.text());
        return item != nullptr;
    });
}

std::optional<std::string> SystemCredentialStore::retrieve_secret(const std::string& key) {
    return with_default_collection(
        std::optional<std::string>(), [&](SecretCollection* collection, const Bound& bound) -> std::optional<std::string> {
            const SecretApi& s = api();
            std::optional<ItemListPtr> items = find_items(collection, key, SECRET_SEARCH_LOAD_SECRETS, bound);
            if (!items || !*items) return std::nullopt;
            ValuePtr value(s.item_get_secret(static_cast<SecretItem*>((*items)->data)));
            if (!value) return std::nullopt;
            gsize length = 0;
            const gchar* bytes = s.value_get(value.get(), &length);
            return std::string(bytes, length);
        });
}

bool SystemCredentialStore::delete_secret(const std::string& key) {
    return with_default_collection(false, [&](SecretCollection* collection, const Bound& bound) {
        std::optional<ItemListPtr> items = find_items(collection, key, SECRET_SEARCH_ALL, bound);
        if (!items) return false;
        bool removed = false;
        for (GList* l = items->get(); l != nullptr; l = l->next) {
            GlibError failed;
            if (api().item_delete_sync(static_cast<SecretItem*>(l->data), bound.get(), &failed.error))
                removed = true;
            else
                logger().warning("The OS keyring refused to delete %r: %s", key, failed.text());
        }
        return removed;
    });
}

}  // namespace quorvane::credentials
