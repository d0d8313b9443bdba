#!/usr/bin/env bash
# Packs the Python example with Debian's interpreter and runs it with an empty environment:
# the interpreter, its standard library and its extension modules must all come from the
# unpack directory.
# Usage: python_example_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
python=/usr/bin/python3
if ! "$python" -c 'import json, os, sysconfig
assert os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "os.py"))' 2>/dev/null; then
  echo "SKIP: no Python with its standard library at $python (scripts/install-deps installs Debian's python3)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# field NAME: the value of the line "NAME: value" of the output
field() { sed -n "s/^$1: //p" <<<"$output"; }

"$source/examples/python/pack" --python "$python" --onefile "$build/onefile" -q -3 -o "$tmp/hello"
output=$(env -i "$tmp/hello" one "two words") || fail "exit status $?: $output"

unpacked=$(field "unpacked in")
[[ "$unpacked" =~ ^/tmp/onefile_[0-9]+_[0-9_]+$ ]] || fail "not run from an unpack directory: $output"
[ "$(field sys.prefix)" = "$unpacked/python" ] || fail "sys.prefix outside the unpack directory: $output"
for module in json _json; do
  [[ "$(field "$module from")" == "$unpacked/python/lib/python3"* ]] ||
    fail "$module not from the packed standard library: $output"
done
[ "$(field "sys.path outside the unpack directory")" = "[]" ] || fail "sys.path reaches outside: $output"
[ "$(field arguments)" = '["one", "two words"]' ] || fail "arguments: $output"
[ ! -e "$unpacked" ] || fail "the unpack directory is left behind"
echo "ok"
