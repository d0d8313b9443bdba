#!/usr/bin/env bash
# Builds the consumer project against an installed onefile package, runs the packed
# result, and checks that it is packed again when its program, a file in its data directory
# or the files in that directory change. Its C++ program, packed with its libraries, runs in
# an empty root (as root only) and is packed again when its own library changes.
# Usage: consumer_test.sh BUILD_DIR    installs the build into a prefix in a temporary directory
#        consumer_test.sh --prefix DIR uses what is installed in DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a command quietly; shows its output when it fails.
quiet() {
  "$@" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "$*"; }
}
expect() {  # expect WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

if [ "$1" = --prefix ]; then
  prefix=$(realpath "$2")
else
  prefix=$tmp/prefix
  quiet cmake --install "$1" --prefix "$prefix"
fi
cp -r "$here/consumer" "$tmp/src"
# The consumer passes EXCLUDE patterns as --exclude once the tool has that option.
with_exclude=OFF
[[ "$("$prefix/bin/onefile" pack --help)" == *--exclude* ]] && with_exclude=ON
# And UNPACK_DIR as --unpack-dir once it has that one.
with_unpack_dir=OFF
[[ "$("$prefix/bin/onefile" pack --help)" == *--unpack-dir* ]] && with_unpack_dir=ON
# And LIBRARIES as --libraries once it has that one.
with_libraries=OFF
[[ "$("$prefix/bin/onefile" pack --help)" == *--libraries* ]] && with_libraries=ON
# And ARGS and ENV as --arg and --env once it has those.
with_settings=OFF
[[ "$("$prefix/bin/onefile" pack --help)" == *--arg* ]] && with_settings=ON
# And TARGET as --target once it has that one and the package an aarch64 launcher.
with_target=OFF
[[ "$("$prefix/bin/onefile" pack --help)" == *--target* ]] && [ -f "$prefix/lib/onefile/launcher-aarch64" ] &&
  with_target=ON
quiet cmake -S "$tmp/src" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DWITH_EXCLUDE=$with_exclude -DWITH_UNPACK_DIR=$with_unpack_dir \
  -DWITH_LIBRARIES=$with_libraries -DWITH_SETTINGS=$with_settings -DWITH_TARGET=$with_target
quiet cmake --build "$tmp/build"
expect "package found" "onefile_DIR:PATH=$prefix/lib/cmake/onefile" \
  "$(grep '^onefile_DIR:' "$tmp/build/CMakeCache.txt")"

packed=$tmp/build/greeter
entries() { "$prefix/bin/onefile" list "$packed"; }
status=0
output=$(env -i "$packed" one "two words") || status=$?
expect "exit status" 2 "$status"
expect "output" $'greeting: hello from the data file\narg: one\narg: two words' "$output"
if [ $with_exclude = ON ] && [[ "$(entries)" == *scratch.tmp* ]]; then
  fail "EXCLUDE: scratch.tmp was packed"
fi
if [ $with_unpack_dir = ON ]; then
  [[ "$("$prefix/bin/onefile" list "$tmp/build/greeter-cached")" == \
    *$'\nunpack directory: {CACHE_DIR}/greeter (a cache, key '* ]] ||
    fail "UNPACK_DIR: no settings frame in greeter-cached"
  [[ "$(entries)" == *"unpack directory"* ]] && fail "a settings frame without UNPACK_DIR"
fi

if [ $with_settings = ON ]; then
  status=0
  output=$(env -i TMPDIR=/tmp "$tmp/build/greeter-settings" caller) || status=$?
  expect "exit status with ARGS" 3 "$status"
  [[ "$output" == $'greeting: hello from the data file\narg: first\narg: dir=/tmp/onefile_'*$'\narg: caller' ]] ||
    fail "ARGS: the packed arguments do not come first: $output"
  [[ "$("$prefix/bin/onefile" list "$tmp/build/greeter-settings")" == *$'\nenvironment: GREETER=1' ]] ||
    fail "ENV: no variable in greeter-settings"
fi

if [ $with_target = ON ]; then
  [[ "$("$prefix/bin/onefile" list "$tmp/build/greeter-aarch64")" == *" for aarch64" ]] ||
    fail "TARGET aarch64: greeter-aarch64 has another launcher"
  [[ "$(entries)" == *" for x86-64" ]] || fail "without TARGET: greeter has another launcher than x86-64's"
fi

# A changed file inside the input directory.
echo "changed greeting" >"$tmp/src/data/greeting.txt"
quiet cmake --build "$tmp/build"
expect "after a data change" "greeting: changed greeting" "$("$packed" || true)"

# A file added to the input directory, at a new depth.
mkdir "$tmp/src/data/more"
echo extra >"$tmp/src/data/more/extra.txt"
quiet cmake --build "$tmp/build"
[[ "$(entries)" == *more/extra.txt* ]] || fail "added file not packed"

# A file removed from it.
rm "$tmp/src/data/more/extra.txt"
quiet cmake --build "$tmp/build"
[[ "$(entries)" == *more/extra.txt* ]] && fail "removed file still packed"

# A changed program.
sed -i 's/greeting: /greeting now: /' "$tmp/src/greet.c"
quiet cmake --build "$tmp/build"
expect "after a program change" "greeting now: changed greeting" "$("$packed" || true)"

if [ $with_libraries = ON ]; then
  # The names of a packed file's entries below lib/, one a line.
  packed_libraries() {
    "$prefix/bin/onefile" list --json "$1" | python3 -c '
import json, sys
print("\n".join(e["name"][4:] for e in json.load(sys.stdin)["entries"] if e["name"].startswith("lib/")))'
  }
  libraries=$(packed_libraries "$tmp/build/hello-packed")
  for library in libgreeting.so libstdc++.so.6 libc.so.6 ld-linux-x86-64.so.2; do
    grep -qxF "$library" <<<"$libraries" || fail "LIBRARIES: $library not packed: $libraries"
  done
  libraries=$(packed_libraries "$tmp/build/hello-without-greeting")
  grep -qxF libstdc++.so.6 <<<"$libraries" || fail "NO_LIBRARY: libstdc++.so.6 not packed"
  grep -q libgreeting <<<"$libraries" && fail "NO_LIBRARY: libgreeting packed: $libraries"

  # run_hello: the packed C++ program's output in an empty root; empty when not root.
  run_hello() {
    local status=0 output
    output=$(bash "$here/run_in_empty_root.sh" "$tmp/build/hello-packed" one "two words" 2>&1) ||
      status=$?
    [ $status -eq 77 ] && return
    expect "the packed C++ program: status ($output)" 0 $status
    [[ "$output" =~ $'\nexe: /tmp/onefile_'[0-9_]+/hello$ ]] ||
      fail "the packed C++ program runs as something else: $output"
    echo "${output%%$'\n'*}"
  }
  output=$(run_hello)
  if [ -z "$output" ]; then
    echo "skipped the packed C++ program in an empty root: not root"
  else
    expect "the packed C++ program" "hello from libgreeting, 2 arguments" "$output"
    sed -i 's/hello from/greetings from/' "$tmp/src/greeting.cpp"
    quiet cmake --build "$tmp/build"
    expect "after a library change" "greetings from libgreeting, 2 arguments" "$(run_hello)"
  fi
fi

# Nothing changed: the packed file is left as it is.
outputs=("$packed")
[ $with_libraries = ON ] && outputs+=("$tmp/build/hello-packed")
before=$(stat -c %y "${outputs[@]}")
quiet cmake --build "$tmp/build"
expect "an up-to-date build" "$before" "$(stat -c %y "${outputs[@]}")"
echo "ok"
