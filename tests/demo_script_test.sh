#!/bin/bash
# scripts/demo makes the demo payroll, closes its period and ends by saying
# how to undo that close, in commands that run as printed from the
# repository root; it never offers the close it has just run. The script
# runs from a copy of itself beside a scripts/setup that installs nothing,
# a cmake that builds nothing and the built command in build/release.
# Usage: demo_script_test.sh <source root> <kvalt command>
set -u
root=$1
kvalt=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/repo/build/release" "$work/bin"
cp "$root/scripts/demo" "$root/scripts/jobs.sh" "$work/repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
ln -s "$kvalt" "$work/repo/build/release/kvalt"
chmod +x "$work/bin/cmake" "$work/repo/scripts/setup"

failures=0
fail() { echo "$1"; echo "$out" | sed 's/^/    /'; failures=$((failures + 1)); }
out=$(cd "$work" && PATH="$work/bin:$PATH" sh repo/scripts/demo 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "scripts/demo exited with $status"
grep -q "^close of process CIERRE01, payroll 01/01, period 2026/12/1 finished" <<<"$out" ||
  fail "the demo's period was not closed"
! grep -q "kvalt close" <<<"$out" || fail "a close offered after the close"
# Every command the script offers runs from the repository root, the
# reversal first, as printed.
mapfile -t offered < <(grep -E '^ +build/release/kvalt ' <<<"$out")
[ "${#offered[@]}" -gt 0 ] || fail "no command offered"
grep -q "kvalt reverse" <<<"${offered[0]:-}" || fail "the first command offered is no reversal"
for c in "${offered[@]}"; do
  r=$(cd "$work/repo" && eval "$c" 2>&1) || fail "the offered command failed: $c
$r"
done
left=$(cd "$work/repo" && build/release/kvalt journal --db demo.db --summary 2>&1)
grep -q "^no entries" <<<"$left" || fail "the offered reversal left the journal with
$left"
[ "$failures" -eq 0 ] && echo "scripts/demo: closed the demo, and its offered commands ran"
exit $((failures > 0))
