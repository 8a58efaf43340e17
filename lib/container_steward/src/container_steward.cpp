// docker and docker compose command lines and the reading of their output.

#include "quorvane/container_steward/container_steward.hpp"

#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::container_steward {

namespace {

using namespace operation;

// docker's Go template that prints one JSON object per line.
const std::string JSON_FORMAT = "--format " + shell_quote("{{json .}}");

// start, stop and restart: one command, judged by its exit code.
OperationResult lifecycle(const char* action, const ExecFn& exec, const std::string& server, const std::string& cid,
                          const std::string& container, bool sudo) {
    // The fields are filled before the name check so that a refusal still carries the action, the
    // server and the container it was about.
    Json fields = start_fields(action, server);
    fields["container"] = container;
    if (!is_valid_container_name(container)) return refused(std::move(fields), "Invalid container name: " + container);
    // A valid name starts with a letter or digit, so docker cannot take it for an option even
    // though no "--" stands before it.
    const std::string cmd = "docker " + std::string(action) + " " + shell_quote(container);
    const ExecOutcome outcome = run_remote(exec, sudo, with_sudo(sudo, cmd), server, cid);
    // Only the exit code decides. Docker exits non-zero when it knows no such container, and that
    // comes back as a failure with the outcome attached.
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    fields["output"] = strip_unicode(outcome.out);
    return succeeded(std::move(fields));
}

// A compose command run in the project directory: the one line that every
// login shell reads as the same sh script, the directory quoted for sh
// alone (any byte but NUL), started through sudo when asked.
std::string compose_command(const std::string& path, const std::string& subcommand, bool sudo) {
    // The flag keeps colour and cursor codes out of output that is captured rather than shown on a
    // terminal.
    const std::string compose = "docker compose --ansi never " + subcommand;
    // Without a path there is no cd, so compose looks for its file from the directory the login
    // starts in.
    if (path.empty()) return with_sudo(sudo, compose);
    // The "--" keeps a path such as "-x" from being read as an option of cd. With "&&" a failed cd
    // ends the script non-zero before compose starts, so compose never acts on the wrong project.
    // The cd sits inside the script that sudo starts, so a directory only root may enter works
    // too.
    return remote_sh_line("cd -- " + shell_quote(path) + " && exec " + compose, sudo ? "sudo" : "exec");
}

// Shared body of the compose operations. The action names the operation in the result and the
// subcommand is what docker receives, as in "compose-up" and "up --detach". With services set, the
// output is parsed into records; otherwise it is returned as text.
OperationResult compose(const char* action, const std::string& subcommand, const ExecFn& exec,
                        const std::string& server, const std::string& cid, const std::string& path, bool sudo,
                        bool services) {
    Json fields = start_fields(action, server);
    fields["path"] = path;
    const ExecOutcome outcome = run_remote(exec, sudo, compose_command(path, subcommand, sudo), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    if (services) {
        Json list = records_of(outcome);
        // The count must be taken before the move in the next line, which gives the list away.
        fields["count"] = list.size();
        fields["services"] = std::move(list);
    } else {
        // Compose writes its progress to stderr, so stdout alone, which is enough for lifecycle,
        // could be empty here after a successful run.
        fields["output"] = combined_output(outcome);
    }
    return succeeded(std::move(fields));
}

}  // namespace

bool is_valid_container_name(std::string_view name) {
    // Plain ASCII ranges rather than std::isalnum, whose answer depends on the locale and which is
    // undefined for negative char values. Bytes of UTF-8 letters are therefore refused.
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The first character has the stricter rule: "web_1.db" passes, while "-f", ".web" and the
    // empty string do not. The emptiness test must come first because front() needs a character.
    if (name.empty() || !alnum(name.front())) return false;
    for (char c : name)
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

OperationResult docker_ps(const ExecFn& exec, const std::string& server, const std::string& cid, bool all_containers,
                          bool sudo) {
    Json fields = start_fields("ps", server);
    fields["all"] = all_containers;
    // With all_containers set the line reads docker ps --all --no-trunc and then the format;
    // without it docker lists running containers only. Untruncated IDs are complete and can be
    // passed back as the container argument of the other operations.
    const std::string cmd = "docker ps" + std::string(all_containers ? " --all" : "") + " --no-trunc " + JSON_FORMAT;
    const ExecOutcome outcome = run_remote(exec, sudo, with_sudo(sudo, cmd), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    Json list = records_of(outcome);
    fields["count"] = list.size();
    fields["containers"] = std::move(list);
    return succeeded(std::move(fields));
}

OperationResult docker_inspect(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& container, bool sudo) {
    Json fields = start_fields("inspect", server);
    fields["container"] = container;
    if (!is_valid_container_name(container)) return refused(std::move(fields), "Invalid container name: " + container);
    // Restricting the type stops docker from answering with an image, volume or network that has
    // the same name.
    const std::string cmd = "docker inspect --type container " + JSON_FORMAT + " " + shell_quote(container);
    const ExecOutcome outcome = run_remote(exec, sudo, with_sudo(sudo, cmd), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    Json list = records_of(outcome);
    // An exit code of zero does not prove that a record was read. This check also guards front()
    // below, which must not be called on an empty list.
    if (list.empty()) return refused(std::move(fields), "No inspect data for container " + container);
    fields["details"] = std::move(list.front());
    return succeeded(std::move(fields));
}

OperationResult docker_restart(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& container, bool sudo) {
    return lifecycle("restart", exec, server, cid, container, sudo);
}

OperationResult docker_stop(const ExecFn& exec, const std::string& server, const std::string& cid,
                            const std::string& container, bool sudo) {
    return lifecycle("stop", exec, server, cid, container, sudo);
}

OperationResult docker_start(const ExecFn& exec, const std::string& server, const std::string& cid,
                             const std::string& container, bool sudo) {
    return lifecycle("start", exec, server, cid, container, sudo);
}

OperationResult docker_stats(const ExecFn& exec, const std::string& server, const std::string& cid, bool sudo) {
    Json fields = start_fields("stats", server);
    // By default docker stats keeps refreshing until it is interrupted; --no-stream makes it print
    // one sample and exit, so the remote command can end.
    const ExecOutcome outcome =
        run_remote(exec, sudo, with_sudo(sudo, "docker stats --no-stream --no-trunc " + JSON_FORMAT), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    Json list = records_of(outcome);
    fields["count"] = list.size();
    fields["stats"] = std::move(list);
    return succeeded(std::move(fields));
}

OperationResult compose_ps(const ExecFn& exec, const std::string& server, const std::string& cid,
                           const std::string& path, bool sudo) {
    // Stopped services are listed as well, since compose ps shows only running ones without --all.
    return compose("compose-ps", "ps --all --format json", exec, server, cid, path, sudo, true);
}

OperationResult compose_up(const ExecFn& exec, const std::string& server, const std::string& cid,
                           const std::string& path, bool sudo) {
    // Detached, compose returns once the containers are started; attached, it would follow their
    // logs and the command would not end while they run.
    return compose("compose-up", "up --detach", exec, server, cid, path, sudo, false);
}

OperationResult compose_down(const ExecFn& exec, const std::string& server, const std::string& cid,
                             const std::string& path, bool sudo) {
    // Down removes the project's containers and networks, not just stops them. Named volumes stay,
    // because --volumes is not passed.
    return compose("compose-down", "down", exec, server, cid, path, sudo, false);
}

}  // namespace quorvane::container_steward
