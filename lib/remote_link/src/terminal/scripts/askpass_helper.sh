#!/bin/sh
# sudo's askpass helper of quorvane: gives one command's password once.
# It holds no secret. $0 is the absolute path it was run by; its folder is
# ${0%/*}, the login user's alone (0700), whose identity the install wrote
# into the line below the first: "DEVICE:INODE OWNER MODE".
#   HELPER PROMPT        sudo asks: PROMPT is whose password (-p '%p')
#   HELPER --put ID      the password on standard input becomes pw-ID
#   HELPER --end ID      removes what is left of ID; says what happened
#                        ("moved": the folder is no longer the one made,
#                        or another account could change the path to it)
#   HELPER --serve       the connection's line: "put ID" and the password
#                        on the next line, or "end ID" (answered with
#                        "quorvane-askpass end ID WHAT"), until end of input
#   HELPER --sweep TAG   removes what session TAG left and what is past its time
#   HELPER --check       says ok (the file system lets it run)
# Every file it writes is made new: never through a name that exists.
made=${made:?}
lifetime=%%QV:LIFETIME%%
umask 077
set -C
d=${0%/*}
me=${made#* }
me=${me%% *}
valid() { case $1 in '' | *[!0-9a-f-]*) return 1 ;; esac; }
ident() { stat -c '%d:%i %u %a' "$1" 2>/dev/null || stat -f '%d:%i %u %Lp' "$1" 2>/dev/null; }
# The folder at $1 is the one the install made, still the login user's alone.
ours() { [ "$(ident "$1")" = "$made" ]; }
# No other account can change the path that sudo goes by: from / down to
# $d, each step a folder (not a link) of root's or the login user's that
# group and others may not write unless it is sticky.
steady() {
  case $d in /*) ;; *) return 1 ;; esac
  set -- "$d"
  p=$d
  while [ "$p" != / ]; do
    p=${p%/*}
    [ -n "$p" ] || p=/
    set -- "$p" "$@"
  done
  n=$#
  # One stat for all steps; its mode in hex, type bits included (a link is
  # not followed). A stat that is not GNU's takes -f.
  if s=$(stat -c '%f %u' "$@" 2>/dev/null); then
    :
  elif stat -c %u / >/dev/null 2>&1; then
    return 1
  else
    s=$(stat -f '%Xp %u' "$@" 2>/dev/null) || return 1
  fi
  c=0
  while read -r m u; do
    case $m in '' | *[!0-9a-fA-F]*) return 1 ;; esac
    m=$((0x$m))
    [ $((m & 0xF000)) -eq $((0x4000)) ] || return 1
    [ "$u" = 0 ] || [ "$u" = "$me" ] || return 1
    [ $((m & 022)) -eq 0 ] || [ $((m & 01000)) -ne 0 ] || return 1
    c=$((c + 1))
  done <<QUORVANE_STAT_END
$s
QUORVANE_STAT_END
  [ "$c" -eq "$n" ]
}
# In the folder the install made, by a path that no other account can change.
inside() { cd "$d" && ours . && ours "$d" && steady; }
# A name that is free, or a regular file of ours (not a link, not a folder).
plain() { [ ! -L "$1" ] && { [ ! -e "$1" ] || [ -f "$1" ]; }; }
# Writes one line to note-ID ($1), in place of what it held.
note() {
  rm -f "note-$1"
  printf '%s\n' "$2" | head -c 200 >"note-$1"
}
forget() { rm -f "pw-$1" "pw-$1.new" "pw-$1.taken" "note-$1" due.*."$1"; }
# Each placed password has a mark due.PID.EXPIRY.ID (PID: who placed it),
# made before the password can be taken, so that an end that follows the
# taking removes the mark too.
placed() {
  now=$(date +%s) || now=0
  due="due.$$.$((now + lifetime)).$1"
  if ! { : >"$due" && plain "pw-$1" && mv -f "pw-$1.new" "pw-$1"; }; then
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
    case $e in '' | *[!0-9]*) rm -f "$f"; continue ;; esac
    [ "$e" -le "$now" ] && forget "${t#*.}"
  done
}
ended() {
  if [ -f "note-$1" ] && [ ! -L "note-$1" ]; then
    IFS= read -r what <"note-$1"
    printf '%s\n' "$what"
  elif [ -f "pw-$1" ]; then echo unused
  else echo unknown
  fi
  forget "$1"
}
case $#:${1-} in
2:--put)
  valid "$2" || exit 2
  cd "$d" && ours . || exit 3
  if ! { ours "$d" && steady; }; then
    note "$2" moved
    exit 3
  fi
  rm -f "pw-$2.new"
  cat >"pw-$2.new" && placed "$2" || exit 1
  # No line sweeps for it: it goes after its time in any case.
  ( sleep "$lifetime"; forget "$2" ) </dev/null >/dev/null 2>&1 &
  ;;
2:--end)
  valid "$2" || exit 2
  if cd "$d" && ours . && ours "$d"; then ended "$2"; else echo moved; fi
  ;;
2:--sweep)
  cd "$d" && ours . || exit 3
  valid "$2" && rm -f pw-"$2"-* note-"$2"-* due.*."$2"-*
  sweep
  # What crashed installs and old helpers left.
  find . ! -name . ! -name askpass -type f -mmin +2 -exec rm -f {} + 2>/dev/null
  ;;
1:--serve)
  if ! inside; then
    echo 'quorvane-askpass moved'
    exit 3
  fi
  # One sweeper for the connection: it outlives this loop only while
  # passwords this loop placed wait for their time.
  (
    serve=$$
    # Its sleep goes with it.
    trap 'kill "$s" 2>/dev/null; exit 0' TERM
    while :; do
      sleep 10 &
      s=$!
      wait "$s"
      sweep
      kill -0 "$serve" 2>/dev/null && continue
      for f in due."$serve".*; do [ -f "$f" ] && continue 2; done
      exit 0
    done
  ) </dev/null >/dev/null 2>&1 &
  sweeper=$!
  # A here-document, not printf: no command line ever holds the password.
  while IFS= read -r line; do
    id=${line#* }
    valid "$id" || break
    case $line in
    "put $id")
      IFS= read -r pw || break
      # The path that sudo goes by must still lead here, and no other
      # account may be able to change it.
      if ! { ours "$d" && steady; }; then
        pw=
        echo 'quorvane-askpass moved'
        break
      fi
      rm -f "pw-$id.new"
      cat >"pw-$id.new" <<QUORVANE_PASSWORD_END || { pw=; rm -f "pw-$id.new"; continue; }
$pw
QUORVANE_PASSWORD_END
      pw=
      placed "$id"
      ;;
    "end $id") printf 'quorvane-askpass end %s %s\n' "$id" "$(ended "$id")" ;;
    *) break ;;
    esac
  done
  # The line has ended, and with it the connection's commands.
  for f in due."$$".*; do
    [ -f "$f" ] || continue
    t=${f#due.*.}
    forget "${t#*.}"
  done
  kill "$sweeper" 2>/dev/null
  ;;
1:--check) echo ok ;;
1:*)
  id=${QUORVANE_ASKPASS_ID-}
  valid "$id" || exit 1
  cd "$d" && ours . || exit 1
  # Once. sudo asks again when the answer was wrong: that is noted, and
  # nothing more is given.
  if [ -e "note-$id" ] || [ -L "note-$id" ]; then
    plain "note-$id" && IFS= read -r was <"note-$id" && [ "$was" = given ] && note "$id" again
    exit 1
  fi
  # The path that sudo went by: no other account may be able to change it.
  if ! { ours "$d" && steady; }; then
    note "$id" moved
    exit 1
  fi
  if [ "$1" != "$(id -un)" ]; then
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
  [ ! -L "pw-$id.taken" ] && cat "pw-$id.taken"
  rm -f "pw-$id.taken"
  ;;
*) exit 2 ;;
esac
