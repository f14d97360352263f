#!/bin/sh
# Builds kvalt's Debian packages with scripts/package (lintian finding no
# error), installs them on this machine with dpkg -i, runs the demo, a close
# and its reversal with the installed command, builds the example host
# against the installed libkvalt-dev through find_package and through
# pkg-config and runs it, then purges the packages and finds nothing left.
#   debian_package_test.sh SOURCE WORK
# Installing needs root (as in CI): other users are told so and the test is
# skipped (exit 77).
set -eu
source=$1
work=$2
packages="kvalt libkvalt-dev libkvalt0"

fail() {
  echo "debian_package_test: $*" >&2
  exit 1
}
status_of() {
  dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true
}

if [ "$(id -u)" -ne 0 ]; then
  echo "debian_package_test: skipped: installing the packages with dpkg -i needs root," \
    "and this runs as $(id -un); run the suite as root (as .ci/run does) to include it"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
# Built before the lock is taken, so that two suites build at once and only
# the installs wait for each other.
"$source/scripts/package" "$work/out"
version=$(cd "$source" && dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debs=""
for p in libkvalt0 libkvalt-dev kvalt; do
  deb="$work/out/${p}_${version}_$arch.deb"
  [ -f "$deb" ] || fail "scripts/package made no $deb"
  debs="$debs $deb"
done
deb() { echo "$work/out/${1}_${version}_$arch.deb"; }

# What each package holds, and its dependencies as found from what it
# links (the library's database libraries among them).
contents() { dpkg-deb -c "$(deb "$1")" | awk '{ print $6 }' | sed 's|^\./|/|'; }
holds() {
  contents "$1" | grep -qx "$2" || fail "$1 does not hold $2: $(contents "$1")"
}
lacks() {
  ! contents "$1" | grep -q "$2" || fail "$1 holds $2, which is another package's"
}
lib=/usr/lib/$multiarch
holds libkvalt0 "$lib/libkvalt.so.0"
lacks libkvalt0 "libkvalt\.so$"
lacks libkvalt0 "^/usr/include"
lacks libkvalt0 "^/usr/bin"
holds libkvalt-dev "$lib/libkvalt.so"
holds libkvalt-dev /usr/include/kvalt/kit.h
holds libkvalt-dev /usr/include/kvalt/kvalt.h
holds libkvalt-dev "$lib/cmake/kvalt/kvaltConfig.cmake"
holds libkvalt-dev "$lib/pkgconfig/kvalt.pc"
holds libkvalt-dev /usr/share/doc/libkvalt-dev/examples/close_period.c
lacks libkvalt-dev "libkvalt\.so\.0"
holds kvalt /usr/bin/kvalt
holds kvalt /usr/share/man/man1/kvalt.1.gz
holds kvalt /usr/share/bash-completion/completions/kvalt
lacks kvalt "libkvalt\.so"
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
for d in libc6 libsqlite3-0 libpq5 libstdc++6; do
  depends libkvalt0 | grep -q "\(^\|, \)$d " || fail "libkvalt0 does not depend on $d: $(depends libkvalt0)"
done
depends kvalt | grep -q "libkvalt0 (= $version)" ||
  fail "kvalt does not depend on its own libkvalt0: $(depends kvalt)"
depends libkvalt-dev | grep -q "libkvalt0 (= $version)" ||
  fail "libkvalt-dev does not depend on its own libkvalt0: $(depends libkvalt-dev)"
# lintian ran in scripts/package; once more here, so that its words stand
# in the test's output.
lintian --fail-on error "$work/out/kvalt_${version}_$arch.changes" ||
  fail "lintian finds errors in the packages"

# One install at a time on the machine: dpkg takes no second, and a second
# suite would remove the packages under the first.
lockdir=/run/lock
[ -d "$lockdir" ] || lockdir=/tmp
exec 9>"$lockdir/kvalt-debian-package-test.lock"
flock 9
for p in $packages; do
  s=$(status_of "$p")
  if [ -n "$s" ] && [ "$s" != not-installed ]; then
    fail "$p is on this machine already ($s); the test installs and purges the packages," \
      "so it does not run over them: remove them with dpkg --purge $packages"
  fi
done
# dpkg, writing its output to the file $1; while apt or another dpkg holds
# dpkg's lock (dpkg does not wait for it), tried again for up to 5 minutes.
dpkg_logged() {
  log=$1
  shift
  tries=0
  until dpkg "$@" >"$log" 2>&1; do
    grep -q "dpkg frontend lock\|dpkg status database is locked" "$log" && [ "$tries" -lt 300 ] ||
      return 1
    tries=$((tries + 1))
    sleep 1
  done
}
purge() {
  # shellcheck disable=SC2086
  dpkg_logged "$work/purge.log" --purge $packages
}
trap 'purge || cat "$work/purge.log" >&2' EXIT
# shellcheck disable=SC2086
dpkg_logged "$work/install.log" -i $debs || {
  cat "$work/install.log" >&2
  fail "dpkg -i failed"
}
for p in $packages; do
  [ "$(status_of "$p")" = installed ] || fail "$p is not installed after dpkg -i: $(status_of "$p")"
done

# The installed command, with the installed library.
kvalt=/usr/bin/kvalt
"$kvalt" --version | grep -q "${version%-*}" || fail "kvalt --version: $("$kvalt" --version)"
# (by its real path: /lib is /usr/lib on a merged-/usr system)
loaded=$(ldd "$kvalt" | sed -n 's/^[[:space:]]*libkvalt\.so\.0 => \([^ ]*\) .*/\1/p')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$lib/libkvalt.so.0")" ] ||
  fail "the installed kvalt does not load $lib/libkvalt.so.0: $(ldd "$kvalt")"
cd "$work"
journal_entries() {
  "$kvalt" journal --db "$1" --no-pager | sed -n 's/^\([0-9][0-9]*\) entr.*/\1/p'
}
period="--process CIERRE01 --payroll-type 01 --payroll-class 01 --year 2026 --month 12 --period 1"
"$kvalt" demo --db demo.db --loans 200 --seed 3 >demo.log
sqlite3 demo.db "SELECT * FROM MSP ORDER BY EMPLEADO, N_PRESTAMO" >loans-before
# The packages are built without the fault hook: a KVALT_FAULT that would
# kill the close before its first write is not heard.
# shellcheck disable=SC2086
KVALT_FAULT=kill-before:1 "$kvalt" close --db demo.db $period --user ana >close.log 2>&1 || {
  cat close.log >&2
  fail "the installed kvalt close failed"
}
[ "$(journal_entries demo.db)" -gt 0 ] || fail "the close wrote no journal entry: $(cat close.log)"
sqlite3 demo.db "SELECT * FROM MSP ORDER BY EMPLEADO, N_PRESTAMO" >loans-closed
! cmp -s loans-before loans-closed || fail "the close left every loan as it was"
# shellcheck disable=SC2086
"$kvalt" reverse --db demo.db $period --user ana >reverse.log 2>&1 || {
  cat reverse.log >&2
  fail "the installed kvalt reverse failed"
}
[ "$(journal_entries demo.db)" = 0 ] || fail "the reversal left journal entries: $(cat reverse.log)"
sqlite3 demo.db "SELECT * FROM MSP ORDER BY EMPLEADO, N_PRESTAMO" >loans-after
cmp -s loans-before loans-after || fail "the reversal did not bring the loans back"

# The example host against the installed package, found where the system
# keeps it: by CMake's find_package and by pkg-config.
examples=/usr/share/doc/libkvalt-dev/examples
cmake -S "$examples" -B example >example-configure.log 2>&1 || {
  cat example-configure.log >&2
  fail "configuring the example host failed"
}
grep -qx "kvalt_DIR:PATH=$lib/cmake/kvalt" example/CMakeCache.txt ||
  fail "find_package(kvalt) did not take the package's: $(grep kvalt_DIR example/CMakeCache.txt)"
cmake --build example >example-build.log 2>&1 || {
  cat example-build.log >&2
  fail "building the example host failed"
}
# shellcheck disable=SC2046
cc -std=c11 -o close_period_pc "$examples/close_period.c" $(pkg-config --cflags --libs kvalt) ||
  fail "building the example host with pkg-config's flags failed"
for host in example/close_period ./close_period_pc; do
  rm -f host.db
  "$kvalt" demo --db host.db --loans 200 --seed 3 >/dev/null
  "$host" host.db CIERRE01 01 01 2026 12 1 ana >host-close.log 2>&1 ||
    fail "$host's close failed: $(cat host-close.log)"
  grep -q "status: 0" host-close.log || fail "$host's close said: $(cat host-close.log)"
  [ "$(journal_entries host.db)" -gt 0 ] || fail "$host's close wrote no journal entry"
  "$host" --reverse host.db CIERRE01 01 01 2026 12 1 ana >host-reverse.log 2>&1 ||
    fail "$host's reversal failed: $(cat host-reverse.log)"
  [ "$(journal_entries host.db)" = 0 ] || fail "$host's reversal left journal entries"
done

# Purged, nothing of them is left: no package known to dpkg, no file.
trap - EXIT
purge || {
  cat "$work/purge.log" >&2
  fail "dpkg --purge failed"
}
for p in $packages; do
  s=$(status_of "$p")
  [ -z "$s" ] || [ "$s" = not-installed ] || fail "$p is still known to dpkg after the purge: $s"
  for f in $(contents "$p"); do
    case "$f" in
      */) [ ! -d "$f" ] || [ -n "$(ls -A "$f")" ] || fail "$p left the empty folder $f" ;;
      *) [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$p left $f" ;;
    esac
  done
done
echo "debian_package_test: the packages of kvalt $version built, installed, ran and purged"
