#!/usr/bin/env bash
# Debian's python3.11 with its library tree, packed with --libraries, runs in an empty root
# and imports json, sqlite3, ssl and hashlib: the extension modules among the inputs bring
# libsqlite3, libssl and libcrypto along, and the interpreter, an input after the first
# entry, is rewritten as the first entry would be. The first entry is bench/python_entry.c,
# static, which starts python3.11 beside itself: the interpreter finds its library from
# argv[0], which the launcher sets to the packed file.
# Usage: libraries_python_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
python=/usr/bin/python3.11
library=/usr/lib/python3.11
need_root
need_program $python
[ -f $library/os.py ] || skip "$library is missing (scripts/install-deps installs python3)"
onefile=$(realpath "$1")/onefile
start_root

"${CC:-cc}" -static -O2 -o "$tmp/run" "$2/bench/python_entry.c"
pack_libraries "$tmp/python" "$tmp/run" $python $library=lib/python3.11
put_in_root "$tmp/python"

# Every mapped file must lie in the unpack directory: the interpreter, its modules and all
# the libraries they loaded.
# shellcheck disable=SC2016  # Python, not the shell
script='
import hashlib, json, os, sqlite3, ssl, sys
import _hashlib, _sqlite3, _ssl
exe = os.readlink("/proc/self/exe")
here = os.path.dirname(exe)
print("exe:", exe)
print("prefix is here:", sys.prefix == here)
modules = (hashlib, json, os, sqlite3, ssl, _hashlib, _sqlite3, _ssl)
print("modules elsewhere:", [m.__name__ for m in modules
                             if not m.__file__.startswith(here + "/lib/python3.11/")])
with open("/proc/self/maps") as maps:
    mapped = {line.split(None, 5)[5].strip() for line in maps if len(line.split()) > 5}
print("mapped elsewhere:", sorted(f for f in mapped if f.startswith("/")
                                  and not f.startswith(here + "/")))
print("json:", json.dumps({"a": [1, "b"]}))
print("sqlite3:", sqlite3.connect(":memory:").execute("select 6 * 7").fetchone()[0])
print("sha256:", hashlib.sha256(b"abc").hexdigest())
print("ssl:", ssl.OPENSSL_VERSION.split()[0], ssl.create_default_context().protocol.name)
print("arguments:", sys.argv[1:])
'
status=0
output=$(in_root -c "$script" one "two words" 2>&1) || status=$?
expect "python: status ($output)" 0 "$status"
field() { sed -n "s/^$1: //p" <<<"$output"; }
expect_unpacked_exe python "$(field exe)" python3.11
want=(
  "prefix is here: True"
  "modules elsewhere: []"
  "mapped elsewhere: []"
  'json: {"a": [1, "b"]}'
  "sqlite3: 42"
  "sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
  "ssl: OpenSSL PROTOCOL_TLS_CLIENT"
  "arguments: ['one', 'two words']"
)
expect "python" "$(printf '%s\n' "${want[@]}")" "$(grep -v '^exe: ' <<<"$output")"
no_unpack_left_behind
report python "$tmp/python" "$(median_ms in_root -c pass)" "$(median_ms $python -c pass)"
echo "ok"
