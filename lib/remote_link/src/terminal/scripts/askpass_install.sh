# Sets up sudo's askpass helper of quorvane for the login user, run as
# "sh -s" in the user's own environment (so that PATH finds the sudo that
# commands find). Answers "quorvane-askpass ready PATH", or
# "quorvane-askpass none WHY" where WHY is one of
#   no-sudo, no-askpass        sudo is missing, or does not take -A
#   unsafe OWNER MODE PATH     PATH (a folder the helper's would lie in)
#                              can be changed by another account
#   unsafe-acl OWNER MODE PATH an ACL entry of PATH lets another account
#                              write it (on the base, a default entry
#                              too), or PATH has an ACL that can be
#                              neither read nor removed here
#   unsafe-content OWNER MODE PATH
#                              the helper's folder PATH holds something
#                              that is not the helper's own file
#   no-folder                  no folder could be made or run programs
umask 077
# Nothing is written through a name that exists.
set -C
say() {
  printf 'quorvane-askpass %s\n' "$*"
  exit 0
}
command -v sudo >/dev/null 2>&1 || say none no-sudo
sudo -A -V </dev/null >/dev/null 2>&1 || say none no-askpass
me=$(id -u) || say none no-folder
ident() { stat -c '%d:%i %u %a' "$1" 2>/dev/null || stat -f '%d:%i %u %Lp' "$1" 2>/dev/null; }
# Whether $1 has an ACL that cannot be read: getfacl is not there (or is
# not the one whose words we know) and ls shows one. An ACL that ls -lde
# lists as deny entries alone (a macOS home's "everyone deny delete") takes
# rights away and gives none: that one counts as read.
unread_acl() {
  l=$(ls -ld "$1" 2>/dev/null) || return 0
  case ${l%% *} in *+) ;; *) return 1 ;; esac
  l=$(ls -lde "$1" 2>/dev/null) || return 0
  denied=
  while IFS= read -r e; do
    case $e in
    ' '[0-9]*': '*' deny '*) denied=1 ;;
    ' '[0-9]*': '*) return 0 ;;
    esac
  done <<QUORVANE_ACL_END
$l
QUORVANE_ACL_END
  [ -z "$denied" ]
}
# Whether an ACL entry of $1 lets an account other than root and the login
# user write it: its access entries unless $2 (sticky) is set, its default
# entries (what is made inside inherits them) when $3 is set. An ACL that
# cannot be read counts.
acl_open() {
  a=$(getfacl -cpn "$1" 2>/dev/null) || {
    unread_acl "$1"
    return
  }
  while IFS= read -r e; do
    case $e in
    default:*)
      [ -n "$3" ] || continue
      e=${e#default:}
      ;;
    *) [ -z "$2" ] || continue ;;
    esac
    # The rights that the mask leaves, where it takes some.
    case $e in
    *'#effective:'*) r=${e##*#effective:} ;;
    *) r=${e##*:} ;;
    esac
    case $r in *w*) ;; *) continue ;; esac
    case $e in
    user::* | mask::* | user:0:* | "user:$me:"*) ;;
    *) return 0 ;;
    esac
  done <<QUORVANE_ACL_END
$a
QUORVANE_ACL_END
  return 1
}
# Whether $1 has any ACL entry beyond its mode (where only ls shows it,
# deny entries alone aside), or one that cannot be read.
has_acl() {
  a=$(getfacl -cpn "$1" 2>/dev/null) || {
    unread_acl "$1"
    return
  }
  while IFS= read -r e; do
    case $e in '' | user::* | group::* | other::*) ;; *) return 0 ;; esac
  done <<QUORVANE_ACL_END
$a
QUORVANE_ACL_END
  return 1
}
# Prints "KIND OWNER MODE PATH" of the first folder from $1 up to / that
# another account could change: one not owned by root or the login user,
# or one that group or others may write, by its mode or an ACL entry, and
# that is not sticky (a sticky folder lets nobody else rename or remove
# what is ours); on $1 itself, a default ACL entry that lets another
# account write counts too. Nothing when all pass.
unsafe() {
  p=$1
  base=1
  while :; do
    s=$(ident "$p") || {
      echo "unsafe ? ? $p"
      return
    }
    # shellcheck disable=SC2086 # its three fields
    set -- $s
    case $3 in '' | *[!0-7]*)
      echo "unsafe $2 $3 $p"
      return
      ;;
    esac
    sticky=
    [ $((0$3 & 01000)) -eq 0 ] || sticky=1
    if { [ "$2" != 0 ] && [ "$2" != "$me" ]; } || { [ $((0$3 & 022)) -ne 0 ] && [ -z "$sticky" ]; }; then
      echo "unsafe $2 $3 $p"
      return
    fi
    if acl_open "$p" "$sticky" "$base"; then
      echo "unsafe-acl $2 $3 $p"
      return
    fi
    [ "$p" = / ] && return
    base=
    p=${p%/*}
    [ -n "$p" ] || p=/
  done
}
mine() { [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]; }
# The folder in base $1: .quorvane-sudo, or where another account holds
# that name (a sticky base lets it), one of a random name beside it. Made
# 0700 at once: no moment in which another account may enter it.
folder() {
  f=$1/.quorvane-sudo
  [ -e "$f" ] || [ -L "$f" ] || mkdir -m 700 "$f" 2>/dev/null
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
  mkdir -m 700 "$1/.quorvane-sudo-$r" && echo "$1/.quorvane-sudo-$r"
}
# Whether folder $1 holds nothing but the helper's own names, each a
# regular file of the login user's: no link, no folder, nothing of
# another account's.
only_ours() {
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    case ${e##*/} in askpass | askpass.*.new | pw-* | note-* | due.*) ;; *) return 1 ;; esac
    [ -f "$e" ] && [ ! -L "$e" ] && [ -O "$e" ] || return 1
  done
  return 0
}
# The helper in folder $1; its path, "unsafe-acl ..." or "unsafe-content
# ..." when the folder cannot be the user's alone, or nothing when a step
# failed.
helper() {
  # A default ACL of the base gave it entries: they go, or it is refused.
  setfacl -b -k "$1" 2>/dev/null
  chmod 700 "$1" || return 1
  s=$(ident "$1") && [ "${s#* }" = "$me 700" ] || return 1
  if has_acl "$1"; then
    echo "unsafe-acl $me 700 $1"
    return 0
  fi
  if ! only_ours "$1"; then
    echo "unsafe-content $me 700 $1"
    return 0
  fi
  h=$1/askpass
  # A name of this install's own, its mode set before the rename: connections
  # that set up at once never see each other's half-made helper. What a
  # crashed install left under it goes first.
  t=$1/askpass.$$.new
  rm -f "$t"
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
  elif [ -L "$h" ] || { [ -e "$h" ] && [ ! -f "$h" ]; }; then
    # Never moved onto a link or into a folder.
    rm -f "$t"
    return 1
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
    why=$u
    continue
  fi
  # A step that another connection's set-up crossed goes again.
  n=0
  while [ "$n" -lt 3 ]; do
    n=$((n + 1))
    f=$(folder "$base") || continue
    mine "$f" || continue
    h=$(helper "$f") || continue
    case $h in
    /*) say ready "$h" ;;
    unsafe*)
      why=$h
      break
      ;;
    esac
  done
done
say none "$why"
