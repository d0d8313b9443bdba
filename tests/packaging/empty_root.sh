# Sourced by the tests that pack a program with --libraries and run it where the host's
# files are out of reach: a root that holds the packed file as /packed, an empty /tmp
# (mode 1777, where the launcher unpacks) and a mounted /proc, nothing else.
#
#   source empty_root.sh; need_root; need_program /usr/bin/jq
#   start_root                    sets tmp and root; cleans up on exit
#   start_scratch                 sets tmp only, without root; start_root may follow
#   pack_libraries OUT ARGS...    $onefile pack --libraries at level 3, quietly
#   put_in_root PACKED            makes PACKED the root's /packed
#   in_root ARGS...               runs /packed in the root with an empty environment

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
skip() { echo "SKIP: $*"; exit 77; }

need_root() {
  [ "$(id -u)" -eq 0 ] || skip "not root: running in an empty root needs chroot and mount"
}
need_program() {
  [ -x "$1" ] || skip "$1 is missing (scripts/install-deps installs it)"
}

# start_scratch: sets tmp, a scratch directory removed on exit, as start_root does, for the
# parts of a test that run without root.
start_scratch() {
  tmp=$(mktemp -d)
  root=$tmp/root
  trap stop_root EXIT
}
start_root() {
  [ -n "${tmp:-}" ] || start_scratch
  mkdir -p "$root/tmp" "$root/proc"
  chmod 1777 "$root/tmp"
  mount -t proc proc "$root/proc"
  in_root=(env -i "$(command -v chroot)" "$root" /packed)
}
# Unmounts /proc first, and removes nothing below a mount point that is still there.
stop_root() {
  if mountpoint -q "$root/proc"; then
    umount "$root/proc" || umount -l "$root/proc"
  fi
  rm -rf --one-file-system "$tmp"
}

pack_libraries() {
  local out=$1
  shift
  # shellcheck disable=SC2154  # the sourcing test sets onefile
  "$onefile" pack -q --level 3 --libraries -o "$out" "$@" 2>"$tmp/pack.log" ||
    { cat "$tmp/pack.log" >&2; fail "onefile pack --libraries -o $out $*"; }
}

# put_in_root PACKED: makes PACKED the root's /packed.
put_in_root() {
  cp "$1" "$root/packed"
}
# in_root ARGS...: runs the root's /packed with ARGS and an empty environment. A job started
# in the background as "${in_root[@]}" ARGS & has the launcher's process id in $!.
in_root() {
  "${in_root[@]}" "$@"
}

# no_unpack_left_behind: fails when the launcher left anything in the root's /tmp.
no_unpack_left_behind() {
  local left
  left=$(ls -A "$root/tmp")
  [ -z "$left" ] || fail "left behind in the root's /tmp: $left"
}

# expect_refused WHAT STATUS MESSAGE COMMAND...: COMMAND ends with STATUS and writes MESSAGE
# on its standard error.
expect_refused() {
  local what=$1 want=$2 message=$3 status=0
  shift 3
  "$@" 2>"$tmp/err" || status=$?
  expect "$what: status" "$want" "$status"
  grep -qF -- "$message" "$tmp/err" || fail "$what: $(cat "$tmp/err")"
}

# example_unpack_dir WHERE OUTPUT: the unpack directory on the "unpacked in:" line of an
# example's report; fails unless it is one of the launcher's in /tmp.
example_unpack_dir() {
  local unpacked
  unpacked=$(sed -n 's/^unpacked in: //p' <<<"$2")
  [[ "$unpacked" =~ ^/tmp/onefile_[0-9]+_[0-9_]+$ ]] || fail "$1: not run from an unpack directory: $2"
  echo "$unpacked"
}

# run_example_in_root PACKED: as root, runs the packed example in an empty root with two
# arguments and checks its output with the caller's check_example LABEL OUTPUT; elsewhere
# says it skips that part. Sets packed_run to the command that starts the example where it
# ran, for timing it.
run_example_in_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP part: not root: the packed example is not run in an empty root"
    packed_run=("$1")
    return 0
  fi
  local status=0 output
  start_root
  put_in_root "$1"
  output=$(in_root one "two words" 2>&1) || status=$?
  expect "in an empty root: status ($output)" 0 "$status"
  check_example "in an empty root" "$output"
  no_unpack_left_behind
  packed_run=(in_root)
}

# The program a launcher runs, by the launcher's process id: its only child.
program_of() {
  local children
  children=$(cat /proc/"$1"/task/*/children)
  # shellcheck disable=SC2086  # one id per word
  set -- $children
  [ $# -eq 1 ] || fail "the launcher $1 has $# children: $children"
  echo "$1"
}

# program_exe_at_fifo LAUNCHER_PID FIFO INPUT: waits until the launcher's program opens FIFO
# (a path in the root) for reading, prints the target of the program's /proc/<pid>/exe as
# seen from inside the root, then writes INPUT to FIFO and closes it. The open is the
# handshake: it returns once the program runs and has reached its open. Gives up after 60 s,
# for a program that dies before.
program_exe_at_fifo() {
  export -f program_of fail
  # shellcheck disable=SC2016  # expanded by the inner shell
  root=$root timeout 60 bash -c 'set -euo pipefail
    exec 3>"$root$2"
    exe=$(readlink "/proc/$(program_of "$1")/exe")
    echo "${exe#"$root"}"
    printf %s "$3" >&3' _ "$@" || fail "the program never opened $2 (status $?)"
}

# expect_unpacked_exe WHAT EXE NAME: EXE (a /proc/<pid>/exe target, seen from the root) is
# the program NAME in an unpack directory of the launcher: not the loader, not the packed file.
expect_unpacked_exe() {
  [[ "$2" =~ ^/tmp/onefile_[0-9]+_[0-9]+_[0-9]+/$3$ ]] ||
    fail "$1: /proc/self/exe is [$2], not $3 in the unpack directory"
}

# report NAME PACKED_FILE PACKED_MS DIRECT_MS: one line for the notes, asserting nothing.
report() {
  echo "$1: packed file $(stat -c %s "$2") bytes; start-up median ${3} ms packed, ${4} ms direct"
}

# median_ms COMMAND...: the median wall time of $median_runs runs of COMMAND (an odd number,
# default five), in milliseconds, with its output thrown away. Fails when a run fails.
median_ms() {
  local times=() start end run runs=${median_runs:-5}
  for ((run = 0; run < runs; run++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || fail "timing run failed: $*"
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  local middle
  middle=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")
  printf '%d.%d' $((middle / 1000)) $((middle % 1000 / 100))
}
