#!/usr/bin/env bash
# Kills that nothing can catch, at a chosen call of rungen.exe under Wine: a
# library preloaded into the process that runs it (see make_kill_shim) kills
# it just before its first write to test 1's input file. By then an earlier
# answer that is to be emptied must be empty already: only where it is
# already this test's answer, the new input is as long as the earlier one and
# goes out in one write of at most 4 KiB, and its length was there to be read
# when the test began, may it stay, since only then does a kill leave it
# beside an input that is its own whatever became of the write.
#
#   wine_kill_test.sh RUNGEN_EXE WINE...   (WINEPREFIX as for the suite)
#
# It ends with status 77, saying why, where the library cannot be built or
# does not reach the writes of the Wine here.
set -uo pipefail
. "$(dirname "$0")/wine_host.sh"
kSkip=77

# kill_if KILLED: sets the caller's `killer` to the words that start Wine
# with the library that kills rungen.exe at its first write to .1.in, where
# KILLED is set, and to none otherwise.
kill_if() {
  killer=()
  if [ -n "${1:-}" ]; then
    killer=(env LD_PRELOAD="$root/kill_shim.so" RUNGEN_KILL_MARK="$root/killed"
      RUNGEN_KILL_WRITE_TO="$(cd "$work" && pwd -P)/.1.in")
  fi
}

run_exe() {  # INPUT [KILLED]: rungen.exe in the work folder, on INPUT
  local killer
  kill_if "${2:-}"
  rm -f "$root/killed"
  # Its own shell's word on the kill goes nowhere. The input comes through
  # a pipe, or where $from_file is set, from a file.
  if [ -n "${from_file:-}" ]; then
    printf '%b' "$1" >"$root/input"
    (cd "$work" && "${killer[@]}" "${wine[@]}" "$exe" <"$root/input" >"$root/out" 2>"$root/err") 2>/dev/null
  else
    (cd "$work" && printf '%b' "$1" | "${killer[@]}" "${wine[@]}" "$exe" >"$root/out" 2>"$root/err") 2>/dev/null
  fi
  status=$?
}

# typed FIRST REST [KILLED]: the same, given FIRST at once and REST only once
# the run has emptied the earlier answer, as a length typed after the test
# began comes.
typed() {
  local killer until=$((SECONDS + 120))
  kill_if "${3:-}"
  rm -f "$root/killed" "$root/in"
  mkfifo "$root/in"
  (cd "$work" && exec "${killer[@]}" "${wine[@]}" "$exe" <"$root/in" >"$root/out" 2>"$root/err") 2>/dev/null &
  local pid=$!
  exec 4>"$root/in"
  printf '%b' "$1" >&4
  until [ -f "$work/.1.out" ] && [ ! -s "$work/.1.out" ]; do
    [ "$SECONDS" -lt "$until" ] || { fail "the earlier answer was never emptied"; break; }
    sleep 0.01
  done
  printf '%b' "$2" >&4
  exec 4>&-
  wait "$pid"
  status=$?
  rm -f "$root/in"
}

killed_there() { [ "$status" = $((128 + 9)) ] && [ -e "$root/killed" ]; }

if ! why=$(make_kill_shim 2>&1); then
  echo "skipped: $why"
  exit "$kSkip"
fi
new_case "a fresh run killed at its first write"
run_exe '1 5\n' killed
if ! killed_there; then
  if [ "$status" = 0 ] && [ ! -e "$root/killed" ]; then
    echo "skipped: a library preloaded into Wine does not see its writes here"
    exit "$kSkip"
  fi
  fail "ended with status $status: $(cat "$root/err")"
fi
[ -s "$work/.1.in" ] && fail ".1.in was written"
[ -e "$work/.1.out" ] && fail ".1.out was made"

# kill_row INPUT N LEFT: over the files the case planted, a run on INPUT
# makes test 1 of length N; killed just before its first write to .1.in,
# it leaves .1.out holding LEFT.
kill_row() {
  rm -rf "$root/planted"
  cp -a "$work" "$root/planted"
  run_exe "$1"
  [ "$status" = 0 ] || fail "the run ended with status $status: $(cat "$root/err")"
  expect_test 1 "$2"
  rm -rf "$work"
  cp -a "$root/planted" "$work"
  run_exe "$1" killed
  killed_there || fail "not killed at .1.in's first write: status $status, $(cat "$root/err")"
  cmp -s "$work/.1.out" <(printf '%b' "$3") ||
    fail ".1.out held \"$(od -An -c "$work/.1.out" | tr -s ' ')\" at the kill, not \"$3\""
}

new_case "the same length, there to be read: the answer stays"
plant_test 1 5
kill_row '1 5\n' 5 '5\r\n'

# A file that ends right after the length: its end is there to be read
# when the test begins, so the length is known whole.
new_case "the same length at the very end of a file: the answer stays"
plant_test 1 5
from_file=1 kill_row '1 5' 5 '5\r\n'

new_case "a length that changes"
plant_test 1 5
kill_row '1 6\n' 6 ''

new_case "lengths whose answers agree, the inputs of other sizes"
printf -- '-123\r\n' >"$work/.1.in"
printf '0\r\n' >"$work/.1.out"
kill_row '1 -5\n' -5 ''

# A length of 0 or less taken for one digit would make this input as long
# as the earlier one, and its answer 1.
new_case "a length of 0 over an input of one digit"
printf '1\r\n1' >"$work/.1.in"
printf '1\r\n' >"$work/.1.out"
kill_row '1 0\n' 0 ''

# "4090\r\n" and its digits: 4096 bytes, one page.
new_case "an input of one page: the answer stays"
plant_test 1 4090
kill_row '1 4090\n' 4090 '4090\r\n'

new_case "an input of one byte more"
plant_test 1 4091
kill_row '1 4091\n' 4091 ''

new_case "an answer edited by hand, of the same size"
case_in 1 5 >"$work/.1.in"
printf '7\r\n' >"$work/.1.out"
kill_row '1 5\n' 5 ''

# Where the input is missing, the answer an earlier run left is found
# first, and emptied before the input is made.
new_case "an earlier answer with no input beside it"
case_out 1 5 >"$work/.1.out"
kill_row '1 5\n' 5 ''

new_case "an answer that is the test's own with more after it"
case_in 1 5 >"$work/.1.in"
printf '5\r\n5\r\n' >"$work/.1.out"
kill_row '1 5\n' 5 ''

# A length cut by the end of the first 64 KiB read is there to be read
# where the part before that end is moved to make room: 64 bytes at most.
# padded ZEROS: "1 5" with its length padded by ZEROS zeros that end it.
padded() {
  printf '1%*s%s5\\n' $((65535 - $1)) '' "$(head -c "$1" /dev/zero | tr '\0' 0)"
}
new_case "a padded length cut by the first read, 64 of its bytes before"
plant_test 1 5
from_file=1 kill_row "$(padded 64)" 5 '5\r\n'

new_case "the same, 65 of its bytes before"
plant_test 1 5
from_file=1 kill_row "$(padded 65)" 5 ''

# A length that comes only after its test began: the earlier answer was
# emptied while it was awaited.
new_case "a length not there yet"
plant_test 1 5
rm -rf "$root/planted"
cp -a "$work" "$root/planted"
typed '1 ' '5\n'
[ "$status" = 0 ] || fail "the run ended with status $status: $(cat "$root/err")"
expect_test 1 5
rm -rf "$work"
cp -a "$root/planted" "$work"
typed '1 ' '5\n' killed
killed_there || fail "not killed at .1.in's first write: status $status, $(cat "$root/err")"
[ -f "$work/.1.out" ] && [ ! -s "$work/.1.out" ] || fail ".1.out was not empty at the kill"

report "Kills at a chosen write under Wine"
