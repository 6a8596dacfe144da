#!/bin/sh
# tools/install-deps with stand-ins first on PATH for cmake and for each
# package manager it knows, which record what they are asked. With a cmake
# older than the presets need, it must stop with status 1, naming the
# version needed, before asking anything; with one new enough, it must ask
# each package manager for what it calls the test suite's packages, and say
# what that system lacks; and npm for Zig from its lock file, once a lock
# file, where npm's Zig runs.
#
#   install_deps_test.sh INSTALL_DEPS
set -u
install_deps=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/rungen-install-deps.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Only what the script itself uses, so that no real package manager is seen.
bin=$root/bin
mkdir "$bin"
for tool in sh sed sort cut tr id head grep cat env dirname cmp cp mkdir rm; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
stub() {  # NAME STATUS: records its arguments, then exits with STATUS
  printf '#!/bin/sh\necho "%s $*" >>"%s/asked"\nexit %s\n' "$1" "$root" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
with_cmake() {
  printf '#!/bin/sh\necho "cmake version %s"\necho\necho "CMake suite maintained and supported by Kitware (kitware.com/cmake)."\n' \
    "$1" >"$bin/cmake"
  chmod +x "$bin/cmake"
}
stub sudo 0
printf '#!/bin/sh\necho "sudo $*" >>"%s/asked"\nexec "$@"\n' "$root" >"$bin/sudo"
chmod +x "$bin/sudo"
run() {  # PART...: install-deps with only the stand-ins, its status in $status
  rm -f "$root/asked"
  err=$(PATH="$bin" "$bin/sh" "${script:-$install_deps}" "$@" 2>&1 >/dev/null)
  status=$?
  asked=$(grep -v '^sudo ' "$root/asked" 2>/dev/null)
}

# The floor, with apt: too old stops first; new enough asks for nothing that
# dpkg says is there.
stub dpkg 0
stub apt-get 1
for row in 3.18.4:1 3.22.1:1 3.24.3:1 3.25.0:0 3.25.1:0 3.31.6:0 4.0.2:0; do
  version=${row%%:*}
  with_cmake "$version"
  run test
  [ "$status" = "${row#*:}" ] || fail "CMake $version: status $status, not ${row#*:}: $err"
  if [ "${row#*:}" = 1 ] && ! echo "$err" | grep 'CMake 3.25 or later is needed' >/dev/null; then
    fail "CMake $version: the version needed is not named: $err"
  fi
  echo "$asked" | grep '^apt-get' >/dev/null && fail "CMake $version: apt-get was asked: $asked"
done
rm "$bin/dpkg" "$bin/apt-get"

# Each package manager, with nothing installed: what it is asked to install
# for the tests, and what it says it lacks. The filesystems' tools, as the
# other systems name them, in the order of Debian's names (fusefat only
# Debian has).
with_cmake 3.28.3
fs_there="bindfs btrfs-progs dosfstools fuse-exfat exfatprogs fuse-overlayfs"
fs_debian="bindfs btrfs-progs dosfstools exfat-fuse exfatprogs fuse-overlayfs fusefat"
for row in \
  "dnf:rpm:dnf install -y $fs_there gtest-devel openssh-server squashfs-tools fuse-sshfs xfsprogs:fusefat" \
  "pacman:pacman:pacman -S --needed --noconfirm $fs_there gtest openssh squashfs-tools sshfs xfsprogs:fusefat" \
  "apk:apk:apk add $fs_there gtest-dev openssh-server squashfs-tools sshfs xfsprogs:fusefat" \
  "zypper:rpm:zypper --non-interactive install $fs_there gtest openssh-server squashfs sshfs xfsprogs:fusefat" \
  "brew:brew:brew install googletest:$fs_debian openssh-server squashfs-tools sshfs xfsprogs"; do
  manager=${row%%:*}
  rest=${row#*:}
  query=${rest%%:*}
  rest=${rest#*:}
  expected=${rest%%:*}
  lacks=${rest#*:}
  stub "$manager" 0
  [ "$query" = "$manager" ] || stub "$query" 1
  # A query of what is installed says nothing is; installing succeeds.
  printf '#!/bin/sh\necho "%s $*" >>"%s/asked"\ncase "$1" in -Q|info|list) exit 1 ;; esac\nexit 0\n' \
    "$manager" "$root" >"$bin/$manager"
  chmod +x "$bin/$manager"
  run test
  [ "$status" = 0 ] || fail "$manager: status $status: $err"
  echo "$asked" | grep -x "$expected" >/dev/null || fail "$manager: asked $asked, not $expected"
  for package in $lacks; do
    echo "$err" | grep "^  $package " >/dev/null || fail "$manager: does not say it lacks $package: $err"
  done
  rm -f "$bin/$manager" "$bin/rpm"
done

# apt beside a node that came from elsewhere, holding npm as NodeSource's
# does: the commands are there, so neither Debian package is asked for.
printf '#!/bin/sh\n[ "$2" = nodejs ]\n' >"$bin/dpkg"
chmod +x "$bin/dpkg"
stub apt-get 0
stub node 0
stub npm 0
run workflow
[ "$status" = 0 ] || fail "node from elsewhere: status $status: $err"
echo "$asked" | grep 'install' >/dev/null && fail "node from elsewhere: apt-get was asked: $asked"

# A package apt cannot have (here npm, which conflicts with that node once
# the command is gone) keeps none of the others out: each is asked for
# alone, and the one refused is named.
rm "$bin/npm"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/asked"\ncase " $* " in *" npm "*) exit 100 ;; esac\nexit 0\n' \
  "$root" >"$bin/apt-get"
run workflow format
[ "$status" = 0 ] || fail "a package refused: status $status: $err"
echo "$asked" | grep -x 'apt-get install -y -qq clang-format' >/dev/null ||
  fail "a package refused: the others were not asked for alone: $asked"
echo "$err" | grep 'could not install: npm' >/dev/null ||
  fail "a package refused: it is not named: $err"
rm "$bin/dpkg" "$bin/apt-get" "$bin/node"

# Zig for the macOS builds, in a copy of the tree so that the real build/
# is not touched: npm installs it from the lock file into build/zig, once
# for each lock file, and only where npm's Zig runs.
tree=$root/tree
mkdir -p "$tree/tools" "$tree/cmake/zig"
cp "$install_deps" "$tree/tools/install-deps"
cp "$(dirname "$install_deps")/../cmake/zig/package.json" \
  "$(dirname "$install_deps")/../cmake/zig/package-lock.json" "$tree/cmake/zig/"
script=$tree/tools/install-deps
stub dpkg 0
stub apt-get 0
stub node 0
with_machine() {
  printf '#!/bin/sh\ncase "$1" in -s) echo Linux ;; -m) echo %s ;; esac\n' "$1" >"$bin/uname"
  chmod +x "$bin/uname"
}
with_npm() {  # STATUS: records where it was asked, and whether the lock file was there
  printf '#!/bin/sh\necho "npm $* in $PWD" >>"%s/asked"\ncmp -s package-lock.json "%s" || echo "npm: no lock file" >>"%s/asked"\nexit %s\n' \
    "$root" "$tree/cmake/zig/package-lock.json" "$root" "$1" >"$bin/npm"
  chmod +x "$bin/npm"
}
with_machine x86_64
with_npm 0
for row in "first:ci" "again:" "new lock:ci"; do
  what=${row%%:*}
  [ "$what" != "new lock" ] || sed -i 's/"lockfileVersion": 3/"lockfileVersion":  3/' "$tree/cmake/zig/package-lock.json"
  run macos
  [ "$status" = 0 ] || fail "Zig, $what: status $status: $err"
  npm_asked=$(echo "$asked" | grep '^npm')
  if [ -n "${row#*:}" ]; then
    echo "$npm_asked" | grep -x "npm ci .* in $tree/build/zig" >/dev/null ||
      fail "Zig, $what: npm was not asked to install it in build/zig: $asked"
    echo "$npm_asked" | grep 'no lock file' >/dev/null &&
      fail "Zig, $what: npm did not find the lock file: $asked"
  elif [ -n "$npm_asked" ]; then
    fail "Zig, $what: npm was asked again: $npm_asked"
  fi
done
# An install that failed is named, and not taken for one done.
rm -rf "$tree/build"
with_npm 1
run macos
[ "$status" = 1 ] || fail "Zig, npm failing: status $status"
echo "$err" | grep 'could not install Zig' >/dev/null || fail "Zig, npm failing: not named: $err"
with_npm 0
run macos
echo "$asked" | grep '^npm ci' >/dev/null || fail "Zig, after npm failed: not asked again: $asked"
with_machine aarch64
rm -rf "$tree/build"
run macos
[ "$status" = 0 ] || fail "Zig on aarch64: status $status: $err"
echo "$asked" | grep '^npm' >/dev/null && fail "Zig on aarch64: npm was asked: $asked"
echo "$err" | grep 'x86-64 Linux only' >/dev/null || fail "Zig on aarch64: not said: $err"
unset script
rm "$bin/dpkg" "$bin/apt-get" "$bin/node" "$bin/npm" "$bin/uname"

# No package manager at all: it names what to install and fails.
run test
[ "$status" = 1 ] || fail "no package manager: status $status"
echo "$err" | grep 'libgtest-dev' >/dev/null || fail "no package manager: nothing named: $err"

[ "$failures" = 0 ] || exit 1
echo "install-deps: the CMake floor, every package manager and Zig as expected"
