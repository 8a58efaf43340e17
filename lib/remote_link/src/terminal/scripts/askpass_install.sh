# Sets up sudo's askpass helper of quorvane for the login user, run as
# "sh -s" in the user's own environment (so that PATH finds the sudo that
# commands find). Answers "quorvane-askpass ready PATH", or
# "quorvane-askpass none WHY" where WHY is one of
#   no-sudo, no-askpass        sudo is missing, or does not take -A
#   unsafe OWNER MODE PATH     PATH (a folder the helper's would lie in)
#                              can be changed by another account
#   no-folder                  no folder could be made or run programs
umask 077
say() {
  printf 'quorvane-askpass %s\n' "$*"
  exit 0
}
command -v sudo >/dev/null 2>&1 || say none no-sudo
sudo -A -V </dev/null >/dev/null 2>&1 || say none no-askpass
me=$(id -u) || say none no-folder
ident() { stat -c '%d:%i %u %a' "$1" 2>/dev/null || stat -f '%d:%i %u %Lp' "$1" 2>/dev/null; }
# Prints "OWNER MODE PATH" of the first folder from $1 up to / that another
# account could change: one not owned by root or the login user, or one
# that group or others may write and that is not sticky (a sticky folder
# lets nobody else rename or remove what is ours). Nothing when all pass.
unsafe() {
  p=$1
  while :; do
    s=$(ident "$p") || {
      echo "? ? $p"
      return
    }
    # shellcheck disable=SC2086 # its three fields
    set -- $s
    case $3 in '' | *[!0-7]*)
      echo "$2 $3 $p"
      return
      ;;
    esac
    if { [ "$2" != 0 ] && [ "$2" != "$me" ]; } || { [ $((0$3 & 022)) -ne 0 ] && [ $((0$3 & 01000)) -eq 0 ]; }; then
      echo "$2 $3 $p"
      return
    fi
    [ "$p" = / ] && return
    p=${p%/*}
    [ -n "$p" ] || p=/
  done
}
mine() { [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]; }
# The folder in base $1: .quorvane-sudo, or where another account holds
# that name (a sticky base lets it), one of a random name beside it.
folder() {
  f=$1/.quorvane-sudo
  [ -e "$f" ] || [ -L "$f" ] || mkdir "$f" 2>/dev/null
  if mine "$f"; then
    echo "$f"
    return 0
  fi
  for f in "$1"/.quorvane-sudo-*; do
    if mine "$f"; then
      echo "$f"
      return 0
    fi
  done
  r=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n') && [ -n "$r" ] || return 1
  mkdir "$1/.quorvane-sudo-$r" && echo "$1/.quorvane-sudo-$r"
}
# The helper in folder $1; its path, or nothing when a step failed.
helper() {
  chmod 700 "$1" || return 1
  s=$(ident "$1") && [ "${s#* }" = "$me 700" ] || return 1
  h=$1/askpass
  # A name of this install's own, its mode set before the rename: connections
  # that set up at once never see each other's half-made helper.
  t=$1/askpass.$$.new
  {
    printf "#!/bin/sh\nmade='%s'\n" "$s"
    cat <<'QUORVANE_HELPER_END'
%%QV:HELPER%%
QUORVANE_HELPER_END
  } >"$t" || {
    rm -f "$t"
    return 1
  }
  chmod 700 "$t" || {
    rm -f "$t"
    return 1
  }
  o=$(ident "$h")
  if [ "${o#* }" = "$me 700" ] && [ -f "$h" ] && [ ! -L "$h" ] && cmp -s "$t" "$h"; then
    rm -f "$t"
  else
    mv -f "$t" "$h" || {
      rm -f "$t"
      return 1
    }
  fi
  [ "$("$h" --check 2>/dev/null)" = ok ] || return 1
  "$h" --sweep %%QV:TAG%% 2>/dev/null
  echo "$h"
}
why=no-folder
for base in "runtime:${XDG_RUNTIME_DIR-}" "home:${HOME-}"; do
  kind=${base%%:*}
  base=${base#*:}
  case $base in /*) ;; *) continue ;; esac
  base=$(cd -P -- "$base" 2>/dev/null && pwd -P) || continue
  # The runtime folder counts only when it is the login user's alone.
  if [ "$kind" = runtime ]; then
    s=$(ident "$base") || continue
    [ "${s#* }" = "$me 700" ] || continue
  fi
  u=$(unsafe "$base")
  if [ -n "$u" ]; then
    why="unsafe $u"
    continue
  fi
  # A step that another connection's set-up crossed goes again.
  n=0
  while [ "$n" -lt 3 ]; do
    n=$((n + 1))
    f=$(folder "$base") || continue
    mine "$f" || continue
    h=$(helper "$f") || continue
    [ -n "$h" ] && say ready "$h"
  done
done
say none "$why"
