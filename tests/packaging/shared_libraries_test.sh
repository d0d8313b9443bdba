#!/usr/bin/env bash
# Packs a program with the shared library it needs beside it, the two ways the README
# shows: a RUNPATH of $ORIGIN/lib, and the dynamic loader started explicitly by a wrapper
# (with the C library packed too). Both run with an empty environment after the build tree
# is gone.
# Usage: shared_libraries_test.sh BUILD_DIR
set -euo pipefail
cc=${CC:-cc}
onefile=$(realpath "$1")/onefile
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$tmp/greet.c" <<'C'
const char *greeting(void) { return "hello from libgreet"; }
C
cat >"$tmp/main.c" <<'C'
#include <stdio.h>
const char *greeting(void);
int main(int argc, char **argv) {
  printf("%s, %d arguments\n", greeting(), argc - 1);
  return 0;
}
C

# $ORIGIN/lib: the loader looks beside the program, wherever it was unpacked. ($ORIGIN is
# the loader's, not the shell's.)
mkdir -p "$tmp/origin/lib"
"$cc" -shared -fPIC -o "$tmp/origin/lib/libgreet.so" "$tmp/greet.c"
# shellcheck disable=SC2016
"$cc" -o "$tmp/origin/app" "$tmp/main.c" -L"$tmp/origin/lib" -lgreet -Wl,-rpath,'$ORIGIN/lib'
"$onefile" pack -q -o "$tmp/app-origin" "$tmp/origin/app" "$tmp/origin"

# The loader started explicitly: the wrapper names the library directory, and the packed C
# library and loader are used instead of the host's.
mkdir -p "$tmp/loader/lib"
cp "$tmp/origin/lib/libgreet.so" "$tmp/loader/lib/"
"$cc" -o "$tmp/loader/app" "$tmp/main.c" -L"$tmp/loader/lib" -lgreet
loader=$(readelf -lW "$tmp/loader/app" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
cp -L "$loader" "$("$cc" -print-file-name=libc.so.6)" "$tmp/loader/lib/"
cat >"$tmp/loader/run" <<SH
#!/bin/sh
here=\${0%/*}
exec "\$here/lib/${loader##*/}" --library-path "\$here/lib" "\$here/app" "\$@"
SH
chmod +x "$tmp/loader/run"
"$onefile" pack -q -o "$tmp/app-loader" "$tmp/loader/run" "$tmp/loader"

rm -rf "$tmp/origin" "$tmp/loader"
for packed in app-origin app-loader; do
  output=$(env -i "$tmp/$packed" one two 2>&1) || fail "$packed: exit status $?: $output"
  [ "$output" = "hello from libgreet, 2 arguments" ] || fail "$packed: $output"
done
echo "ok"
