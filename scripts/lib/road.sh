# Shared by scripts/demo and bench/run (sourced): a Release build of the
# programs, the tests' sshd fixture through its runner, a throw-away HOME, the
# real daemon, and a clean-up that stops all of it, also when interrupted.
#
# The caller sets ROAD_NAME (for messages) and calls road_init first.

road_fail() { echo "${ROAD_NAME:-road}: $*" >&2; exit 1; }

road_init() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$ROAD_NAME: needs root: it creates a throw-away login user for a throw-away sshd on 127.0.0.1" >&2
    exit 2
  fi
  ROAD_TMP=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-$ROAD_NAME-XXXXXX")
  ROAD_FIXTURE_PID=
  ROAD_DAEMON_UP=
  trap road_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
}

# Whether build/ is the Release build that scripts/setup made of this very
# commit (it records the commit there), with the tests' fixture and the
# benchmarks in it.
road_setup_build_current() {
  local commit
  commit=$(git rev-parse HEAD 2>/dev/null) || return 1
  [ "$(cat build/quorvane-commit 2>/dev/null)" = "$commit" ] || return 1
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' build/CMakeCache.txt &&
    grep -qx 'QUORVANE_BUILD_TESTS:BOOL=ON' build/CMakeCache.txt &&
    grep -qx 'QUORVANE_BUILD_BENCH:BOOL=ON' build/CMakeCache.txt
}

# Builds the targets given (and what they need) in Release in ROAD_BUILD:
# QUORVANE_BUILD_DIR, else scripts/setup's build/ when it is of this commit
# (then only what changed since is built again), else build-release.
road_build() {
  ROAD_BUILD=${QUORVANE_BUILD_DIR:-}
  if [ -z "$ROAD_BUILD" ] && road_setup_build_current; then
    ROAD_BUILD=build
  else
    ROAD_BUILD=${ROAD_BUILD:-build-release}
    cmake -S . -B "$ROAD_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$ROAD_BUILD" -j "${QUORVANE_BUILD_JOBS:-$(nproc)}" --target "$@" >/dev/null ||
    road_fail "the build failed (run: cmake --build $ROAD_BUILD --target $*)"
  # From here on by its full path, whichever way it was named.
  ROAD_BUILD=$(cd "$ROAD_BUILD" && pwd -P) || road_fail "no build folder $ROAD_BUILD"
  ROAD_BIN=$ROAD_BUILD/bin
}

# Starts the sshd fixture; sets QV_SSHD_HOST, _PORT, _USER, _PASSWORD, _KEY,
# _HOST_KEY_FINGERPRINT (and with --passwordless-user QV_SSHD_NOPASSWD_USER and
# _PASSWORD). It stays up while its standard input is open.
road_start_fixture() {
  coproc ROAD_FIXTURE { exec "$ROAD_BUILD/tests/support/quorvane-sshd-fixture" "$@"; }
  # Unset already where the runner ended at once.
  ROAD_FIXTURE_PID=${ROAD_FIXTURE_PID:-}
  local line
  while IFS= read -r line <&"${ROAD_FIXTURE[0]}"; do
    case $line in
      QV_READY=1) return 0 ;;
      QV_*=*) eval "$line" ;;
    esac
  done
  road_fail "the sshd fixture did not start"
}

# A throw-away HOME with a state directory of its own, and the daemon in it.
road_start_daemon() {
  # Without road_init's folder HOME would be /home, and the chmod below its.
  [ -n "${ROAD_TMP:-}" ] || road_fail "road_init must run first"
  export HOME=$ROAD_TMP/home
  mkdir -p "$HOME/.quorvane"
  chmod 700 "$HOME" "$HOME/.quorvane"
  ROAD_DAEMON_PORT=$((20000 + RANDOM % 20000))
  "$ROAD_BIN/quorvadm" start-daemon --port "$ROAD_DAEMON_PORT" >/dev/null || road_fail "the daemon did not start"
  ROAD_DAEMON_UP=1
  ROAD_DAEMON_PID=$(cat "$HOME/.quorvane/daemon.pid" 2>/dev/null || true)
  [ -n "$ROAD_DAEMON_PID" ] || ROAD_DAEMON_PID=$(pgrep -f -n "quorvane-daemon.*--port $ROAD_DAEMON_PORT" || true)
}

# Profiles NAME... for the fixture's user, logging in with its key and the
# host key pinned; written as the profile store's file.
road_write_profiles() {
  local first=1 name
  {
    echo "{"
    for name in "$@"; do
      [ $first = 1 ] || echo ","
      first=0
      printf '  "%s": {"host": "%s", "port": %s, "username": "%s", "identity_file": "%s", "hostkey_fingerprint": "%s"}' \
        "$name" "$QV_SSHD_HOST" "$QV_SSHD_PORT" "$QV_SSHD_USER" "$QV_SSHD_KEY" "$QV_SSHD_HOST_KEY_FINGERPRINT"
    done
    echo
    echo "}"
  } >"$HOME/.quorvane/servers.json"
  chmod 600 "$HOME/.quorvane/servers.json"
}

road_cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$ROAD_DAEMON_UP" ]; then
    "$ROAD_BIN/quorvadm" stop-daemon >/dev/null 2>&1 || true
    # Still there after a refused stop: ours by its command line, then killed.
    if [ -n "${ROAD_DAEMON_PID:-}" ] && grep -qa quorvane-daemon "/proc/$ROAD_DAEMON_PID/cmdline" 2>/dev/null; then
      kill -KILL "$ROAD_DAEMON_PID" 2>/dev/null || true
    fi
  fi
  [ -z "${ROAD_CLEANUP_EXTRA:-}" ] || eval "$ROAD_CLEANUP_EXTRA" || true
  if [ -n "${ROAD_FIXTURE_PID:-}" ]; then
    kill -TERM "$ROAD_FIXTURE_PID" 2>/dev/null || true
    wait "$ROAD_FIXTURE_PID" 2>/dev/null || true
  fi
  rm -rf "$ROAD_TMP"
  exit "$status"
}
