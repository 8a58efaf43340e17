# Sets up sudo's askpass helper of quorvane for the login user, run as
# "sh -s" in the user's own environment (so that PATH finds the sudo that
# commands find). Answers "quorvane-askpass ready DEV:INODE OWNER MODE
# PATH" (the helper's folder's identity, then the helper's path), or
# "quorvane-askpass none WHY" where WHY is one of
#   no-sudo, no-askpass        sudo is missing, or does not take -A
#   unsafe OWNER MODE PATH     PATH (a folder the helper's would lie in)
#                              can be changed by another account, or the
#                              helper's folder keeps a mode that lets
#                              group or others in
#   unsafe-acl OWNER MODE PATH an ACL entry of PATH lets another account
#                              write it (on the base, a default entry
#                              too), or gives it a right on the helper's
#                              folder
#   unsafe-acl-untold OWNER MODE PATH
#                              the same, told without getfacl and setfacl
#                              (the answer's reader names them missing)
#   unsafe-content OWNER MODE PATH
#                              the helper's folder PATH holds something
#                              that is not the helper's own file
#   no-folder                  no folder could be made
#   no-exec                    the helper's folder lets no program run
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
# The helper compares whose password sudo asks for with it.
login=$(id -un 2>/dev/null)
ident() { stat -c '%d:%i %u %a' "$1" 2>/dev/null || stat -f '%d:%i %u %Lp' "$1" 2>/dev/null; }
# Without getfacl: whether ls lists an entry of $1's ACL that allows
# another account something of $2 (the words of rights, as an ls that
# lists entries with -lde, macOS's, shows them). A POSIX ACL, which such
# an ls does not list, needs no reading here: its mask stands in the
# group bits of the mode, which the caller has looked at.
listed_gives() {
  l=$(ls -lde "$1" 2>/dev/null) || return 1
  while IFS= read -r e; do
    case $e in
    ' '[0-9]*': '*' deny '*) ;;
    ' '[0-9]*': '*' allow '*)
      for r in $2; do
        case ,${e##* allow },  in *",$r,"*) return 0 ;; esac
      done
      ;;
    esac
  done <<QUORVANE_ACL_END
$l
QUORVANE_ACL_END
  return 1
}
ls_writes='write append add_file add_subdirectory delete delete_child writeattr writeextattr writesecurity chown'
# Without getfacl: whether base $1 has a default ACL that lets group or
# others write what is made inside. A default ACL overrides the umask: a
# file made 0666 under umask 077 that comes out with group or other write
# bits shows one (its mask or other entry).
default_writes() {
  t=$1/.quorvane-acl.$$
  rm -f "$t" 2>/dev/null
  : >"$t" 2>/dev/null || return 1
  s=$(ident "$t")
  rm -f "$t"
  m=${s##* }
  case $m in '' | *[!0-7]*) return 0 ;; esac
  [ $((0$m & 022)) -ne 0 ]
}
# Whether an ACL entry of $1 lets an account other than root and the login
# user write it: its access entries unless $2 (sticky) is set, its default
# entries (what is made inside inherits them) when $3 is set. Without
# getfacl, told by ls's words and a new file's mode; untold is then set.
acl_open() {
  a=$(getfacl -cpn "$1" 2>/dev/null) || {
    untold=-untold
    if [ -n "$3" ] && default_writes "$1"; then return 0; fi
    [ -z "$2" ] && listed_gives "$1" "$ls_writes"
    return
  }
  acl_entries "$a" "$2" "$3" w
}
# Whether the getfacl -cpn lines $1 hold an entry for an account other than
# root and the login user with a right of $4 (after the mask): access
# entries unless $2 is set, default ones when $3 is set.
acl_entries() {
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
    case $r in *[$4]*) ;; *) continue ;; esac
    case $e in
    user::* | mask::* | user:0:* | "user:$me:"*) ;;
    *) return 0 ;;
    esac
  done <<QUORVANE_ACL_END
$1
QUORVANE_ACL_END
  return 1
}
# Whether an ACL entry gives an account other than root and the login user
# any right on the helper's folder $1 (made 0700, which leaves a POSIX
# ACL's mask empty); without getfacl, told by ls's words.
acl_gives() {
  a=$(getfacl -cpn "$1" 2>/dev/null) || {
    untold=-untold
    listed_gives "$1" "$ls_writes read list search execute readattr readextattr readsecurity"
    return
  }
  acl_entries "$a" "" "" rwx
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
    untold=
    if acl_open "$p" "$sticky" "$base"; then
      echo "unsafe-acl$untold $2 $3 $p"
      return
    fi
    [ "$p" = / ] && return
    base=
    p=${p%/*}
    [ -n "$p" ] || p=/
  done
}
mine() { [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]; }
# $1 in single quotes, as sh reads it back.
quoted() {
  q=
  r=$1
  while :; do
    case $r in
    *"'"*)
      q="$q${r%%"'"*}'\\''"
      r=${r#*"'"}
      ;;
    *) break ;;
    esac
  done
  printf "'%s%s'" "$q" "$r"
}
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
    [ -f "$e" ] && [ ! -L "$e" ] && [ -O "$e" ] && continue
    # Gone meanwhile: another connection's password, taken or retired.
    [ -e "$e" ] || [ -L "$e" ] || continue
    return 1
  done
  return 0
}
# The helper in folder $1: "DEV:INODE OWNER MODE PATH" (the folder's
# identity and the helper's path); "unsafe...", "unsafe-acl..." or
# "unsafe-content ..." when the folder cannot be the user's alone;
# "no-exec" where it lets no program run; nothing when a step failed.
helper() {
  # A default ACL of the base gave it entries: they go where setfacl is;
  # elsewhere mode 0700 leaves a POSIX ACL's mask, and so them, no right.
  bare=
  setfacl -b -k "$1" 2>/dev/null && bare=1
  chmod 700 "$1" || return 1
  s=$(ident "$1") || return 1
  # A setgid bit (a home's, inherited) gives no account a right.
  case ${s#* } in
  "$me 700" | "$me 2700") ;;
  *)
    echo "unsafe ${s#* } $1"
    return 0
    ;;
  esac
  m=${s##* }
  untold=
  if acl_gives "$1"; then
    echo "unsafe-acl$untold $me $m $1"
    return 0
  fi
  if ! only_ours "$1"; then
    echo "unsafe-content $me $m $1"
    return 0
  fi
  h=$1/askpass
  # A name of this install's own, its mode set before the rename: connections
  # that set up at once never see each other's half-made helper. What a
  # crashed install left under it goes first.
  t=$1/askpass.$$.new
  rm -f "$t"
  # Without a default ACL (setfacl took it, or a new file shows none) what
  # is made here comes out 0600: the helper then sets no mode.
  narrow=$bare
  if [ -z "$narrow" ] && : >"$t"; then
    case $(ident "$t") in *" $me 600") narrow=1 ;; esac
    rm -f "$t"
  fi
  {
    # Its folder's path too: sudo may run it by one through /proc, whose
    # folder it checks the path to.
    printf "#!/bin/sh\nmade='%s'\ndir=%s\nlogin=%s\nnarrow=%s\n" "$s" "$(quoted "$1")" "$(quoted "$login")" "$narrow"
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
  if [ "$("$h" --check 2>/dev/null)" != ok ]; then
    echo no-exec
    return 0
  fi
  "$h" --sweep %%QV:TAG%% 2>/dev/null
  echo "$s $h"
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
    unsafe* | no-exec)
      why=$h
      break
      ;;
    ?*) say ready "$h" ;;
    esac
  done
done
say none "$why"
