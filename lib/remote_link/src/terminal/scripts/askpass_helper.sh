#!/bin/sh
# sudo's askpass helper of quorvane: gives one command's password once.
# It holds no secret. Its folder is $dir, or where that is empty the folder
# of $0: the login user's alone (0700), whose identity and path the install
# wrote into the lines below the first, as made='DEVICE:INODE OWNER MODE'
# and dir='PATH', beside the login user's name (login=) and whether what is
# made in the folder comes out 0600 (narrow=1: no default ACL widens it).
# sudo runs it as /proc/PID/cwd/askpass where the keeper
# named one (PID: a process of ours whose working folder is that folder,
# a path that no other account can turn elsewhere), else by $dir/askpass.
#   HELPER PROMPT        sudo asks: PROMPT is whose password (-p '%p')
#   HELPER --sweep TAG   removes what session TAG left and what is past its time
#   HELPER --check       says ok (the file system lets it run)
# The same text keeps the folder for the connection, never run by the
# helper's path: /bin/sh runs it from the connection's own command line,
# made= and dir= set before it.
#   --keep [once]        "put ID" and the password on the next line: checks
#                        the path and the folder, then writes pw-ID and
#                        answers "quorvane-askpass put ID ok [PIN]" (PIN:
#                        the /proc path that sudo runs the helper by), or
#                        "... moved KIND OWNER MODE PATH" (what changed)
#                        and places nothing, or "... failed"; "end ID":
#                        removes what is left of ID and answers
#                        "quorvane-askpass end ID WHAT" (WHAT as the helper
#                        noted it; without a PIN, "changed KIND OWNER MODE
#                        PATH" where the path is changed now: sudo may have
#                        run another program by it).
#                        Until end of input; with once, what it placed
#                        outlives it until its time.
# Every file it writes is made new: never through a name that exists.
made=${made:?}
lifetime=%%QV:LIFETIME%%
umask 077
set -C
d=${dir:-${0%/*}}
me=${made#* }
me=${me%% *}
nl='
'
valid() { case $1 in '' | *[!0-9a-f-]*) return 1 ;; esac; }
ident() { stat -c '%d:%i %u %a' "$1" 2>/dev/null || stat -f '%d:%i %u %Lp' "$1" 2>/dev/null; }
# The folder at $1 is the one the install made, still the login user's alone.
ours() { [ "$(ident "$1")" = "$made" ]; }
# Whether process $1's working folder is the one the install made, seen
# through /proc/$1/cwd: a path to that folder itself, whatever another
# account does to the folders above it (Linux). With $2, whether the helper
# runs by it too.
pinned() {
  [ "$(ident "/proc/$1/cwd/.")" = "$made" ] || return 1
  [ -z "$2" ] || [ "$("/proc/$1/cwd/askpass" --check 2>/dev/null)" = ok ]
}
# Whether no other account can change the path that sudo goes by, and the
# folder at it and the one we are in are still the one the install made.
# From / down to $d, each step a folder (not a link) of root's or the
# login user's that group and others may not write unless it is sticky; a
# POSIX ACL's mask stands in the group bits, so where they give no write,
# no entry of the ACL does. Else why says what changed: "KIND OWNER MODE
# PATH", KIND one of link (not a folder), owner, open (others may write),
# replaced (another folder), gone. here=1 where the folder we are in was
# seen to be the one the install made.
unchanged() {
  why="gone ? ? $d"
  here=
  case $d in /*) ;; *) return 1 ;; esac
  set -- "$d"
  p=$d
  while [ "$p" != / ]; do
    p=${p%/*}
    [ -n "$p" ] || p=/
    set -- "$p" "$@"
  done
  n=$#
  # One stat for all steps and the folder we are in; its mode in hex, type
  # bits included (a link is not followed). A stat that is not GNU's takes -f.
  if s=$(stat -c '%f %u %a %d:%i' "$@" . 2>/dev/null); then
    :
  elif stat -c %u / >/dev/null 2>&1 || ! s=$(stat -f '%Xp %u %Lp %d:%i' "$@" . 2>/dev/null); then
    # Only a step that is not there is a change; a stat that could not run
    # (no process to spare on a busy machine) tells nothing: status 2.
    for p; do
      [ -e "$p" ] || [ -L "$p" ] || {
        why="gone ? ? $p"
        return 1
      }
    done
    why=
    return 2
  fi
  # Its last line is the folder we are in: here=1 where that is the one the
  # install made, whatever the steps before show.
  last=${s##*"$nl"}
  [ "${last#* }" != "${made#* } ${made%% *}" ] || here=1
  c=0
  while read -r m u a i; do
    c=$((c + 1))
    if [ "$c" -gt "$n" ]; then
      [ "$i $u $a" = "$made" ] && continue
      why="replaced $u $a $d"
      return 1
    fi
    p=$1
    shift
    case $m in '' | *[!0-9a-fA-F]*)
      why=
      return 2
      ;;
    esac
    m=$((0x$m))
    if [ $((m & 0xF000)) -ne $((0x4000)) ]; then
      why="link $u $a $p"
    elif [ "$u" != 0 ] && [ "$u" != "$me" ]; then
      why="owner $u $a $p"
    elif [ $((m & 022)) -ne 0 ] && [ $((m & 01000)) -eq 0 ]; then
      why="open $u $a $p"
    elif [ "$c" -eq "$n" ] && [ "$i" != "${made%% *}" ]; then
      why="replaced $u $a $p"
    elif [ "$c" -eq "$n" ] && [ "$i $u $a" != "$made" ]; then
      why="mode $u $a $p"
    else
      continue
    fi
    return 1
  done <<QUORVANE_STAT_END
$s
QUORVANE_STAT_END
  why=
  [ "$c" -eq $((n + 1)) ] || return 2
}
# A name that is free, or a regular file of ours (not a link, not a folder).
plain() { [ ! -L "$1" ] && { [ ! -e "$1" ] || [ -f "$1" ]; }; }
# Whether nothing (not even a link) has name $1.
free() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
# Writes one line to note-ID ($1), in place of what it held; one of ours
# by builtins alone, any other (a path, an account) cut short. Its mode is
# set after unless narrow: where the folder inherits a default ACL, that
# takes its entries.
note() {
  free "note-$1" || rm -f "note-$1"
  case $2 in
  given | again | missing) echo "$2" >"note-$1" ;;
  *) printf '%s\n' "$2" | head -c 4400 >"note-$1" ;;
  esac
  [ -n "$narrow" ] || chmod 600 "note-$1"
}
forget() { rm -f "pw-$1" "pw-$1.new" "pw-$1.taken" "note-$1" due.*."$1"; }
# Seconds since the epoch, in now: date's, or on a line that keeps the
# clock (base: date's at its start, up0: the uptime's then) counted on by
# the uptime (Linux), with no program per put: within two seconds of
# date's, where the clock was not set since the line began.
tick() {
  if [ -n "$up0" ] && { IFS=' .' read -r up _ </proc/uptime; } 2>/dev/null; then
    case $up in '' | *[!0-9]*) ;; *)
      now=$((base + up - up0))
      return
      ;;
    esac
  fi
  now=$(date +%s) || now=0
}
# Each placed password has a mark due.PID.EXPIRY.ID (PID: who placed it),
# made before the password can be taken, so that an end that follows the
# taking removes the mark too. Both made 0600 whatever the folder inherits.
placed() {
  tick
  due="due.$$.$((now + lifetime)).$1"
  if ! { : >"$due" && { [ -n "$narrow" ] || chmod 600 "$due" "pw-$1.new"; } && plain "pw-$1" &&
    mv -f "pw-$1.new" "pw-$1"; }; then
    rm -f "pw-$1.new" "$due"
    return 1
  fi
}
# Removes what is past its time.
sweep() {
  now=$(date +%s) || return 0
  for f in due.*; do
    [ -f "$f" ] || continue
    t=${f#due.*.}
    e=${t%%.*}
    case $e in '' | *[!0-9]*)
      rm -f "$f"
      continue
      ;;
    esac
    [ "$e" -le "$now" ] && forget "${t#*.}"
  done
}
# What the helper did for $1, in r; then all of it goes.
ended() {
  if [ -f "note-$1" ] && [ ! -L "note-$1" ]; then
    IFS= read -r r <"note-$1"
  elif [ -f "pw-$1" ]; then
    r=unused
  else
    r=unknown
  fi
  forget "$1"
}
# One put: the password (in pw) becomes pw-$1 once the path and the folder
# check out; r is the answer's last word(s).
put() {
  unchanged
  case $? in
  0) ;;
  1)
    r="moved $why"
    return
    ;;
  *)
    r=failed
    return
    ;;
  esac
  free "pw-$1.new" || rm -f "pw-$1.new"
  # A builtin printf or a here-document: no command line ever holds the
  # password.
  if { if [ -n "$own_printf" ]; then printf '%s\n' "$pw"; else cat <<QUORVANE_PASSWORD_END; fi; } >"pw-$1.new" && placed "$1"; then
$pw
QUORVANE_PASSWORD_END
    r=ok
  else
    rm -f "pw-$1.new"
    r=failed
  fi
}
# The process of this connection's sshd (the first of our ancestors that
# is sshd's), which ends with the connection; none without /proc.
link_process() {
  p=$PPID
  while [ "$p" -gt 1 ] 2>/dev/null; do
    { IFS= read -r st <"/proc/$p/stat"; } 2>/dev/null || return 1
    c=${st#*(}
    case ${c%)*} in sshd | sshd-session)
      echo "$p"
      return 0
      ;;
    esac
    st=${st##*) }
    st=${st#* }
    p=${st%% *}
  done
  return 1
}
# The line has ended, and with it the connection's commands: what it
# placed goes, and its sweeper.
let_go() {
  for f in due."$$".*; do
    [ -f "$f" ] || continue
    t=${f#due.*.}
    forget "${t#*.}"
  done
  [ -z "$sweeper" ] || kill "$sweeper" 2>/dev/null
}
# The connection's keeper of the folder; $1: once.
keep() {
  once=$1
  # Where it cannot, every put finds the folder replaced.
  cd "$d" 2>/dev/null || :
  # sudo runs the helper by a path through this process's (or, with once,
  # the waiting password's process's) working folder where /proc gives
  # one: nobody can swap that for a link between a put and sudo's start
  # of the helper. Without /proc, by the folder's own path.
  pin=
  pinned $$ check && pin=1
  # Where printf is a program the password goes by a here-document.
  own_printf=
  [ "$(command -v printf)" != printf ] || own_printf=1
  # What a line makes in the folder needs no chmod where a new file comes
  # out 0600 (no default ACL widens it); its clock counts on by the uptime.
  narrow=
  up0=
  if [ -z "$once" ]; then
    f=pw-$$.mode
    if free "$f" && : >"$f"; then
      case $(ident "$f") in *" $me 600") narrow=1 ;; esac
      rm -f "$f"
    fi
    base=$(date +%s) && { IFS=' .' read -r up0 _ </proc/uptime; } 2>/dev/null || up0=
    case $base in '' | *[!0-9]*) up0= ;; esac
    case $up0 in *[!0-9]*) up0= ;; esac
  fi
  # A reader gone mid-answer is an end of input to come, not our end.
  trap '' PIPE
  # One sweeper for a line: it outlives the loop only while passwords this
  # loop placed wait for their time.
  sweeper=
  [ -n "$once" ] || {
    (
      keeper=$$
      # Its sleep goes with it.
      trap 'kill "$s" 2>/dev/null; exit 0' TERM
      while :; do
        sleep 10 &
        s=$!
        wait "$s"
        ours . && sweep
        kill -0 "$keeper" 2>/dev/null && continue
        for f in due."$keeper".*; do [ -f "$f" ] && continue 2; done
        exit 0
      done
    ) </dev/null >/dev/null 2>&1 &
    sweeper=$!
    # However the line ends (end of input, a hang-up, a kill), it lets go.
    trap 'let_go; exit 0' HUP INT TERM
  }
  while IFS= read -r line; do
    id=${line#* }
    valid "$id" || break
    case $line in
    "put $id")
      IFS= read -r pw || break
      put "$id"
      pw=
      by=$$
      # A password that no line retires goes after its time in any case.
      if [ -n "$once" ] && [ "$r" = ok ]; then
        conn=$(link_process) || conn=
        (
          # It ends with the connection too: nothing of ours outlives that.
          if [ -n "$conn" ] && sleep 0.2 2>/dev/null; then
            n=$((lifetime * 5))
            while [ "$n" -gt 0 ] && kill -0 "$conn" 2>/dev/null; do
              sleep 0.2
              n=$((n - 1))
            done
          else
            sleep "$lifetime"
          fi
          forget "$id"
        ) </dev/null >/dev/null 2>&1 &
        by=$!
        # The waiting process's folder is the keeper's: anything else, and
        # sudo would find no helper.
        [ -z "$pin" ] || pinned "$by" || {
          forget "$id"
          r=failed
        }
      fi
      [ "$r" != ok ] || [ -z "$pin" ] || r="ok /proc/$by/cwd/askpass"
      printf 'quorvane-askpass put %s %s\n' "$id" "$r"
      ;;
    "end $id")
      # By the folder's path, sudo may have run another account's program
      # where that path changed; by /proc, only what the helper noted counts.
      if [ -n "$pin" ]; then
        ended "$id"
      elif unchanged || [ $? -ne 1 ]; then
        ended "$id"
      else
        ours . && forget "$id"
        r="changed $why"
      fi
      printf 'quorvane-askpass end %s %s\n' "$id" "$r"
      ;;
    *) break ;;
    esac
  done
  [ -z "$once" ] || return 0
  let_go
}
case $#:${1-} in
1:--keep) keep "" ;;
2:--keep) keep once ;;
2:--sweep)
  cd "$d" && ours . || exit 3
  valid "$2" && rm -f pw-"$2"-* note-"$2"-* due.*."$2"-*
  sweep
  # What crashed installs and old helpers left.
  find . ! -name . ! -name askpass -type f -mmin +2 -exec rm -f {} + 2>/dev/null
  ;;
1:--check) echo ok ;;
1:*)
  id=${QUORVANE_ASKPASS_ID-}
  valid "$id" || exit 1
  # The folder sudo ran it from (by /proc, or by the folder's path), and
  # the path that sudo went by, in one look. Nothing is written in a
  # folder that is not the install's; where the look failed, a look at the
  # folder alone tells.
  cd "${0%/*}" || exit 1
  unchanged
  path=$?
  [ -n "$here" ] || ours . || exit 1
  # Once. sudo asks again when the answer was wrong: that is noted, and
  # nothing more is given.
  if [ -e "note-$id" ] || [ -L "note-$id" ]; then
    plain "note-$id" && IFS= read -r was <"note-$id" && [ "$was" = given ] && note "$id" again
    exit 1
  fi
  # No other account may be able to change the path that sudo went by.
  # Where that could not be looked at, nothing is given either.
  case $path in
  0) ;;
  1)
    note "$id" "moved $why"
    exit 1
    ;;
  *) exit 1 ;;
  esac
  if [ "$1" != "${login-$(id -un)}" ]; then
    note "$id" "other $1"
    exit 1
  fi
  n=0
  until [ -f "pw-$id" ] && [ ! -L "pw-$id" ] && plain "pw-$id.taken" && mv "pw-$id" "pw-$id.taken" 2>/dev/null; do
    n=$((n + 1))
    if [ "$n" -gt 3000 ]; then
      note "$id" missing
      exit 1
    fi
    sleep 0.01 2>/dev/null || sleep 1
  done
  note "$id" given
  # A builtin printf puts the password on no command line; where printf is
  # a program, cat gives the file.
  if [ ! -L "pw-$id.taken" ]; then
    if [ "$(command -v printf)" = printf ]; then
      IFS= read -r pw <"pw-$id.taken"
      printf '%s\n' "$pw"
    else
      cat "pw-$id.taken"
    fi
  fi
  rm -f "pw-$id.taken"
  ;;
*) exit 2 ;;
esac
