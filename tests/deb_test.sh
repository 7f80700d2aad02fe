#!/usr/bin/env bash
# The Debian package: makes it with cpack from a release build and checks it with lintian and dpkg-deb; then, on a
# machine that may be changed, installs it with apt-get, runs `korvane -h`, starts the installed program in dry run
# with a settings folder and home of its own, uninstalls and removes it, and finds nothing of it left.
#   tests/deb_test.sh [build folder]     (default build/release, which the release preset builds for /usr)
# Installing changes the system, so it runs only when CI=true (a disposable machine) or KORVANE_TEST_DEB=1 (sudo is
# used when not root); otherwise that half is skipped with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
fail() { echo "deb: FAILED: $*" >&2; exit 1; }

version=$(sed -n 's/^KORVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
deb="$build/korvane_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd "$build" && cpack -G DEB >"$log" 2>&1) || { cat "$log" >&2; fail "cpack could not make the package"; }
[ -f "$deb" ] || fail "cpack made no $deb"

# lintian reports every tag; errors fail the test. (Root is where CI runs it; its warning about that says nothing.)
lintian --fail-on error "$deb" 2> >(grep -v 'running with root privileges' >&2) || fail "lintian found errors in $deb"

contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for f in ./usr/bin/korvane ./usr/share/applications/korvane.desktop ./usr/share/icons/hicolor/64x64/apps/korvane.png \
  ./usr/share/man/man1/korvane.1.gz ./usr/share/doc/korvane/copyright; do
  grep -qxF "$f" <<<"$contents" || fail "$f is not in the package"
done
[ "$(dpkg-deb --field "$deb" Recommends)" = "wl-clipboard, xdg-utils" ] ||
  fail "Recommends is '$(dpkg-deb --field "$deb" Recommends)'"
grep -q 'libssl3' <<<"$(dpkg-deb --field "$deb" Depends)" || fail "Depends has no library dependencies"

if [ "${CI:-}" != true ] && [ "${KORVANE_TEST_DEB:-}" != 1 ]; then
  echo "deb: $deb made, lintian clean; installing it skipped (it changes this system: set KORVANE_TEST_DEB=1 to run it)"
  exit 0
fi
installedNow() { [ "$(dpkg-query -W -f='${Status}' korvane 2>/dev/null)" = "install ok installed" ]; }
if installedNow; then
  fail "a korvane package is already installed here; the test would replace and remove it"
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt() {
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=600 "$@" >"$log" 2>&1 ||
    { cat "$log" >&2; return 1; }
}
tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  if installedNow; then apt purge -y korvane || true; fi
  rm -rf "$tmp" "$log"
}
trap cleanup EXIT
# Where a package or its triggers could leave something behind.
ours() {
  find /usr/bin /usr/share/applications /usr/share/icons/hicolor /usr/share/man/man1 /usr/share/doc /etc /opt \
    /var/lib/dpkg/info -iname '*korvane*' 2>/dev/null | sort
}
before=$(ours)

# Recommended tools are left out: the test must not depend on what the package archive can deliver.
apt install -y --no-install-recommends "$deb" || fail "apt-get could not install $deb"
installed=$(dpkg -L korvane)
[ -x /usr/bin/korvane ] || fail "/usr/bin/korvane is not there"
help=$(/usr/bin/korvane -h 2>&1) || fail "korvane -h ended with status $?"
grep -q -- '-uninstall' <<<"$help" || fail "korvane -h printed: $help"

# The installed program in dry run, no desktop, its own home and settings; the relay is unreachable on purpose.
run() {
  env -i PATH=/usr/bin:/bin HOME="$tmp/home" KORVANE_CONFIG_DIR="$tmp/settings" KORVANE_DRY_RUN=1 \
    /usr/bin/korvane --background --server http://127.0.0.1:9 "$@"
}
mkdir "$tmp/home"
run >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/settings/instance.json" ] && break; sleep 0.05; done
[ -s "$tmp/settings/instance.json" ] || fail "the installed korvane did not start: $(cat "$tmp/out")"
grep -q "starting" "$tmp/settings/app.log" || fail "no start line in app.log"
# Only the copy in the folder it was built for writes the login item: this proves the package put it there.
grep -qx "Exec=/usr/bin/korvane --daemon --background" "$tmp/home/.config/autostart/korvane.desktop" ||
  fail "the installed copy wrote no autostart entry for /usr/bin/korvane"

out=$(run --uninstall 2>/dev/null) || fail "korvane --uninstall ended with status $?"
grep -q "apt remove korvane" <<<"$out" || fail "--uninstall said: $out"
wait "$pid" || fail "the running copy ended with status $? when asked to quit"
pid=""
[ ! -e "$tmp/settings" ] && [ ! -e "$tmp/home/.config/autostart/korvane.desktop" ] ||
  fail "--uninstall left settings or the autostart entry"

apt remove -y korvane || fail "apt-get could not remove korvane"
status=$(dpkg-query -W -f='${Status}' korvane 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "dpkg still has korvane as '$status'"
while read -r f; do
  if [ -f "$f" ]; then fail "$f is left after removing the package"; fi
done <<<"$installed"
after=$(ours)
[ "$before" = "$after" ] || fail "left after removing the package: $(comm -13 <(echo "$before") <(echo "$after"))"
echo "deb: $deb made, lintian clean, installed, ran, removed; nothing left"
