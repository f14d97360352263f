#!/bin/bash
# Keeps the bash completion in step with the command: for the command and
# every command under it, as `kvalt ... --help` lists them, completing an
# empty word offers exactly the options and commands the help lists.
# Usage: completion_test.sh KVALT COMPLETION_SCRIPT
set -u
kvalt="$1"
# shellcheck disable=SC1090
source "$2" || { echo "cannot read the completion script $2"; exit 1; }

# The section of a help text (Options:, Subcommands:) up to its blank line.
section() { awk -v s="$1" '$0 == s {f = 1; next} f && /^$/ {f = 0} f'; }

# What the help of the command words "$@" lists: options and commands.
# kvalt help takes a command's name, so it offers kvalt's commands too.
listed() {
  local help
  help=$("$kvalt" "$@" --help) || { echo "kvalt $* --help failed" >&2; return 1; }
  printf '%s\n' "$help" | section "Options:" | awk '/^  -/ {print $1}' | tr ',' '\n'
  printf '%s\n' "$help" | section "Subcommands:" | awk '/^  [a-z]/ {print $1}'
  if [[ "$*" == help ]]; then
    "$kvalt" --help | section "Subcommands:" | awk '/^  [a-z]/ && $1 != "help" {print $1}'
  fi
}

# What the completion offers after the command words "$@".
offered() {
  COMP_WORDS=(kvalt "$@" "")
  COMP_CWORD=$(($# + 1))
  COMPREPLY=()
  _kvalt
  printf '%s\n' "${COMPREPLY[@]}"
}

failures=0
checked=0
check() {
  local want got
  want=$(listed "$@" | sort -u) || { failures=$((failures + 1)); return; }
  got=$(offered "$@" | sort -u)
  checked=$((checked + 1))
  if [[ "$want" != "$got" ]]; then
    echo "kvalt $*: the help and the completion differ (< help, > completion):"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got")
    failures=$((failures + 1))
  fi
  # The commands under this one, in turn.
  local sub
  for sub in $("$kvalt" "$@" --help | section "Subcommands:" | awk '/^  [a-z]/ {print $1}'); do
    check "$@" "$sub"
  done
}
check

# The fixed values of --on-error, as the help of close lists them.
values=$("$kvalt" close --help | sed -n 's/.*--on-error TEXT:{\([^}]*\)}.*/\1/p' | tr ',' '\n' | sort)
COMP_WORDS=(kvalt close --on-error "")
COMP_CWORD=3
_kvalt
got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
if [[ -z "$values" || "$values" != "$got" ]]; then
  echo "--on-error: the help lists '${values//$'\n'/ }', the completion offers '${got//$'\n'/ }'"
  failures=$((failures + 1))
fi

# After kvalt help settings, the commands of settings.
COMP_WORDS=(kvalt help settings "")
COMP_CWORD=3
_kvalt
want=$("$kvalt" settings --help | section "Subcommands:" | awk '/^  [a-z]/ {print $1}' | sort)
got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
if [[ "$want" != "$got" ]]; then
  echo "kvalt help settings: the help lists '${want//$'\n'/ }', the completion offers '${got//$'\n'/ }'"
  failures=$((failures + 1))
fi

if ((checked < 2)); then
  echo "the help of $kvalt listed no commands"
  exit 1
fi
echo "checked $checked commands' help against the completion; $failures differ"
((failures == 0))
