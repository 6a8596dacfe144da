#!/bin/sh
# tools/install-deps with stand-ins for cmake, dpkg and apt-get first on
# PATH: it must stop with status 1, naming the CMake it needs, where the
# cmake that the README's commands would use is older than the presets need,
# and go on where it is new enough, asking apt-get for nothing that dpkg
# says is there.
#
#   install_deps_test.sh INSTALL_DEPS
set -u
install_deps=$1
stubs=$(mktemp -d "${TMPDIR:-/tmp}/rungen-install-deps.XXXXXX")
trap 'rm -rf "$stubs"' EXIT
failures=0

printf '#!/bin/sh\nexit 0\n' >"$stubs/dpkg"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/asked"\nexit 1\n' "$stubs" >"$stubs/apt-get"
chmod +x "$stubs/dpkg" "$stubs/apt-get"

for row in "3.18.4:1" "3.22.1:1" "3.24.3:1" "3.25.0:0" "3.25.1:0" "3.31.6:0" "4.0.2:0"; do
  version=${row%%:*}
  expected=${row#*:}
  printf '#!/bin/sh\necho "cmake version %s"\necho\necho "CMake suite maintained and supported by Kitware (kitware.com/cmake)."\n' \
    "$version" >"$stubs/cmake"
  chmod +x "$stubs/cmake"
  rm -f "$stubs/asked"
  err=$(PATH="$stubs:$PATH" sh "$install_deps" test 2>&1 >/dev/null)
  status=$?
  if [ "$status" != "$expected" ]; then
    echo "FAIL: CMake $version: status $status, not $expected: $err" >&2
    failures=$((failures + 1))
  fi
  if [ "$expected" = 1 ] && ! echo "$err" | grep 'CMake 3.25 or later is needed' >/dev/null; then
    echo "FAIL: CMake $version: the version needed is not named: $err" >&2
    failures=$((failures + 1))
  fi
  if [ -e "$stubs/asked" ]; then
    echo "FAIL: CMake $version: apt-get was asked: $(cat "$stubs/asked")" >&2
    failures=$((failures + 1))
  fi
done

[ "$failures" = 0 ] || exit 1
echo "install-deps and the CMake floor: all versions as expected"
