#!/usr/bin/env bash
# Ctrl-C for rungen.exe under Wine, sent from the host: Wine hands a SIGINT
# sent to the process that runs a Windows program to that program as a
# CTRL_C_EVENT, which a test inside Windows cannot make without a console.
# Each case brings rungen.exe to a state, interrupts it, and checks the
# status it ends with (that of a program Ctrl-C ended, 0xC000013A, whose low
# byte Linux sees) and the files it leaves, byte for byte.
#
#   wine_interrupt_test.sh RUNGEN_EXE WINE...   (WINEPREFIX as for the suite)
#
# WINE... is the command that runs a Windows program, as CTest runs the
# suite's, and may be more than one word.
set -uo pipefail
. "$(dirname "$0")/wine_host.sh"
kCtrlCExit=$((0xC000013A & 0xFF))
trap 'exec 3>&- 2>/dev/null; rm -rf "$root"' EXIT

# A bound of time only ends a hang: a busy machine may be slow at anything.
hang=120
poll() {  # CONDITION...: true once it holds, false if it has not in $hang s
  local until=$((SECONDS + hang))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.01
  done
}
exists_empty() { [ -f "$1" ] && [ ! -s "$1" ]; }
larger_than() { [ -f "$1" ] && [ "$(stat -c %s "$1")" -gt "$2" ]; }
# Over an old file its size tells nothing, so count what was written.
written_more_than() { [ "$(awk '/^wchar:/ { print $2 }' "/proc/$1/io" 2>/dev/null || echo 0)" -gt "$2" ]; }

# start INPUT: starts rungen.exe in the work folder, fed INPUT through a FIFO
# that stays open, so that it waits for more.
start() {
  mkfifo "$root/in"
  (cd "$work" && exec "${wine[@]}" "$exe" <"$root/in" >"$root/out" 2>"$root/err") &
  pid=$!
  exec 3>"$root/in"
  printf '%b' "$1" >&3
}

# Whether the started run has ended: gone, or not yet waited for.
ended() {
  local state
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d ' ' -f 1)
  [ -z "$state" ] || [ "$state" = Z ]
}

# interrupt [OR_DONE]: SIGINT to it, then its status and what it printed;
# with OR_DONE, a run that ended first with status 0 passes too. One that
# has not ended when the poll gives up never will, and is killed.
interrupt() {
  kill -INT "$pid" 2>/dev/null
  settle "$@"
}

# settle [OR_DONE]: the end of an interrupted run, as interrupt checks it.
settle() {
  poll ended || { fail "it had not ended $hang s after the signal"; kill -KILL "$pid"; }
  wait "$pid"
  local status=$?
  exec 3>&-
  rm -f "$root/in"
  if [ "${1:-}" = or_done ] && [ "$status" = 0 ]; then
    :
  elif [ "$status" != "$kCtrlCExit" ]; then
    fail "ended with status $status, not $kCtrlCExit"
  fi
  [ -s "$root/out" ] && fail "it wrote to the standard output it was given"
  [ -s "$root/err" ] && fail "it printed: $(cat "$root/err")"
  return 0
}

two_mib=$((2 << 20))
# A case long enough to be still going when the test acts, as long as the
# disk leaves room for, up to 1 GiB.
room=$(($(df -Pk "$root" | awk 'NR == 2 { print $4 }') * 1024 / 4))
long=$((room < (1 << 30) ? room : (1 << 30)))

new_case "awaiting a length in a fresh folder"
start '2 3\n'
poll exists_empty "$work/.2.in" || fail "test 2's input file never waited empty"
interrupt
expect_test 1 3
expect_absent 2

new_case "awaiting a length over an earlier run's test: both of its files go"
plant_test 1 7
plant_test 2 9
plant_test 3 4
start '3 5\n'
poll exists_empty "$work/.2.in" || fail "test 2's input file never waited empty"
interrupt
expect_test 1 5
expect_absent 2
expect_test 3 4

new_case "killed, as nothing can catch, while awaiting a length over an earlier run"
plant_test 1 7
plant_test 2 9
plant_test 3 4
start '3 5\n'
poll exists_empty "$work/.2.in" || fail "test 2's input file never waited empty"
kill -KILL "$pid"
wait "$pid"
exec 3>&-
rm -f "$root/in"
expect_test 1 5
# Nothing undoes it, so the earlier answer was emptied before its input was.
exists_empty "$work/.2.out" || fail ".2.out is not the emptied answer of an unfinished test"
expect_test 3 4

new_case "in the middle of a long case"
start "1 $long\n"
poll larger_than "$work/.1.in" "$two_mib" || fail "the case never grew"
interrupt
expect_absent 1

new_case "in a rerun over a longer old file"
truncate -s 6G "$work/.1.in"
start "1 $long\n"
poll written_more_than "$pid" "$two_mib" || fail "the case was never written"
interrupt
expect_absent 1

# Ctrl-C while a write waits for its reader: the case, endless, goes to a
# FIFO that the test stops reading once 4 MiB are through, so that the main
# thread holds the step lock in a write that cannot end. Wine starts a
# thread for the handler, which comes to wait for the lock asleep on a futex,
# as Wine's critical sections wait; only then does the test read on. The run
# must end with the write under way, not take the lock again for the next:
# what the test reads after the handler waits is the rest of that write, at
# most the MiB that rungen writes at a time, and what the pipe held.
new_case "while a write waits for its reader"
mkfifo "$work/.1.in"
# Held open for writing too, so that reads wait for rungen rather than end.
exec 5<>"$work/.1.in" 4<"$work/.1.in"
start '1 9223372036854775807\n'
read_first=$(timeout "$hang" head -c $((4 << 20)) <&4 | wc -c)
[ "$read_first" = $((4 << 20)) ] || fail "only $read_first bytes came"
threads_before=" $(ls "/proc/$pid/task" | tr '\n' ' ') "
handler_waits() {
  local t
  for t in $(ls "/proc/$pid/task" 2>/dev/null); do
    case $threads_before in *" $t "*) continue ;; esac
    case $(cat "/proc/$pid/task/$t/wchan" 2>/dev/null) in *futex*) return 0 ;; esac
  done
  return 1
}
waits_or_ended() { ended || handler_waits; }
kill -INT "$pid"
poll waits_or_ended || fail "no thread came to wait for the step lock"
exec 5>&-
limit=$((2 << 20))
read_after=$(timeout "$hang" head -c $((8 << 20)) <&4 | wc -c)
exec 4<&-
if [ "$read_after" -gt "$limit" ]; then
  fail "$read_after bytes came once the handler waited, not at most $limit"
  ended || kill -KILL "$pid"
fi
settle
[ -p "$work/.1.in" ] || fail ".1.in is no longer the FIFO"
[ -e "$work/.1.out" ] && fail ".1.out was made"

# Ctrl-C at random moments of reruns of a few hundred tests, empty to
# megabytes long, each over the last: the tests are this run's up to some
# test, then at most one absent, then the earlier run's.
tests=200
random_lengths() {
  local k
  for k in $(seq "$tests"); do
    local kind=$((RANDOM % 100))
    if [ "$kind" -lt 90 ]; then
      echo $((RANDOM % 200))
    elif [ "$kind" -lt 99 ]; then
      echo $((RANDOM * 3 % 100000))
    else
      echo $(((1 << 20) + RANDOM * 96))
    fi
  done
}
same_test() {  # DIR_A DIR_B K: test K is the same in both, or absent in both
  local name
  for name in ".$3.in" ".$3.out"; do
    if [ -e "$1/$name" ] || [ -e "$2/$name" ]; then
      cmp -s "$1/$name" "$2/$name" || return 1
    fi
  done
}
new_case "Ctrl-C at random moments of reruns"
seed=${RUNGEN_SEED:-$RANDOM}
RANDOM=$seed
echo "random seed $seed (RUNGEN_SEED)"
want=$root/want
earlier=$root/earlier
# Each run is given its count, and once it waits for the first length, the
# lengths: so the moment falls in the making of the tests, not in Wine's start.
start_tests() {
  start "$tests\n"
  poll exists_empty "$work/.1.in" || fail "test 1's input file never waited empty"
  began=$(date +%s%N)
  tr '\n' ' ' <"$root/lengths" >&3
}
random_lengths >"$root/lengths"
start_tests
exec 3>&-
wait "$pid" || fail "the first run failed"
rm -f "$root/in"
run_ms=$((($(date +%s%N) - began) / 1000000))
stopped=0
for round in $(seq 8); do
  rm -rf "$earlier" "$want"
  cp -a "$work" "$earlier"
  mkdir "$want"
  random_lengths >"$root/lengths"
  k=0
  while read -r n; do
    k=$((k + 1))
    case_in "$k" "$n" >"$want/.$k.in"
    case_out "$k" "$n" >"$want/.$k.out"
  done <"$root/lengths"
  start_tests
  sleep "$(awk -v ms=$((RANDOM % (run_ms + 1))) 'BEGIN { print ms / 1000 }')"
  [ -d "/proc/$pid" ] && stopped=$((stopped + 1))
  interrupt or_done
  k=1
  while [ "$k" -le "$tests" ] && same_test "$work" "$want" "$k"; do k=$((k + 1)); done
  if [ "$k" -le "$tests" ] && [ ! -e "$work/.$k.in" ] && [ ! -e "$work/.$k.out" ]; then
    k=$((k + 1))
  fi
  while [ "$k" -le "$tests" ] && same_test "$work" "$earlier" "$k"; do k=$((k + 1)); done
  [ "$k" -gt "$tests" ] || fail "round $round (seed $seed): test $k is neither this run's, absent, nor the earlier run's"
done
echo "Ctrl-C came before the end in $stopped of 8 reruns"

# Killed, as nothing can catch, at random moments of reruns of the same
# lengths, whose earlier answers stay as they are: every test is whole, but
# at most one incomplete, its answer empty or none.
new_case "killed at random moments of reruns of the same lengths"
random_lengths >"$root/lengths"
start_tests
exec 3>&-
wait "$pid" || fail "the first run failed"
rm -f "$root/in"
rm -rf "$want"
cp -a "$work" "$want"
incomplete() { [ ! -s "$work/.$1.out" ]; }
killed=0
for round in $(seq 8); do
  start_tests
  sleep "$(awk -v ms=$((RANDOM % (run_ms + 1))) 'BEGIN { print ms / 1000 }')"
  [ -d "/proc/$pid" ] && killed=$((killed + 1))
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  exec 3>&-
  rm -f "$root/in"
  left_incomplete=0
  for k in $(seq "$tests"); do
    same_test "$work" "$want" "$k" && continue
    incomplete "$k" && [ "$left_incomplete" = 0 ] && left_incomplete=1 && continue
    fail "round $round (seed $seed): test $k is neither whole nor the one incomplete"
  done
  # The next round starts over whole tests.
  rm -rf "$work"
  cp -a "$want" "$work"
done
echo "killed before the end in $killed of 8 reruns"

report "Ctrl-C under Wine"
