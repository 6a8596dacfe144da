# What the tests of rungen.exe that act from Wine's host share: sourced by
# each, with the arguments it was given:
#
#   SCRIPT RUNGEN_EXE WINE...   (WINEPREFIX as for the suite)
#
# WINE... is the command that runs a Windows program, as CTest runs the
# suite's, and may be more than one word. Each case works in a fresh folder
# of its own, $work, made by new_case.
exe=$1
shift
wine=("$@")

root=$(mktemp -d "${TMPDIR:-/tmp}/rungen-wine.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
cases=0

fail() {
  echo "FAIL: $case_name: $*" >&2
  failures=$((failures + 1))
}

new_case() {
  case_name=$1
  cases=$((cases + 1))
  work=$root/work
  rm -rf "$work"
  mkdir "$work"
}

# The files rungen.exe makes for test K of length N, with Windows line ends.
case_in() { printf '%s\r\n' "$2"; [ "$2" -gt 0 ] && head -c "$2" /dev/zero | tr '\0' "$(($1 % 2))"; }
case_out() { printf '%s\r\n' "$2"; }

plant_test() {  # K N: the files of an earlier run's test K of length N
  case_in "$1" "$2" >"$work/.$1.in"
  case_out "$1" "$2" >"$work/.$1.out"
}

expect_test() {  # K N: test K is whole, of length N
  cmp -s "$work/.$1.in" <(case_in "$1" "$2") || fail ".$1.in is not the case of length $2"
  cmp -s "$work/.$1.out" <(case_out "$1" "$2") || fail ".$1.out is not the answer $2"
}

expect_absent() {  # K: neither file of test K is there
  for name in ".$1.in" ".$1.out"; do
    [ -e "$work/$name" ] && fail "$name was left"
  done
  return 0
}

report() {  # WHAT: the end of the script, with its status
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$1: $cases cases passed"
}
