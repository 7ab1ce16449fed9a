#!/usr/bin/env bash
# Records the program outputs the screen mirror's differential test replays: each NAME.COLSxROWS.out holds what
# the program wrote to a pseudo-terminal of that size, recorded with `script`. Keys reach the programs through
# script's standard input, with pauses so that each program has drawn before the next key.
set -euo pipefail
cd "$(dirname "$0")"
export TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8

# record NAME COLS ROWS KEYS-COMMAND PROGRAM...
record() {
  local name=$1 cols=$2 rows=$3 keys=$4
  shift 4
  local log
  log=$(mktemp)
  eval "$keys" | script -q -e --log-out "$log" -c "stty cols $cols rows $rows; $*" >/dev/null || true
  # Without script's own first line and its closing line.
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d[d.index(b"\n") + 1:d.rfind(b"\nScript done")])' \
    "$log" "$name.${cols}x${rows}.out"
  rm -f "$log"
}
pause() { sleep "${1:-0.6}"; }

record ls-color 80 24 "pause 0.3" "ls --color=always -l /dev | head -40"
record grep-color 80 24 "pause 0.3" "grep --color=always -n -i 'the program' /usr/share/common-licenses/GPL-3 | head -30"
record top 80 24 "pause 3" "top -d 0.3 -n 3"
record less 80 24 "pause; printf ' '; pause; printf '/warranty\r'; pause; printf 'q'" "less /usr/share/common-licenses/GPL-3"
record vim 60 20 "pause 1; printf 'ihello world\033'; pause; printf 'yy3p'; pause; printf ':q!\r'" "vim -u NONE -N -i NONE -c 'syntax on' /usr/share/common-licenses/GPL-3"
record git-log-graph 80 24 "pause 0.3" "git -C ../../.. --no-pager log --graph --oneline --decorate --color=always -25"
record bash-readline 60 12 "pause; printf 'echo one two three'; pause 0.3; printf '\001\013'; pause 0.3; printf 'echo first\033b\033dlast \002\002x'; pause 0.3; printf '\r'; pause 0.3; printf 'exit\r'" "bash --norc --noprofile -i"
record curses 60 20 "pause 1.5" "python3 curses_demo.py"
