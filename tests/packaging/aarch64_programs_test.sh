#!/usr/bin/env bash
# aarch64 programs packed on this x86-64 machine with the default launcher choice, run
# through binfmt_misc's qemu-aarch64 (registered with the F flag, as CI does with
# scripts/register-qemu-aarch64), against their x86-64 builds: a static program, and a
# dynamic one packed with --libraries (from the cross directories, and from a root given
# with --sysroot), each run in a root that holds nothing but the packed file. Output,
# status and clean-up must be the same.
# Usage: aarch64_programs_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
build=$(realpath "$1")
onefile=$build/onefile
cc=${CC:-cc}
cross=aarch64-linux-gnu-gcc
binfmt=/proc/sys/fs/binfmt_misc/qemu-aarch64
need_root
command -v "$cross" >/dev/null || skip "$cross is missing (scripts/install-deps installs it)"
[ -f "$build/launcher-aarch64" ] || skip "no aarch64 launcher in $build (ONEFILE_AARCH64_LAUNCHER=OFF)"
[ -f /usr/lib/aarch64-linux-gnu/libzstd.so ] || skip "libzstd-dev:arm64 is missing (scripts/install-deps)"
{ [ -r "$binfmt" ] && [ "$(head -n1 "$binfmt")" = enabled ] && grep -q '^flags:.*F' "$binfmt"; } ||
  skip "qemu-aarch64 is not registered with binfmt_misc's F flag (scripts/register-qemu-aarch64, run by scripts/install-deps in CI)"
start_root

cat >"$tmp/greet.c" <<'C'
const char *greeting(void) { return "hello from a packed library"; }
C
cat >"$tmp/app.c" <<'C'
/* Prints its arguments, a variable of the caller, a packed file and, built dynamically, a
   packed library's greeting and the codec's version, then exits with 3. */
#include <stdio.h>
#include <stdlib.h>
#ifdef DYNAMIC
#include <zstd.h>
const char *greeting(void);
#endif
int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
  const char *var = getenv("CALLER_VAR");
  printf("caller: %s\n", var ? var : "(unset)");
#ifdef DYNAMIC
  printf("%s; zstd %u\n", greeting(), ZSTD_versionNumber());
#endif
  return 3;
}
C
# build KIND: KIND/static, KIND/dynamic and KIND/deps/libgreet.so, with KIND's compiler.
build() {
  local kind=$1 compiler=$2
  shift 2
  mkdir -p "$tmp/$kind/deps"
  "$compiler" -O2 -static -o "$tmp/$kind/static" "$tmp/app.c"
  "$compiler" -O2 -shared -fPIC -o "$tmp/$kind/deps/libgreet.so" "$tmp/greet.c"
  "$compiler" -O2 -DDYNAMIC -o "$tmp/$kind/dynamic" "$tmp/app.c" -L"$tmp/$kind/deps" -lgreet \
    "$@" -lzstd -Wl,--enable-new-dtags,-rpath,'$ORIGIN/deps'
}
build x86 "$cc"
build arm "$cross" -L/usr/lib/aarch64-linux-gnu

# A root of arm64 files as a container's exported file system holds them: merged /usr,
# the loader known by an absolute link, the codec's library a relative one.
sysroot=$tmp/sysroot
mkdir -p "$sysroot/usr/lib/aarch64-linux-gnu"
ln -s usr/lib "$sysroot/lib"
for file in ld-linux-aarch64.so.1 libc.so.6 libzstd.so.1; do
  cp -L "/usr/lib/aarch64-linux-gnu/$file" "$sysroot/usr/lib/aarch64-linux-gnu/"
done
ln -s /lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 "$sysroot/usr/lib/ld-linux-aarch64.so.1"

# run_in_root FILE ARGS...: FILE as the root's /packed, run there; sets out and status.
run_in_root() {
  # The file just run may still count as running for a moment after its processes are
  # gone (seen here: "Text file busy" with no process left that maps it), so a new file
  # takes its place instead of being written over it.
  rm -f "$root/packed"
  put_in_root "$1"
  shift
  status=0
  out=$(env -i CALLER_VAR="from the caller" "$(command -v chroot)" "$root" /packed "$@" 2>&1) ||
    status=$?
  no_unpack_left_behind
}
# same_in_root NAME: NAME's x86-64 and aarch64 packed files give the same output and status.
same_in_root() {
  local name=$1
  "$onefile" list "$tmp/$name.arm" | grep -q ' for aarch64$' || fail "$name.arm: no aarch64 launcher"
  run_in_root "$tmp/$name.x86" "two words" ""
  local x86_out=$out x86_status=$status
  run_in_root "$tmp/$name.arm" "two words" ""
  expect "$name: the aarch64 program's output" "$x86_out" "$out"
  expect "$name: the aarch64 program's status" "$x86_status" "$status"
  expect "$name: status" 3 "$status"
}

for kind in x86 arm; do
  "$onefile" pack -q -3 -o "$tmp/static.$kind" "$tmp/$kind/static"
  pack_libraries "$tmp/dynamic.$kind" "$tmp/$kind/dynamic" "$tmp/$kind/deps=deps"
done
same_in_root static
same_in_root dynamic
[[ "$out" == *"hello from a packed library; zstd "* ]] || fail "the dynamic program's output: $out"
"$onefile" list "$tmp/dynamic.arm" | grep -q ' lib/ld-linux-aarch64.so.1$' ||
  fail "no aarch64 loader packed: $("$onefile" list "$tmp/dynamic.arm")"

pack_libraries "$tmp/sysroot.arm" --sysroot "$sysroot" "$tmp/arm/dynamic" "$tmp/arm/deps=deps"
cp "$tmp/dynamic.x86" "$tmp/sysroot.x86"
same_in_root sysroot
for file in ld-linux-aarch64.so.1 libc.so.6 libzstd.so.1; do
  "$onefile" list "$tmp/sysroot.arm" | grep -q " lib/$file$" || fail "sysroot.arm lacks lib/$file"
done
echo "ok: static and dynamic aarch64 programs run as their x86-64 builds in an empty root"
