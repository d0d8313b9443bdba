#!/usr/bin/env bash
# Packs a program with its shared libraries beside it the way the README shows for a build
# without --libraries: a RUNPATH of $ORIGIN/lib in the program, and one of $ORIGIN in the
# packed library that needs another. It runs with an empty environment after the build tree
# is gone.
# Usage: shared_libraries_test.sh BUILD_DIR
set -euo pipefail
cc=${CC:-cc}
onefile=$(realpath "$1")/onefile
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$tmp/name.c" <<'C'
const char *name(void) { return "libgreet"; }
C
cat >"$tmp/greet.c" <<'C'
#include <stdio.h>
const char *name(void);
const char *greeting(void) {
  static char text[64];
  snprintf(text, sizeof text, "hello from %s", name());
  return text;
}
C
cat >"$tmp/main.c" <<'C'
#include <stdio.h>
const char *greeting(void);
int main(int argc, char **argv) {
  printf("%s, %d arguments\n", greeting(), argc - 1);
  return 0;
}
C

# $ORIGIN is the directory of the file that names it: the program's names stage/lib, the
# library's its own directory, wherever the launcher unpacked them. ($ORIGIN is the
# loader's, not the shell's.)
mkdir -p "$tmp/stage/lib"
# shellcheck disable=SC2016
{
  "$cc" -shared -fPIC -o "$tmp/stage/lib/libname.so" "$tmp/name.c"
  "$cc" -shared -fPIC -o "$tmp/stage/lib/libgreet.so" "$tmp/greet.c" -L"$tmp/stage/lib" -lname \
    -Wl,-rpath,'$ORIGIN'
  "$cc" -o "$tmp/stage/app" "$tmp/main.c" -L"$tmp/stage/lib" -lgreet -Wl,-rpath,'$ORIGIN/lib'
}
"$onefile" pack -q -o "$tmp/app" "$tmp/stage/app" "$tmp/stage" 2>"$tmp/log" ||
  { cat "$tmp/log" >&2; fail "pack"; }

rm -rf "$tmp/stage"
output=$(env -i "$tmp/app" one two 2>&1) || fail "exit status $?: $output"
[ "$output" = "hello from libgreet, 2 arguments" ] || fail "$output"
echo "ok"
