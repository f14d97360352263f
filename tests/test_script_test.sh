#!/bin/bash
# scripts/test says at its end, plainly, when the PostgreSQL half of the
# suite did not run and how to make it run, and exits with the suite's
# status (or 1 when the server it was asked for cannot be reached). The
# script runs from a copy of itself beside a scripts/setup that installs
# nothing, with cmake, ctest and psql replaced on the PATH by stand-ins
# that answer as each case says: no build, no server.
# Usage: test_script_test.sh <source root>
set -u
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$root/scripts/test" "$root/scripts/jobs.sh" "$work/repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/setup"
# The workflow ends with STUB_STATUS; the list of cases holds PostgreSQL's
# when STUB_PG_CASES is 1; the server answers when STUB_PSQL is "up".
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
exit "${STUB_STATUS:-0}"
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
echo "  Test   #1: Backends/CloseTest.Closes/sqlite"
[ "${STUB_PG_CASES:-0}" = 1 ] && echo "  Test   #2: Backends/CloseTest.Closes/postgresql"
exit 0
STUB
cat >"$work/bin/psql" <<'STUB'
#!/bin/sh
[ "${STUB_PSQL:-up}" = up ] && { echo 1; exit 0; }
echo 'psql: error: connection to server on socket "/nowhere/.s.PGSQL.5432" failed: No such file or directory' >&2
exit 2
STUB
chmod +x "$work"/bin/* "$work/repo/scripts/setup" "$work/repo/scripts/test"

failures=0
# name | KVALT_TEST_PG | STUB_PSQL | STUB_PG_CASES | STUB_STATUS | exit status | words the last lines hold ("" for no note)
cases=(
  "unset|||0|0|0|did not run: KVALT_TEST_PG is not set|KVALT_TEST_PG=\"dbname=kvalt_test\" scripts/test"
  "unset_failed_suite|||0|8|8|did not run: KVALT_TEST_PG is not set|"
  "unreachable|host=/nowhere dbname=x password=hunter2|down|1|0|1|cannot be reached|No such file or directory"
  "unreachable_failed_suite|host=/nowhere dbname=x|down|1|8|8|cannot be reached|"
  "built_without_it|dbname=x|up|0|0|1|the tests were built without|Remove build/default"
  "ran|dbname=x|up|1|0|0||"
  "ran_failed_suite|dbname=x|up|1|8|8||"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name pg psql pgcases status want words1 words2 <<<"$c"
  env=(env -u KVALT_TEST_PG PATH="$work/bin:$PATH" STUB_PSQL="$psql" STUB_PG_CASES="$pgcases"
       STUB_STATUS="$status")
  [ -n "$pg" ] && env+=(KVALT_TEST_PG="$pg")
  out=$("${env[@]}" sh "$work/repo/scripts/test" 2>&1)
  got=$?
  fail() { echo "case $name: $1"; echo "$out" | sed 's/^/    /'; failures=$((failures + 1)); }
  [ "$got" -eq "$want" ] || fail "exit status $got, not $want"
  if [ -z "$words1" ]; then
    ! grep -q "PostgreSQL half" <<<"$out" || fail "a note, where the PostgreSQL half ran"
  else
    for w in "The PostgreSQL half of the suite did not run" "$words1" "$words2"; do
      [ -z "$w" ] || grep -qF -- "$w" <<<"$out" || fail "no \"$w\" in the last lines"
    done
  fi
  ! grep -q hunter2 <<<"$out" || fail "the password of KVALT_TEST_PG shown"
done
[ "$failures" -eq 0 ] && echo "scripts/test: ${#cases[@]} cases as expected"
exit $((failures > 0))
