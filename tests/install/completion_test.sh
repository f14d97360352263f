#!/bin/bash
# Keeps the bash completion in step with the command: for the command and
# every command under it, as `kvalt ... --help` lists them, completing an
# empty word offers exactly the options and commands the help lists (and,
# where a setting's name is asked for, the settings `kvalt settings list`
# shows); a path after --db or --report is a folder with its slash or a
# file; a setting's name completes also past the ':' that bash splits
# words at.
# Usage: completion_test.sh KVALT COMPLETION_SCRIPT
set -u
kvalt="$1"
# shellcheck disable=SC1090
source "$2" || { echo "cannot read the completion script $2"; exit 1; }
# compopt answers only inside a completion: here it is a no-op.
compopt() { :; }

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
"$kvalt" init --db "$work/k.db" >/dev/null || { echo "kvalt init failed"; exit 1; }
settings=$("$kvalt" settings list --db "$work/k.db" | awk '{print $1}')
if [[ -z "$settings" ]]; then
  echo "kvalt settings list showed no setting"
  exit 1
fi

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
  # A setting's name as the first word it takes.
  if printf '%s\n' "$help" | section "Positionals:" | grep -q '^ *name '; then
    printf '%s\n' "$settings"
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
# What the completion offers for the words "$@", the last the one in hand.
offered_for() {
  COMP_WORDS=(kvalt "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _kvalt
  printf '%s\n' "${COMPREPLY[@]}"
}
expect() {
  local want="$1" got
  shift
  got=$(offered_for "$@" | sort)
  if [[ "$want" != "$got" ]]; then
    echo "kvalt $*: the completion offers '${got//$'\n'/ }', not '${want//$'\n'/ }'"
    failures=$((failures + 1))
  fi
}
mkdir -p "$work/sub folder" "$work/sub2"
touch "$work/demo.db"
expect "$work/demo.db" close --db "$work/de"
expect "$work/sub folder/"$'\n'"$work/sub2/" close --db "$work/su"
expect "$work/sub2/" close --report "$work/sub2"
first=$(printf '%s\n' "$settings" | head -1)
expect "$first" settings get --db "$work/k.db" "${first:0:2}"
# Where ':' breaks words: TOLVA, ":" and the rest are three words, and what
# is offered is the part after the last ':'.
if [[ "$first" == *:* ]]; then
  expect "${first#*:}" settings set --db "$work/k.db" "${first%%:*}" : "$(echo "${first#*:}" | cut -c1-2)"
  expect "${first#*:}" settings get "${first%%:*}" :
fi
# After the name, set takes its value: no name again.
expect "" settings set --db "$work/k.db" "$first" "${first:0:2}"

if ((checked < 2)); then
  echo "the help of $kvalt listed no commands"
  exit 1
fi
echo "checked $checked commands' help against the completion; $failures differ"
((failures == 0))
