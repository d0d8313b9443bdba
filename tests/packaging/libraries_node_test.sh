#!/usr/bin/env bash
# Node packed with --libraries (libstdc++, libgcc_s and the C library) runs in an empty root
# a script packed beside it, which forks itself with child_process.fork: parent and child are
# the same node in the unpack directory, by process.execPath and by /proc/self/exe.
# Usage: libraries_node_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
node=$(command -v node || command -v nodejs || echo /usr/bin/node)
need_root
need_program "$node"
onefile=$(realpath "$1")/onefile
start_root

pack_libraries "$tmp/node" "$node=node" "$(dirname "$0")/libraries_fork_self.js=fork_self.js"
put_in_root "$tmp/node"
status=0
output=$(in_root -e 'require(require("path").dirname(process.execPath) + "/fork_self.js")' 2>&1) ||
  status=$?
expect "node: status ($output)" 0 "$status"
field() { sed -n "s/^$1: //p" <<<"$output"; }
for process in parent child; do
  expect_unpacked_exe "node $process" "$(field "$process exe")" node
  expect "node $process: process.execPath" "$(field "$process exe")" "$(field "$process execPath")"
done
expect "node: the child's executable" "$(field "parent exe")" "$(field "child exe")"
expect "node: the child's exit" "0 null" "$(field "child exit")"
no_unpack_left_behind
report node "$tmp/node" "$(median_ms in_root -e 0)" "$(median_ms "$node" -e 0)"
echo "ok"
