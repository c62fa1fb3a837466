#!/usr/bin/env bash
# Installs this build (device tree and SDK) into a temp root, builds an
# out-of-tree plug-in against the installed SDK alone (its helpers included),
# checks that the installed core loads it and writes the line it logs, and that
# the installed checker, with the LogPI installed beside it, finds no fault in it.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

cmake --install "$build" --prefix "$root" >/dev/null
core="$root/opt/dvrcore/dvrcore"
[ -x "$core" ] || { echo "no installed core at $core"; exit 1; }
[ -f "$root/opt/dvrcore/plugins/LogPI.so" ] || { echo "no installed LogPI"; exit 1; }

cmake -S "$source/tests/install/hello" -B "$root/hello-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$root/hello-build" >/dev/null
cp "$root/hello-build/hello.so" "$root/opt/dvrcore/plugins/"

# Without a daemon pipe the core loads, opens, closes and unloads its plug-ins
# and exits with 0.
mkdir "$root/work"
out=$(cd "$root/work" && "$core" 2>&1)
echo "$out"
grep -q "Loaded plugin 20:hello" <<<"$out" || { echo "the installed core did not load the plug-in"; exit 1; }
grep -q "Unloading 20:hello" <<<"$out" || { echo "the plug-in was not unloaded"; exit 1; }
# The line the plug-in posts through the installed helpers, written under its
# own tag (a post with another source would be tagged otherwise, or dropped).
grep -Eq "hello[^ ]* opened, id 20, logging through the SDK helpers" <<<"$out" ||
  { echo "the plug-in's log line, posted with the SDK helpers, is missing"; exit 1; }

# The checker as a plug-in author runs it: no -l, so it must find the LogPI
# installed with it (usr/bin -> usr/lib/dvrcore), not another one on the machine.
checker="$root/usr/bin/dvrcore-plugin-check"
[ -x "$checker" ] || { echo "no installed checker at $checker"; exit 1; }
[ -f "$root/usr/lib/dvrcore/LogPI.so" ] || { echo "no LogPI installed with the checker"; exit 1; }
status=0
report=$("$checker" -k "$root/check" "$root/hello-build/hello.so" 2>&1) || status=$?
echo "$report"
[ "$status" -eq 0 ] || { echo "the installed checker exited with $status"; exit 1; }
grep -qx "hello.so: no fault found" <<<"$report" || { echo "the checker's verdict on hello.so is missing"; exit 1; }
cmp -s "$root/check/plugins/LogPI.so" "$root/usr/lib/dvrcore/LogPI.so" ||
  { echo "the checker did not load the LogPI installed beside it"; exit 1; }
echo "installed SDK, core and checker: ok"
