#!/usr/bin/env bash
# Debian's jq (libjq, libonig and the C library) packed with --libraries runs in an empty
# root: its filters on standard input give the installed jq's output and exit status, and
# the running program is jq in the unpack directory. Packed without --libraries, the tool
# names the libraries the target must provide; --no-library leaves one out, and the packed
# jq then stops at the loader.
# Usage: libraries_jq_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
jq=/usr/bin/jq
need_root
need_program $jq
onefile=$(realpath "$1")/onefile
start_root

pack_libraries "$tmp/jq" $jq
put_in_root "$tmp/jq"
expect "a filter" '"x"' "$(in_root -c '.a[2].b' <<<'{"a":[1,2,{"b":"x"}]}')"

# Arguments, input, and whether the installed jq fails (its statuses differ between
# versions): the packed jq's output and status must be the installed one's.
cases=(
  '-c sort_by(.n)|map(.n)' '[{"n":3},{"n":1},{"n":2}]' succeeds
  '-r .[]|ascii_upcase' '["caf\u00e9","b"]' succeeds
  '-n [limit(3;repeat(1))]|length' '' succeeds
  '-e .missing' '{}' fails
  '.' '{"a":' fails
  '.a|error' '{"a":"an error"}' fails
)
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  read -ra args <<<"${cases[i]}"
  input=${cases[i + 1]}
  direct_status=0
  direct=$(env -i $jq "${args[@]}" <<<"$input" 2>&1) || direct_status=$?
  [ $direct_status -eq 0 ] && outcome=succeeds || outcome=fails
  expect "installed jq ${args[*]}" "${cases[i + 2]}" "$outcome"
  status=0
  output=$(in_root "${args[@]}" <<<"$input" 2>&1) || status=$?
  expect "packed jq ${args[*]}: status" $direct_status $status
  expect "packed jq ${args[*]}" "$direct" "$output"
done

# /proc/<pid>/exe of the running jq, from outside, while it blocks opening a fifo.
mkfifo "$root/input"
"${in_root[@]}" -c .a /input >"$tmp/output" &
launcher=$!
exe=$(program_exe_at_fifo $launcher /input '{"a":42}')
wait $launcher || fail "packed jq reading a fifo: status $?"
expect "jq read from a fifo" 42 "$(cat "$tmp/output")"
expect_unpacked_exe jq "$exe" jq
rm "$root/input"
no_unpack_left_behind
report jq "$tmp/jq" "$(median_ms in_root --version)" "$(median_ms $jq --version)"

# Without --libraries: one warning that names the libraries jq needs from the target.
"$onefile" pack --level 3 -o "$tmp/jq-plain" $jq 2>"$tmp/warning" ||
  { cat "$tmp/warning" >&2; fail "pack without --libraries"; }
warnings=$(grep warning "$tmp/warning" || true)
[ "$(wc -l <<<"$warnings")" -eq 1 ] || fail "not one warning: $(cat "$tmp/warning")"
for library in libjq.so.1 libonig.so.5; do
  [[ "$warnings" == *"$library"* ]] || fail "the warning does not name $library: $warnings"
done
expect "entries without --libraries" jq "$("$onefile" list --json "$tmp/jq-plain" |
  $jq -r '[.entries[].name]|join(" ")')"

# --no-library: libonig stays out, and the loader can't find it in the root.
"$onefile" pack -q --level 3 --libraries --no-library 'libonig*' -o "$tmp/jq-no-onig" $jq
names=$("$onefile" list --json "$tmp/jq-no-onig" | $jq -r '.entries[].name')
grep -qx lib/libjq.so.1 <<<"$names" || fail "libjq.so.1 not packed: $names"
grep -q libonig <<<"$names" && fail "libonig packed despite --no-library: $names"
put_in_root "$tmp/jq-no-onig"
status=0
output=$(in_root --version 2>&1) || status=$?
expect "jq without libonig: status" 127 "$status"
[[ "$output" == *"libonig.so.5: cannot open shared object file"* ]] ||
  fail "jq without libonig: $output"
no_unpack_left_behind
echo "ok"
