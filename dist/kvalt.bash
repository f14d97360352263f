# Bash completion of the kvalt command: its commands, the options of each,
# and the fixed values --on-error takes. Installed as
# share/bash-completion/completions/kvalt; the test BashCompletion keeps it
# in step with what `kvalt <command> --help` lists.

_kvalt() {
  local cur prev cmd sub i
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"

  local commands="init demo close reverse journal trace check settings"
  local period="--process --payroll-type --payroll-class --year --month --period"
  local run="--db $period --user --kind --trace --on-error --quiet --dry-run --report"

  # The first word that is no option is the command; after settings, the
  # next one is its own command.
  cmd=""
  sub=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      -*) ;;
      *)
        if [[ -z "$cmd" ]]; then
          cmd="${COMP_WORDS[i]}"
        elif [[ "$cmd" == settings && -z "$sub" ]]; then
          sub="${COMP_WORDS[i]}"
        fi
        ;;
    esac
  done

  case "$prev" in
    --on-error)
      mapfile -t COMPREPLY < <(compgen -W "ask stop continue" -- "$cur")
      return 0
      ;;
    --db | --report)
      # A SQLite file is a path; a PostgreSQL target is typed out.
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --process | --payroll-type | --payroll-class | --year | --month | --period | \
      --user | --kind | --loans | --seed | --tail | --jobs | --partition)
      return 0
      ;;
  esac

  local words
  case "$cmd" in
    "") words="-h --help --version $commands" ;;
    init) words="-h --help --db" ;;
    demo) words="-h --help --db --loans --seed" ;;
    close) words="-h --help $run --again --resume --jobs --partition" ;;
    reverse) words="-h --help $run" ;;
    journal) words="-h --help --db $period --summary" ;;
    trace) words="-h --help --db --tail" ;;
    check) words="-h --help --db $period" ;;
    settings)
      case "$sub" in
        "") words="-h --help get set list" ;;
        get | list) words="-h --help --db" ;;
        set) words="-h --help --db --force" ;;
        *) words="" ;;
      esac
      ;;
    *) words="" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}
complete -F _kvalt kvalt
