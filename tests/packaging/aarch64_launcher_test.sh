#!/usr/bin/env bash
# The aarch64 launcher run through qemu-aarch64-static, on what does not depend on the
# processor: a shell script packed with --target aarch64 (the script's shell is this
# machine's, which the emulated launcher's exec starts as it is) against the same script
# packed with the x86-64 launcher. Arguments, exit status, environment and launch
# settings, the unpack directory's removal, a termination signal passed on to the program,
# and a damaged payload's message and status must be the same. Needs no binfmt_misc.
# Usage: aarch64_launcher_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"  # fail, expect, skip
build=$(realpath "$1")
onefile=$build/onefile
qemu=$(command -v qemu-aarch64-static || true)
[ -n "$qemu" ] || skip "qemu-aarch64-static is missing (qemu-user-static; scripts/install-deps)"
[ -f "$build/launcher-aarch64" ] || skip "no aarch64 launcher in $build (ONEFILE_AARCH64_LAUNCHER=OFF)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# pack_both NAME ARGS...: NAME.arm and NAME.x86, the same archive behind each launcher.
pack_both() {
  local name=$1
  shift
  "$onefile" pack -q -3 --target aarch64 -o "$tmp/$name.arm" "$@"
  "$onefile" pack -q -3 --target x86_64 -o "$tmp/$name.x86" "$@"
  "$onefile" list "$tmp/$name.arm" | grep -q ' for aarch64$' || fail "$name.arm: no aarch64 launcher"
}
# run_packed KIND FILE ARGS...: runs FILE (through qemu for KIND arm) with its own empty
# TMPDIR; sets out, status, and fails when the launcher left anything in TMPDIR.
run_packed() {
  local kind=$1 file=$2
  shift 2
  local unpack=$tmp/unpack-$kind
  mkdir -p "$unpack"
  local runner=()
  [ "$kind" = arm ] && runner=("$qemu")
  status=0
  out=$(TMPDIR=$unpack CALLER_VAR="from the caller" "${runner[@]}" "$file" "$@" 2>&1) || status=$?
  [ -z "$(ls -A "$unpack")" ] || fail "$kind: left behind in TMPDIR: $(ls -A "$unpack")"
}
# same_run ARGS...: runs NAME.arm and NAME.x86 with ARGS, which must give the same output
# and status.
same_run() {
  local name=$1
  shift
  run_packed x86 "$tmp/$name.x86" "$@"
  local x86_out=$out x86_status=$status
  run_packed arm "$tmp/$name.arm" "$@"
  expect "$name: the aarch64 launcher's output" "$x86_out" "$out"
  expect "$name: the aarch64 launcher's status" "$x86_status" "$status"
}

mkdir -p "$tmp/app/data"
echo "packed data" >"$tmp/app/data/file.txt"
cat >"$tmp/app/run" <<'SH'
#!/bin/sh
for arg in "$@"; do printf '[%s]\n' "$arg"; done
case $SETTING in "$TMPDIR"/*/data) where="the unpack directory's data" ;; *) where=$SETTING ;; esac
echo "caller: $CALLER_VAR; setting: $where"
cat "$(dirname "$0")/data/file.txt"
exit 42
SH
chmod +x "$tmp/app/run"
pack_both args --arg "first from the pack" --env "SETTING={UNPACK_DIR}/data" "$tmp/app/run" "$tmp/app/data=data"
same_run args "two words" "" '$HOME'
expect "the program's status" 42 "$status"
[[ "$out" == *"[first from the pack]"*"[two words]"*"[]"*'[$HOME]'*"caller: from the caller; setting: the unpack directory's data"*"packed data"* ]] ||
  fail "the program's output: $out"

# The signal goes to the program, which answers through its trap; the fifo says when the
# trap is set.
mkfifo "$tmp/ready"
cat >"$tmp/app/wait" <<'SH'
#!/bin/sh
trap 'kill "$sleeper"; echo "TERM reached the program"; exit 7' TERM
sleep 60 &
sleeper=$!
echo ready >"$READY"
wait "$sleeper"
echo "TERM did not come"
SH
chmod +x "$tmp/app/wait"
pack_both wait "$tmp/app/wait"
for kind in x86 arm; do
  unpack=$tmp/unpack-$kind
  runner=()
  [ "$kind" = arm ] && runner=("$qemu")
  TMPDIR=$unpack READY=$tmp/ready "${runner[@]}" "$tmp/wait.$kind" >"$tmp/wait.$kind.out" 2>&1 &
  launcher=$!
  read -r _ <"$tmp/ready"
  kill -TERM "$launcher"
  status=0
  wait "$launcher" || status=$?
  expect "$kind: status after SIGTERM" 7 "$status"
  expect "$kind: output after SIGTERM" "TERM reached the program" "$(cat "$tmp/wait.$kind.out")"
  [ -z "$(ls -A "$unpack")" ] || fail "$kind: left behind after SIGTERM: $(ls -A "$unpack")"
done

# The same byte of the same archive damaged behind each launcher: the same message.
for kind in x86 arm; do
  cp "$tmp/args.$kind" "$tmp/damaged.$kind"
  size=$(stat -c %s "$tmp/damaged.$kind")
  printf '\xff' | dd of="$tmp/damaged.$kind" bs=1 seek=$((size - 120)) conv=notrunc status=none
done
same_run damaged
[ "$status" -ne 0 ] && [ -n "$out" ] || fail "a damaged payload ran: status $status, [$out]"
echo "ok: the aarch64 launcher under qemu behaves as the x86-64 one ($status: $out)"
