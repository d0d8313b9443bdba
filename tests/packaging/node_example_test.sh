#!/usr/bin/env bash
# The Node recipe, examples/node/pack: its example, with a pure-JavaScript package in
# node_modules and, where a compiler and the Node headers are there, a native addon, runs
# with the caller's arguments after the packed one, and everything it loads (modules and
# mapped files) comes from the unpack directory: on this machine, where the caller's
# NODE_OPTIONS and NODE_PATH must not reach it, and in a root that holds nothing but the
# packed file (as root only). A packed script passes its exit status.
# Usage: node_example_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
node=$(command -v node || command -v nodejs || echo /usr/bin/node)
need_program "$node"
onefile=$(realpath "$1")/onefile
example=$(realpath "$2")/examples/node
recipe=$example/pack
start_scratch

# The help is the recipe's own; wrong usage and a missing script write nothing.
help=$("$recipe" --help)
[[ "$help" == "Usage: examples/node/pack "* && "$help" == *"--app DIR|FILE"* ]] ||
  fail "--help is not the recipe's own: $help"
expect_refused "-o without a value" 2 "option -o needs a value" "$recipe" --onefile "$onefile" -o
mkdir "$tmp/empty-app"
expect_refused "an application without its script" 1 "no index.js in it" \
  "$recipe" --onefile "$onefile" --app "$tmp/empty-app" -q -o "$tmp/none"
[ ! -e "$tmp/none" ] || fail "an application without its script: $tmp/none was written"

# The example with its dependencies installed as npm installs them: copies in node_modules.
cp -R "$example/app" "$tmp/app"
mkdir "$tmp/app/node_modules"
cp -R "$example/packages/greeting" "$tmp/app/node_modules/"
headers=$(dirname "$(dirname "$(realpath "$node")")")/include/node
if command -v "${CC:-cc}" >/dev/null && [ -f "$headers/node_api.h" ]; then
  addon=$tmp/app/node_modules/native-sum
  cp -R "$example/packages/native-sum" "$addon"
  mkdir -p "$addon/build/Release"
  "${CC:-cc}" -shared -fPIC -O2 -I"$headers" -o "$addon/build/Release/sum.node" "$addon/sum.c"
  sum_expected=5
else
  echo "SKIP part: no compiler or no $headers/node_api.h (libnode-dev): no native addon"
  sum_expected="not built (needs a compiler and the Node headers)"
fi
start=$(date +%s%N)
"$recipe" --node "$node" --onefile "$onefile" --app "$tmp/app" --arg packed -q --level 3 \
  -o "$tmp/hello"
pack_ms=$((($(date +%s%N) - start) / 1000000))

# check_example WHERE OUTPUT: the example's report of a run with the arguments
# one "two words".
check_example() {
  local unpacked
  unpacked=$(example_unpack_dir "$1" "$2")
  local want=(
    "Hello from Node $("$node" --version)."
    "unpacked in: $unpacked"
    "node: $unpacked/node/bin/node"
    "modules outside the unpack directory: []"
    "files mapped outside the unpack directory: []"
    "greeting: Hello, packed, from node_modules/greeting/index.js."
    "native-sum: $sum_expected"
    'arguments: ["packed","one","two words"]'
  )
  expect "$1" "$(printf '%s\n' "${want[@]}")" "$2"
}

# On this machine, with the caller's NODE_OPTIONS requiring a file that would print, and
# NODE_PATH naming a directory with a greeting of its own.
echo 'console.log("the caller'"'"'s NODE_OPTIONS were read")' >"$tmp/host.js"
mkdir -p "$tmp/host_modules/greeting"
echo 'exports.greet = () => "the caller'"'"'s NODE_PATH was read"' >"$tmp/host_modules/greeting/index.js"
output=$(env -i NODE_OPTIONS="--require $tmp/host.js" NODE_PATH="$tmp/host_modules" \
  "$tmp/hello" one "two words" 2>&1) || fail "on this machine: status $?: $output"
check_example "on this machine" "$output"
unpacked=$(example_unpack_dir "on this machine" "$output")
[ ! -e "$unpacked" ] || fail "the unpack directory $unpacked is left behind"

# One script, run as it is, ends with the status it gives; a module it lacks is not found
# through the caller's NODE_PATH.
printf '%s\n' 'let greeting = "not found";' \
  'try { greeting = require("greeting").greet(); } catch (error) {}' \
  'console.log(JSON.stringify(process.argv.slice(2)), greeting);' \
  'process.exit(Number(process.argv[2]));' >"$tmp/status.js"
"$recipe" --node "$node" --onefile "$onefile" --app "$tmp/status.js" -q --level 3 -o "$tmp/status"
status=0
output=$(env -i NODE_PATH="$tmp/host_modules" "$tmp/status" 7 "two words") || status=$?
expect "a script's exit status" 7 "$status"
expect "a script's arguments" '["7","two words"] not found' "$output"

run_example_in_root "$tmp/hello"

median_runs=11
packed_ms=$(median_ms "${packed_run[@]}")
direct_ms=$(median_ms "$node" "$tmp/app/cli.js")
echo "node recipe (nproc $(nproc)): packed in ${pack_ms} ms at level 3;" \
  "$(report "start-up" "$tmp/hello" "$packed_ms" "$direct_ms")"
echo "ok"
