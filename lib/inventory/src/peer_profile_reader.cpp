// Parsing the Host blocks of an OpenSSH client configuration and turning them into profiles.

#include "quorvane/inventory/peer_profile_reader.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/regex.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/inventory/profile_name.hpp"
#include "servers_detail.hpp"

namespace quorvane::inventory {

namespace {

Logger& logger() {
    static Logger log("quorvane.peer_profile_reader");
    return log;
}

std::string home_directory() {
    // HOME wins over the password database whenever it is set, so a changed environment moves both
    // the default configuration path and the expansion of "~".
    if (const char* home = std::getenv("HOME")) return home;
    if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
    return {};
}

// A keyword, blanks, and the value, with Unicode classes.
class LinePattern {
public:
    // The first group takes everything up to the first blank and the second the rest of the line,
    // inner blanks included: "IdentityFile /a b" gives "IdentityFile" and "/a b".
    LinePattern() : regex_(Regex::compile(R"(^(\S+)\s+(.+)$)")) {}

    // Keyword and value of the line, or false when it has no value part.
    bool match(const std::string& line, std::string& keyword, std::string& value) const {
        const auto spans = regex_->captures(line);
        if (!spans || spans->size() < 3) return false;
        // Each span is a begin and end offset, while substr wants a length, hence the subtraction.
        // Span 0 is the whole match, so the groups start at 1.
        keyword = line.substr((*spans)[1].first, (*spans)[1].second - (*spans)[1].first);
        value = line.substr((*spans)[2].first, (*spans)[2].second - (*spans)[2].first);
        return true;
    }

private:
    std::shared_ptr<const Regex> regex_;
};

// Lines split at every boundary a text's line splitting knows: LF, CR LF,
// CR, VT, FF, FS, GS, RS, NEL, LS and PS. The text is valid UTF-8.
std::vector<std::string> split_lines(const std::string& text) {
    // Works on bytes and matches the multi-byte separators by their UTF-8 form: C2 85 for NEL, E2
    // 80 A8 and E2 80 A9 for LS and PS. Blank lines are kept as empty strings, which the caller's
    // line count relies on.
    std::vector<std::string> lines;
    std::string current;
    std::size_t i = 0;
    auto flush = [&] {
        lines.push_back(std::move(current));
        // A moved-from string has unspecified content, so it is emptied before the next line is
        // gathered.
        current.clear();
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            flush();
            // CR LF is one boundary; taking it as two would add an empty line and shift the
            // numbers in later warnings.
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
            flush();
            ++i;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            flush();
            i += 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            flush();
            i += 3;
        } else {
            current += text[i++];
        }
    }
    // Text after the last boundary still counts as a line, but a final line break adds no empty
    // one: "a\n" gives one line.
    if (!current.empty()) flush();
    return lines;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Drops the run of quotes at either end and leaves those in the middle. A value made of nothing
// but quotes becomes empty.
std::string strip_quotes(const std::string& s) {
    const std::size_t b = s.find_first_not_of('"');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of('"') - b + 1);
}

// Expands a leading "~" or "~user"; anything else stays as written.
std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    // For "~bob/keys" the slash is at 4, so three characters from position 1 give "bob"; for
    // "~/keys" the name is empty and means the current user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_directory();
    } else {
        const passwd* pw = ::getpwnam(user.c_str());
        // An unknown user leaves the path as written instead of failing the whole parse.
        if (!pw) return path;
        home = pw->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    // Trailing slashes were cut from home because the rest starts with its own. With a home of "/"
    // this turns "~/x" into "/x", and a bare "~" into an empty string that the next line restores
    // to "/".
    std::string out = home + (slash == std::string::npos ? std::string() : path.substr(slash));
    return out.empty() ? "/" : out;
}

std::string profile_details(const SSHHostEntry& e) {
    return e.effective_hostname() + ":" + std::to_string(e.port) + " as " + (e.user.empty() ? "(no user)" : e.user);
}

}  // namespace

// Reads the file line by line, with current pointing at the entry that the lines below a Host line
// fill in. A missing or unreadable file is logged and gives an empty list, so callers can't tell
// it from a file without hosts except by the log.
std::vector<SSHHostEntry> parse_ssh_config(const std::optional<std::filesystem::path>& config_path) {
    const std::filesystem::path path =
        config_path ? *config_path : std::filesystem::path(home_directory()) / ".ssh" / "config";

    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        logger().warning("SSH config file not found: %s", path.string());
        return {};
    }
    std::string text;
    try {
        // split_lines expects valid UTF-8, so bad bytes are dealt with before the text is cut up.
        text = sanitize_utf8(read_file(path));
    } catch (const SystemFailure& e) {
        logger().warning("Cannot read SSH config %s: %s", path.string(), e.message());
        return {};
    }

    static const LinePattern pattern;
    std::vector<SSHHostEntry> entries;
    SSHHostEntry* current = nullptr;
    int line_no = 0;
    for (const std::string& raw : split_lines(text)) {
        // Counted before any line is skipped, so that blank lines and comments are included and
        // the port warning names the line's real place in the file.
        ++line_no;
        std::string line = strip_unicode(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '"') {
            // Only a '#' after a space starts a trailing comment: "User a#b" keeps its value,
            // while "User a # b" becomes "User a".
            const std::size_t hash = line.find(" #");
            if (hash != std::string::npos) line = strip_unicode(line.substr(0, hash));
        }
        std::string keyword, value;
        if (!pattern.match(line, keyword, value)) continue;
        keyword = ascii_lower(keyword);
        value = strip_quotes(strip_unicode(value));

        if (keyword == "host") {
            if (value.find_first_of("*?!") != std::string::npos) {
                current = nullptr;  // a pattern block: its lines apply to no profile
            } else {
                entries.push_back(SSHHostEntry{value});
                // Points into the vector, whose storage may move when it grows. That is harmless
                // because each push_back is followed at once by a fresh pointer, a rule to keep if
                // entries are ever added elsewhere.
                current = &entries.back();
            }
            continue;
        }
        // Settings before the first Host line, or below a pattern block, have no entry to go to
        // and are dropped.
        if (!current) continue;
        if (keyword == "hostname") {
            current->hostname = value;
        } else if (keyword == "user") {
            current->user = value;
        } else if (keyword == "port") {
            const auto port = parse_int(value);
            // The range test comes before the cast so that a larger number can't be narrowed into
            // a different port. A refused value leaves the entry's port as it was.
            if (port && *port >= INT32_MIN && *port <= INT32_MAX)
                current->port = static_cast<int>(*port);
            else
                logger().warning("Invalid port %r in SSH config line %d", value, line_no);
        } else if (keyword == "identityfile") {
            current->identity_file = expand_home(value);
        } else if (keyword == "forwardagent") {
            const std::string v = ascii_lower(value);
            // Compared after lowering, so "Yes" counts too; any other word turns forwarding off.
            current->forward_agent = v == "yes" || v == "true" || v == "1";
        }
    }
    logger().info("Parsed %d host entries from %s", entries.size(), path.string());
    return entries;
}

// Decides per entry whether to skip, create or update, and returns one record for each in the
// order given. The same function body serves the dry run and the real one, so both apply the same
// checks.
std::vector<ImportRecord> import_to_profiles(const std::vector<SSHHostEntry>& entries, bool dry_run,
                                             bool overwrite) {
    std::vector<ImportRecord> records;
    std::vector<std::string> written;

    // One pass over the store as it stands: each written entry is visible to
    // the entries after it; a dry run writes nothing and sees the store as is.
    auto run = [&](ProfileEntries& store) {
        records.clear();  // the cycle may be run again under the file lock
        written.clear();
        // Passes every stored entry through read_entry with no record to fill. Doing so ahead of
        // the loop means that an exception from it would come before the store is changed.
        for (const auto& [key, stored] : store) detail::read_entry(key, stored, nullptr);
        for (const SSHHostEntry& e : entries) {
            const std::string& name = e.host_alias;
            const std::string& host = e.effective_hostname();
            if (host.empty()) {
                records.push_back({name, "skipped", "No hostname could be determined"});
                continue;
            }
            // A profile `server add` would refuse could never be named again.
            if (!is_valid_name(name)) {
                records.push_back(
                    {name, "skipped", "invalid name \u2014 profile name must match " + std::string(NAME_RULE)});
                continue;
            }
            const Json* existing = store.find(name);
            if (existing && !overwrite) {
                // Exists just to word the message: the host and port shown are those already
                // stored, not those of the entry being imported.
                ServerProfile old(name, "");
                detail::read_entry(name, *existing, &old);
                records.push_back(
                    {name, "skipped", "Profile already exists (" + old.host + ":" + std::to_string(old.port) + ")"});
                continue;
            }
            // Settled before put_server_entry, which changes the store that existing points into.
            // If "web" occurs twice and overwrite is off, a real run reports created and then
            // skipped, while a dry run reports created both times.
            const char* action = existing ? "updated" : "created";
            if (!dry_run) {
                detail::put_server_entry(store, {.name = name,
                                                 .host = host,
                                                 .port = e.port,
                                                 .username = e.user,
                                                 .identity_file = e.identity_file,
                                                 .agent_forwarding = e.forward_agent});
                written.push_back(name);
            }
            records.push_back({name, action, profile_details(e)});
        }
        // Tells the caller whether the store was changed; a run in which every entry was skipped
        // gives false.
        return !written.empty();
    };

    if (dry_run) {
        ProfileEntries store = load_profile_entries();
        run(store);
    } else {
        detail::modify_servers(false, run);
        // Logged after the cycle has ended, not inside run, since a repeated run would otherwise
        // log the same profile twice.
        for (const std::string& name : written) detail::log_server_saved(name, false);
    }
    return records;
}

}  // namespace quorvane::inventory
