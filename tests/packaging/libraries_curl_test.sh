#!/usr/bin/env bash
# Debian's curl, with its thirty-odd libraries (TLS, Kerberos, LDAP, compression), packed
# with --libraries runs in an empty root: --version reports what the installed curl reports,
# a file:// download of a file in the root and of a fifo gives their bytes, and the running
# program is curl in the unpack directory. The file lies in the root, not in the archive, so
# that its path is one the caller knows before the launcher picks the unpack directory.
# Usage: libraries_curl_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
curl=/usr/bin/curl
need_root
need_program $curl
onefile=$(realpath "$1")/onefile
start_root

pack_libraries "$tmp/curl" $curl
put_in_root "$tmp/curl"
expect "curl --version" "$(env -i $curl --version)" "$(in_root --version)"

# Two downloads in one run: a file, then a fifo, whose opening tells that curl runs.
printf 'a file in the root\n' >"$root/data.txt"
mkfifo "$root/input"
"${in_root[@]}" -sS file:///data.txt file:///input >"$tmp/output" 2>&1 &
launcher=$!
exe=$(program_exe_at_fifo $launcher /input $'from the fifo\n')
wait $launcher || fail "packed curl: status $?: $(cat "$tmp/output")"
expect "curl file:// downloads" $'a file in the root\nfrom the fifo' "$(cat "$tmp/output")"
expect_unpacked_exe curl "$exe" curl
rm "$root/input" "$root/data.txt"
no_unpack_left_behind
report curl "$tmp/curl" "$(median_ms in_root --version)" "$(median_ms $curl --version)"
echo "ok"
