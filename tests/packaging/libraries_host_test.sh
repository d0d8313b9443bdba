#!/usr/bin/env bash
# A dynamically linked C program packed with --libraries, run on this machine, where the
# host's libraries are within reach: it maps only files of its unpack directory, whatever
# LD_LIBRARY_PATH says, and a shell it starts sees the caller's loader variables unchanged,
# none added. A library that can't be found stops packing, naming it and who needs it.
# Usage: libraries_host_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"  # its helpers; no root needed here
onefile=$(realpath "$1")/onefile
cc=${CC:-cc}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/shell.c" <<'C'
/* Prints its executable and every file mapped from outside that file's directory, then
   runs a shell that prints the loader's variables it was given. */
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  char exe[4096], dir[4096], line[8192];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length < 0) return 100;
  exe[length] = '\0';
  printf("exe: %s\n", exe);
  strcpy(dir, exe);
  size_t dir_length = strlen(dirname(dir));
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return 101;
  while (fgets(line, sizeof line, maps)) {
    const char *path = strchr(line, '/');
    if (path && (strncmp(path, dir, dir_length) != 0 || path[dir_length] != '/'))
      printf("mapped elsewhere: %s", path);
  }
  fclose(maps);
  fflush(stdout);
  return system("env | grep '^LD_'; echo end") == 0 ? 0 : 1;
}
C
"$cc" -O2 -o "$tmp/shell" "$tmp/shell.c"
"$onefile" pack -q --level 3 --libraries -o "$tmp/packed" "$tmp/shell"

host_dir=$(dirname "$("$cc" -print-file-name=libc.so.6)")
for variable in "" LD_LIBRARY_PATH=/nowhere "LD_LIBRARY_PATH=$host_dir"; do
  environment=(PATH=/usr/bin:/bin ${variable:+"$variable"})
  output=$(env -i "${environment[@]}" "$tmp/packed" 2>&1) ||
    fail "${variable:-no LD_LIBRARY_PATH}: status $?: $output"
  [[ "$(sed -n 's/^exe: //p' <<<"$output")" =~ ^/tmp/onefile_[0-9_]+/shell$ ]] ||
    fail "${variable:-no LD_LIBRARY_PATH}: not run from the unpack directory: $output"
  expect "${variable:-no LD_LIBRARY_PATH}" "$(printf '%s\nend' "$variable" | sed '/^$/d')" \
    "$(grep -v '^exe: ' <<<"$output")"
done
report "shell (a shell started included)" "$tmp/packed" "$(median_ms "$tmp/packed")" \
  "$(median_ms "$tmp/shell")"

# A library that is gone by packing time.
echo 'int gone(void) { return 1; }' >"$tmp/gone.c"
echo 'int gone(void); int main(void) { return gone(); }' >"$tmp/needs_gone.c"
"$cc" -shared -fPIC -o "$tmp/libgone.so" "$tmp/gone.c"
"$cc" -o "$tmp/needs_gone" "$tmp/needs_gone.c" -L"$tmp" -lgone
rm "$tmp/libgone.so"
status=0
message=$("$onefile" pack -q --libraries -o "$tmp/never" "$tmp/needs_gone" 2>&1) || status=$?
expect "a missing library: status" 1 "$status"
[[ "$message" == *libgone.so* && "$message" == *needs_gone* ]] ||
  fail "a missing library: the message names neither it nor who needs it: $message"
[ ! -e "$tmp/never" ] || fail "a missing library: the output was written"
echo "ok"
