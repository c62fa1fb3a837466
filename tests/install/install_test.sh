#!/usr/bin/env bash
# Installs this build (device tree and SDK) into a temp root and uses the SDK as
# a plug-in author with only its package does: builds the plug-in template from
# the SDK's doc folder through find_package, and its source through pkg-config
# as C and as C++ (the hello example of docs/plugin-authors.md must be that
# source); runs the installed core with it in a scratch folder under the
# installed daemon stand-in, feeds it and stops it; and runs the installed
# checker on it. Also checks the pkg-config file: relative to its own place in
# a tree installed elsewhere, /usr in one installed under "/".
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$root" >/dev/null
core="$root/opt/dvrcore/dvrcore"
[ -x "$core" ] || fail "no installed core at $core"
[ -f "$root/opt/dvrcore/plugins/LogPI.so" ] || fail "no installed LogPI"
daemon="$root/usr/bin/dvrdaemon"
[ -x "$daemon" ] || fail "no installed daemon stand-in at $daemon"
[ -f "$root/usr/include/dvrcore/h264_frame.h" ] || fail "no installed <dvrcore/h264_frame.h>"
template="$root/usr/share/doc/dvrcore-sdk/template"
[ -f "$template/CMakeLists.txt" ] && [ -f "$template/hello.c" ] || fail "no plug-in template in $template"

# The template, copied out as an author copies it, built against the installed
# SDK through find_package: hello.so, no "lib" prefix.
cp -r "$template" "$root/hello"
cmake -S "$root/hello" -B "$root/hello-build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$root/hello-build" >/dev/null
[ -f "$root/hello-build/hello.so" ] || fail "the template did not build hello.so"

# pkg-config: a tree installed outside "/" finds its headers from the file's
# own place; one installed under "/", as the packages are, names /usr.
pc="$root/usr/share/pkgconfig/dvrcore-sdk.pc"
# shellcheck disable=SC2016 # the line as written in the file
grep -qx 'prefix=${pcfiledir}/../..' "$pc" || fail "$pc: $(head -1 "$pc"), not relative to the file"
DESTDIR="$root/staged" cmake --install "$build" --prefix / --component sdk >/dev/null
staged_pc="$root/staged/usr/share/pkgconfig/dvrcore-sdk.pc"
grep -qx 'prefix=/usr' "$staged_pc" || fail "installed under /: $(head -1 "$staged_pc"), not prefix=/usr"
cflags=$(PKG_CONFIG_PATH="$root/usr/share/pkgconfig" pkg-config --cflags dvrcore-sdk)

# The template's source compiles as C and as C++, warnings as errors, and the
# hello example of the plug-in authors' page is that source, so the page shows
# a plug-in that compiles both ways.
# shellcheck disable=SC2086 # the flags are words
cc -x c -std=c11 -pedantic-errors -Wall -Wextra -Werror $cflags -shared -fPIC "$template/hello.c" -o "$root/hello-c.so" ||
  fail "the template does not compile as C through pkg-config"
# shellcheck disable=SC2086
c++ -x c++ -std=c++20 -pedantic-errors -Wall -Wextra -Werror $cflags -shared -fPIC "$template/hello.c" \
  -o "$root/hello-cxx.so" || fail "the template does not compile as C++"
for so in hello-c.so hello-cxx.so; do
  exports=$(nm -D --defined-only "$root/$so" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
  [ "$exports" = "Close Load OnEvent Open Unload " ] || fail "$so exports: $exports"
done
doc="$source/docs/plugin-authors.md"
# The first C block after the line that names the template's source.
awk '/template\/hello\.c/ {armed = 1} armed && /^```c$/ {inside = 1; next} inside && /^```$/ {exit} inside {print}' \
  "$doc" >"$root/doc-hello.c"
diff -u "$root/doc-hello.c" "$template/hello.c" || fail "the hello example of $doc is not the template's hello.c"

# The core on a desk, as the page shows it: a copy of the installed core with
# LogPI and the plug-in in a scratch folder, run by the installed daemon
# stand-in, fed a packet and then the stop packet. The core writes its files
# in the scratch folder and stops; the stand-in exits with its status.
desk="$root/desk"
mkdir -p "$desk/plugins"
cp "$core" "$desk/"
cp "$root/opt/dvrcore/plugins/LogPI.so" "$root/hello-build/hello.so" "$desk/plugins/"
status=0
out=$(cd "$desk" && printf 'send 0x80 0x100 hi\nsleep 500\nstop\n' |
  timeout 60 "$daemon" -j packets.txt ./dvrcore 2>&1) || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "the daemon stand-in exited with $status, not 0 after the stop packet"
grep -q "Loaded plugin 80:hello" <<<"$out" || fail "the core did not load the plug-in"
grep -q "Unloading 80:hello" <<<"$out" || fail "the plug-in was not unloaded"
# The line the plug-in posts through the installed helpers, written under its
# own tag (a post with another source would be tagged otherwise, or dropped).
grep -Eq "hello[^ ]* opened, id 80, logging through the SDK helpers" <<<"$out" ||
  fail "the plug-in's log line, posted with the SDK helpers, is missing"
for f in core.xml LogPI.log packets.txt; do
  [ -f "$desk/$f" ] || fail "$f is not in the scratch folder the core ran in"
done

# The checker as a plug-in author runs it: no -l, so it must find the LogPI
# installed with it (usr/bin -> usr/lib/dvrcore), not another one on the machine.
checker="$root/usr/bin/dvrcore-plugin-check"
[ -x "$checker" ] || fail "no installed checker at $checker"
[ -f "$root/usr/lib/dvrcore/LogPI.so" ] || fail "no LogPI installed with the checker"
status=0
report=$("$checker" -k "$root/check" "$root/hello-build/hello.so" 2>&1) || status=$?
echo "$report"
[ "$status" -eq 0 ] || fail "the installed checker exited with $status"
grep -qx "hello.so: no fault found" <<<"$report" || fail "the checker's verdict on hello.so is missing"
cmp -s "$root/check/plugins/LogPI.so" "$root/usr/lib/dvrcore/LogPI.so" ||
  fail "the checker did not load the LogPI installed beside it"
echo "installed SDK, daemon stand-in, core and checker: ok"
