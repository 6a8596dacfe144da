#!/usr/bin/env bash
# Links that the host makes, which Wine shows to rungen.exe as plain files of
# their targets' identity rather than as links: two test names of one file
# must still be refused, by that identity. Each case plants the names, runs
# rungen.exe on its input, and checks the status, the message and the files.
#
#   wine_links_test.sh RUNGEN_EXE WINE...   (WINEPREFIX as for the suite)
set -uo pipefail
. "$(dirname "$0")/wine_host.sh"

run_exe() {  # INPUT: rungen.exe in the work folder, on INPUT
  (cd "$work" && printf '%b' "$1" | "${wine[@]}" "$exe" >"$root/out" 2>"$root/err")
  status=$?
}

expect_refused() {  # MESSAGE: it ended with status 1, having printed MESSAGE
  [ "$status" = 1 ] || fail "ended with status $status, not 1"
  cmp -s "$root/err" <(printf '%s\r\n' "$1") || fail "printed: $(cat "$root/err")"
  [ -s "$root/out" ] && fail "it wrote to the standard output it was given"
  return 0
}

expect_link() {  # NAME TARGET
  [ "$(readlink "$work/$1")" = "$2" ] || fail "$1 is no longer a link to $2"
}

new_case "an answer a link to its own input, in a fresh folder"
ln -s .1.in "$work/.1.out"
run_exe '1 3'
expect_refused "rungen: .1.out: is the same file as .1.in"
expect_link .1.out .1.in
[ -e "$work/.1.in" ] && fail ".1.in was left"

new_case "an answer a link to its own input, over an earlier run"
plant_test 1 5
ln -sf .1.in "$work/.1.out"
run_exe '1 3'
expect_refused "rungen: .1.out: is the same file as .1.in"
expect_link .1.out .1.in
cmp -s "$work/.1.in" <(case_in 1 5) || fail ".1.in was touched"

new_case "a later input a link to an earlier input, over an earlier run"
plant_test 1 4
plant_test 2 5
plant_test 3 4
ln -sf .1.in "$work/.3.in"
run_exe '2 7 8'
expect_refused "rungen: .1.in: is the same file as .3.in"
expect_test 1 4
expect_test 2 5
expect_link .3.in .1.in

report "Links made on Wine's host"
