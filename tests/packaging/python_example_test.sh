#!/usr/bin/env bash
# The Python recipe, examples/python/pack, with Debian's interpreter: its example packed
# with YAML's package and its C extension (when python3-yaml is there) runs with the
# caller's arguments after the packed one, and everything it loads (sys.path, modules,
# mapped files) comes from the unpack directory: on this machine, whose own Python and
# PYTHON* variables it must not use, and in a root that holds nothing but the packed file
# (as root only). A packed script passes its exit status.
# Usage: python_example_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
python=/usr/bin/python3
dist_packages=/usr/lib/python3/dist-packages
if ! "$python" -c 'import json, os, sysconfig
assert os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "os.py"))' 2>/dev/null; then
  skip "no Python with its standard library at $python (scripts/install-deps installs Debian's python3)"
fi
onefile=$(realpath "$1")/onefile
recipe=$(realpath "$2")/examples/python/pack
start_scratch

# The help is the recipe's own; wrong usage and a missing application write nothing.
help=$("$recipe" --help)
[[ "$help" == "Usage: examples/python/pack "* && "$help" == *"--package PATH"* ]] ||
  fail "--help is not the recipe's own: $help"
expect_refused "no -o" 2 "missing -o OUT" "$recipe" --onefile "$onefile" -q
expect_refused "a missing --app" 1 "--app $tmp/nowhere: no such file or directory" \
  "$recipe" --onefile "$onefile" --app "$tmp/nowhere" -q -o "$tmp/none"
[ ! -e "$tmp/none" ] || fail "a missing --app: $tmp/none was written"

packages=()
if "$python" -c 'import yaml; assert yaml.__with_libyaml__' 2>/dev/null; then
  packages=(--package "$dist_packages/yaml" --package "$dist_packages/_yaml")
  yaml_expected='{"a": [1, "b"]}, from {UNPACK}/python/lib/python3.11/dist-packages/yaml/__init__.py, C extension True'
else
  echo "SKIP part: no python3-yaml with its C extension: YAML's package is not packed"
  yaml_expected="not packed (examples/python/pack --package DIR adds a package)"
fi
start=$(date +%s%N)
"$recipe" --python $python --onefile "$onefile" ${packages[@]+"${packages[@]}"} \
  --arg packed -q --level 3 -o "$tmp/hello"
pack_ms=$((($(date +%s%N) - start) / 1000000))

# check_example WHERE OUTPUT: the example's report of a run with the arguments
# one "two words".
check_example() {
  local unpacked
  unpacked=$(example_unpack_dir "$1" "$2")
  local want=(
    "Hello from Python $("$python" -c 'import platform; print(platform.python_version())')."
    "unpacked in: $unpacked"
    "sys.prefix: $unpacked/python"
    "sys.path outside the unpack directory: []"
    "modules outside the unpack directory: []"
    "files mapped outside the unpack directory: []"
    "sqlite3: 42"
    "ssl: PROTOCOL_TLS_CLIENT"
    "sha256: ba7816bf8f01cfea"
    "yaml: ${yaml_expected//\{UNPACK\}/$unpacked}"
    'arguments: ["packed", "one", "two words"]'
  )
  expect "$1" "$(printf '%s\n' "${want[@]}")" "$2"
}

# On this machine, with the caller's settings pointing at its Python and at a directory
# whose sitecustomize would print if the interpreter read it.
mkdir "$tmp/host-path"
echo 'print("the caller'"'"'s PYTHONPATH was read")' >"$tmp/host-path/sitecustomize.py"
output=$(env -i PYTHONHOME=/usr PYTHONPATH="$tmp/host-path" PYTHONPLATLIBDIR=lib64 \
  PYTHONPYCACHEPREFIX="$tmp/host-path" "$tmp/hello" one "two words" 2>&1) ||
  fail "on this machine: status $?: $output"
# The C library opens the host's locale and gconv files by their absolute paths, where they
# exist: they are the only files outside that a run on this machine may map.
check_example "on this machine" "$(sed -E "/^files mapped/ {
  s#'/usr/lib/(locale|x86_64-linux-gnu/gconv)/[^']*'(, )?##g; s#, \]#]#; }" <<<"$output")"
unpacked=$(example_unpack_dir "on this machine" "$output")
[ ! -e "$unpacked" ] || fail "the unpack directory $unpacked is left behind"

# One script, run as it is, ends with the status it gives; an --env of a variable that the
# recipe sets takes its place.
printf '%s\n' 'import os, sys' 'print(sys.argv[1:], os.path.basename(os.environ["PYTHONPATH"]))' \
  'sys.exit(int(sys.argv[1]))' >"$tmp/status.py"
"$recipe" --python $python --onefile "$onefile" --app "$tmp/status.py" \
  --env 'PYTHONPATH={UNPACK_DIR}/extra' -q --level 3 -o "$tmp/status"
status=0
output=$(env -i "$tmp/status" 7 "two words") || status=$?
expect "a script's exit status" 7 "$status"
expect "a script's arguments" "['7', 'two words'] extra" "$output"

run_example_in_root "$tmp/hello"

median_runs=11
packed_ms=$(median_ms "${packed_run[@]}")
direct_ms=$(median_ms $python -s -B "$(dirname "$recipe")/app/main.py")
echo "python recipe (nproc $(nproc)): packed in ${pack_ms} ms at level 3;" \
  "$(report "start-up" "$tmp/hello" "$packed_ms" "$direct_ms")"
echo "ok"
