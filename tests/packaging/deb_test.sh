#!/usr/bin/env bash
# Builds the Debian package from a build directory, unpacks it into a scratch root with
# dpkg -x, and uses the unpacked files as an installed onefile: packs and runs the demo, and
# builds the consumer project against the unpacked CMake package.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing (scripts/install-deps installs it)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log" >&2; fail "cpack"; }
deb=$tmp/out/onefile_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb") in: $(ls "$tmp/out")"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libzstd1; do
  [[ "$depends" == *"$package ("* ]] || fail "Depends lacks $package: $depends"
done

root=$tmp/root
dpkg -x "$deb" "$root"
for file in usr/bin/onefile usr/lib/onefile/launcher usr/share/man/man1/onefile.1 \
  usr/lib/cmake/onefile/onefile-config.cmake usr/lib/cmake/onefile/onefile-config-version.cmake; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
# The aarch64 launcher, where the build made one, goes beside the x86-64 one as it is.
if [ -f "$build/launcher-aarch64" ]; then
  cmp "$build/launcher-aarch64" "$root/usr/lib/onefile/launcher-aarch64" ||
    fail "the package's /usr/lib/onefile/launcher-aarch64 is not the build's"
  # The unpacked tool finds it there for a file packed for aarch64.
  printf '#!/bin/sh\necho hi\n' >"$tmp/script"
  chmod +x "$tmp/script"
  "$root/usr/bin/onefile" pack -q -1 --target aarch64 -o "$tmp/script.arm" "$tmp/script"
  [[ "$("$root/usr/bin/onefile" list "$tmp/script.arm")" == *" for aarch64" ]] ||
    fail "the unpacked tool packed --target aarch64 with another launcher"
fi

# The unpacked tool finds the launcher beside its own bin directory.
"$root/usr/bin/onefile" pack -q -1 -o "$tmp/hello" "$build/demo/demo_app" "$source/examples/demo/files"
output=$("$tmp/hello" first "second argument")
for line in "Hello from the demo application." "  argv[2] = second argument" \
  "  greeting.txt (" "  data/numbers.txt ("; do
  [[ "$output" == *"$line"* ]] || fail "the demo's output lacks [$line]: $output"
done

bash "$source/tests/packaging/consumer_test.sh" --prefix "$root/usr"
