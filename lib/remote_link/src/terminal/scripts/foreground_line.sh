# The server's word on which programs hold the terminals of this
# connection's commands, as the reader asks it on a line of its own: read
# from /proc with the shell's own reads, so that an answer starts no process
# where /proc lists a process's children (ps and awk answer elsewhere).
#
# Bounds:
#   PROCESS_LIMIT  processes looked at for one answer;
#   TERMINAL_LIMIT terminals followed from a command's own, through sudo
#                  (use_pty), script and the like to the terminal each made;
#   LINE_LIMIT     lines answered, after which the line ends (the reader
#                  keeps a line for the next command only while it has
#                  sent fewer than half of them: KEPT_LINES_LIMIT).
#   DRAWN_LOOKS    looks at a program's wait for one "drawn" question.
# Beats: each "beat" line gets one word and no more. The reader paces them:
# one every 5 ms while a pager draws its next page, 400 a page at most
# (FOREGROUND_BEAT_INTERVAL and FOREGROUND_PAGE_BEATS, foreground_pager.hpp),
# so the server keeps no timer, no background job and no sleep of its own.
# A "drawn" question goes with each key to the pager: it is answered once
# the pager waits on its terminal again (it has drawn its page and waits
# for the next key), looked at again while it runs, at most DRAWN_LOOKS
# times (a few milliseconds), so that the page costs no round trip. Where
# the looks run out (a page whose input comes slowly), each beat that
# follows looks once more, and says "=drawn=" in place of "=same=" once.
#
# It relies on $PPID being the sshd process that serves the connection: the
# line is sent as "exec /bin/sh -c ..." (remote_sh_line's exec lead), so sh
# takes the login shell's place. sshd's children that hold a terminal are
# then the connection's commands on a terminal, each the leader of its
# session. Where a login shell forks instead, no terminal is found and the
# answer names nothing, which the reader takes as "cannot tell".
#
# Questions, one a line:
#   ?                      which programs hold the terminals now
#   check L1 P1 [L2 P2..]  the same, taking the last answer's chain first
#   beat L1 P1 [L2 P2..]   "=same=" while the chain stands, else "=changed=";
#                          "=drawn=" for the page a "drawn" gave up on
#   drawn L1 P1 [L2 P2..]  "=drawn=" once the chain's last program waits on
#                          its terminal, "=same=" where it has not after
#                          its looks, "=changed=" once the chain breaks
# An answer is "=foreground=", a line "CHAIN NAME" per program of a
# terminal's foreground group, then "=end=". CHAIN is pairs of ids joined by
# commas: a terminal's session leader and a program in its foreground; a
# program that made a terminal of its own (sudo) is followed by that
# terminal's pair. The first answer goes unasked, as the line starts.
PROCESS_LIMIT=500
TERMINAL_LIMIT=4
LINE_LIMIT=100000
DRAWN_LOOKS=400

exec 2>/dev/null
# sshd, through the exec lead (above).
p=$PPID
nl='
'

# The fields of /proc/$1/stat that matter, read whatever the program's name
# holds (it ends at the last ") "): f_pgrp, f_session, f_tpgid, name.
stat_of() {
  st=
  IFS= read -r st <"/proc/$1/stat"
  case $st in *") "*) ;; *) return 1 ;; esac
  # Up to the last ")": a shortest suffix, as a longest prefix (##*") ")
  # costs the shell a match per length, about 0.2 ms a line.
  head=${st%\)*}
  name=${head#*\(}
  # shellcheck disable=SC2086 # the fields are numbers and a state letter
  set -- ${st#"$head") }
  f_pgrp=$3 f_session=$4 f_tpgid=$6
  [ "$f_tpgid" -ge -1 ]
}

# busybox runs an applet under its own name where it is asked to by name
# (busybox less FILE), and as "exe" where it runs itself again for one: its
# arguments, which sh reads joined (it drops their NULs), begin with the
# applet's name.
applet_name() {
  case $name in busybox | exe) ;; *) return 0 ;; esac
  a=
  IFS= read -r a <"/proc/$1/cmdline"
  [ "$name" = busybox ] && a=${a#*busybox}
  case $a in less*) name='less' ;; more*) name='more' ;; esac
}

# The descendants of one command's session leader $1, breadth first, each
# queued as "ID/CHAIN/GROUP/UP/DEPTH": GROUP is the foreground group of the
# terminal CHAIN ends on, UP the parent's id where the parent stands in that
# foreground ("-" otherwise). A descendant that leads a session on another
# terminal, below a foreground program, starts that terminal's chain.
walk_session() {
  todo="$1/$1/$2/-/1"
  # The leader's line, read by walk just now: read once (a line costs sh
  # a read a byte, about 0.3 ms).
  known=$1
  while [ -n "$todo" ] && [ "$n" -lt "$PROCESS_LIMIT" ]; do
    # shellcheck disable=SC2086 # ids and chains hold no blanks
    set -- $todo
    item=$1
    shift
    todo=$*
    n=$((n + 1))
    d=${item%%/*} rest=${item#*/}
    chain=${rest%%/*} rest=${rest#*/}
    group=${rest%%/*} rest=${rest#*/}
    up=${rest%%/*} depth=${rest#*/}
    if [ "$d" = "$known" ]; then
      known=
    elif ! stat_of "$d"; then
      continue
    fi
    if [ "$up" != - ] && [ "$f_session" = "$d" ] && [ "$f_tpgid" -gt 0 ] && [ "$depth" -lt "$TERMINAL_LIMIT" ]; then
      chain=$chain,$up,$d group=$f_tpgid depth=$((depth + 1))
    fi
    fg=-
    if [ "$f_pgrp" = "$group" ]; then
      applet_name "$d"
      out=$out$chain,$d\ $name$nl
      fg=$d
      note_waiting "$d"
    fi
    for k in /proc/"$d"/task/*/children; do
      kids=
      read -r kids <"$k"
      for c in $kids; do todo="$todo $c/$chain/$group/$fg/$depth"; done
    done
  done
}

# Every command's terminal: false where /proc lists no children.
walk() {
  out='' n=0 found=''
  for k in /proc/"$p"/task/*/children; do
    [ -r "$k" ] || return 1
    kids=
    read -r kids <"$k"
    for s in $kids; do
      # This line itself holds no terminal.
      [ "$s" = "$$" ] && continue
      if ! stat_of "$s" || [ "$f_tpgid" -le 0 ]; then continue; fi
      found=1
      walk_session "$s" "$f_tpgid"
    done
  done
  [ -n "$found" ]
}

# The chain given ($@: pairs) still stands: each leader's terminal has the
# pair's program in its foreground. The program's own line tells both: it
# is of the leader's session, whose terminal it has, and that terminal's
# foreground is its group. One line a pair: sh reads a line a byte at a
# time, and a page waits on the pager's (about 0.5 ms a line).
holds() {
  chain=
  [ $# -ge 2 ] || return 1
  while [ $# -ge 2 ]; do
    stat_of "$2" && [ "$f_session" = "$1" ] && [ "$f_pgrp" = "$f_tpgid" ] && [ "$f_tpgid" -gt 0 ] || return 1
    chain=$chain${chain:+,}$1,$2
    last_id=$2
    shift 2
  done
  applet_name "$last_id"
  out=$chain\ $name$nl
}

# Whether program $1 waits in a read of its terminal, as the kernel names
# the wait: "wait_woken" ("n_tty_read" on older kernels); another name for
# a pipe or a poll, "0" while it runs. got: the bytes it has read, from its
# io file, taken between two looks at its wait, so that a read that returns
# after the first look is not counted with a wait seen before it. Its io
# file, as its wait, is its owner's to read (not another user's, as behind
# sudo): its environ file is asked about first.
waits() {
  wait_of "$1" || return 1
  read_of "$1"
  wait_of "$1"
}

wait_of() {
  w=''
  IFS= read -r w <"/proc/$1/wchan"
  case $w in wait_woken | n_tty_read) ;; *) return 1 ;; esac
}

# The bytes read and not the times run: a pager at its prompt runs without a
# key when its input pipe wakes its poll, or a signal its wait, and waits
# again; only its key, read, moves this count. Empty where the kernel keeps
# no such count.
read_of() {
  got=''
  read -r _ got <"/proc/$1/io"
}

# Programs seen waiting on their terminals at a prompt, before its key, each
# as " ID:GOT": one that has read since and waits again has drawn its next
# page (one that waits alone may not yet have read its key).
waiting=
note_waiting() {
  if [ -r "/proc/$1/environ" ] && waits "$1" && [ -n "$got" ]; then waiting="$waiting $1:$got"; fi
}

# The word on the chain given ($@: pairs) once its last program has drawn
# its page and waits on its terminal again: looked at again while it runs
# (a look is a short read), at most DRAWN_LOOKS times. A pager asleep on a
# pipe (waiting for its input, mid page) has not drawn its page. Where its
# wait is not shown, or the looks run out, a beat's word.
drawn() {
  for last; do :; done
  base=
  page_of=
  case "$waiting " in *" $last:"*)
    base=${waiting#*" $last:"}
    base=${base%% *}
    ;;
  esac
  waiting=
  # Not seen before its key: counted from now, which may be after its key
  # (then the looks run out).
  if [ -z "$base" ]; then
    read_of "$last"
    base=$got
  fi
  if ! holds "$@"; then
    echo '=changed='
    return
  fi
  [ -r "/proc/$last/environ" ] || base=
  looks=0
  got=$base
  while [ -n "$base" ] && [ "$looks" -lt "$DRAWN_LOOKS" ]; do
    # Once it has read since its prompt (its key), a wait on its terminal
    # is a later one: a look at the wait alone then (a read of its terminal
    # waits in the terminal's foreground only).
    [ "$got" = "$base" ] && read_of "$last"
    if [ "$got" != "$base" ] && wait_of "$last"; then
      echo '=drawn='
      # Its count while it waits, the base of its next page, taken after
      # the word: its next key comes after it. A count that took in that
      # key already only costs the next page its quick word.
      read_of "$last"
      waiting=" $last:$got"
      return
    fi
    looks=$((looks + 1))
  done
  # The looks ran out: the beats look on.
  [ -z "$base" ] || page_of=$last page_base=$base
  beat "$@"
}

# The pager of the page a "drawn" gave up on, and its count before its key.
page_of=
page_base=

beat() {
  if ! holds "$@"; then
    page_of=
    echo '=changed='
    return
  fi
  # One look, as drawn's: the count first, then the wait, so that the
  # wait seen is not one from before the read counted.
  if [ -n "$page_of" ] && [ "$page_of" = "$last_id" ]; then
    read_of "$page_of"
    if [ "$got" != "$page_base" ] && wait_of "$page_of"; then
      page_of=
      echo '=drawn='
      read_of "$last_id"
      waiting=" $last_id:$got"
      return
    fi
  fi
  echo '=same='
}

# Where /proc lists no children: ps, a process each (a command's own
# terminal only).
by_ps() {
  ps -A -o pid= -o ppid= -o pgid= -o tpgid= -o comm= | awk -v p="$p" '
    { n++; id[n] = $1; g[n] = $3; c = $5; for (i = 6; i <= NF; i++) c = c " " $i; name[n] = c
      if ($2 == p && $4 > 0) { fg[$4] = $1; t++ } }
    END { if (!n || !t) exit; print "=foreground="; for (i = 1; i <= n; i++) if (g[i] in fg) print fg[g[i]] "," id[i] " " name[i] }'
  echo '=end='
}

answer() {
  waiting=
  page_of=
  if [ "$1" = check ] && shift && holds "$@"; then
    for last; do :; done
    note_waiting "$last"
  elif ! walk; then
    by_ps
    return
  fi
  # One write: every piece would be a packet of its own.
  printf '=foreground=\n%s=end=\n' "$out"
}

answer
lines=0
while [ "$lines" -lt "$LINE_LIMIT" ] && IFS= read -r q; do
  lines=$((lines + 1))
  set -f
  # shellcheck disable=SC2086 # a question is words of ours
  set -- $q
  set +f
  if [ "$1" = beat ]; then
    shift
    beat "$@"
  elif [ "$1" = drawn ]; then
    shift
    drawn "$@"
  else
    answer "$@"
  fi
done
