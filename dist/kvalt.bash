# Bash completion of the kvalt command: its commands, the options of each,
# the fixed values --on-error takes, paths after --db and --report, and the
# names of the settings kvalt reads. Installed as
# share/bash-completion/completions/kvalt; the test BashCompletion keeps it
# in step with what `kvalt <command> --help` and `kvalt settings list` list.

# The settings a run reads, as `kvalt settings list` shows them.
_kvalt_settings="TOLVA:Debug"

# Paths for the word in hand: a folder with its slash and no space after it,
# so that the path can go on; a file with a space.
_kvalt_paths() {
  local cur="$1" f
  COMPREPLY=()
  while IFS= read -r f; do
    [[ -d "$f" ]] && f="$f/"
    COMPREPLY+=("$f")
  done < <(compgen -f -- "$cur")
  if ((${#COMPREPLY[@]} == 1)) && [[ "${COMPREPLY[0]}" == */ ]]; then
    compopt -o nospace 2>/dev/null
  fi
  # Blanks and other characters the shell would split on, quoted.
  compopt -o filenames 2>/dev/null
  return 0
}

_kvalt() {
  local cur prev cmd sub i word positional start
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  # Where ':' breaks words, a name such as TOLVA:Debug comes as three
  # words: the word in hand begins where they do.
  start=$COMP_CWORD
  while ((start > 1)) && [[ "${COMP_WORDS[start]}" == : || "${COMP_WORDS[start-1]}" == : ]]; do
    ((start--))
  done

  local commands="init demo close reverse journal trace runs check settings help"
  local period="--process --payroll-type --payroll-class --year --month --period"
  local run="--db $period --user --kind --trace --on-error --quiet --dry-run --report"

  # The first word that is no option is the command; after settings, the
  # next one is its own command, and the words after that which are neither
  # options nor their values are its name and value.
  cmd=""
  sub=""
  positional=0
  for ((i = 1; i < start; i++)); do
    word="${COMP_WORDS[i]}"
    case "$word" in
      --db | --report | --on-error | --process | --payroll-type | --payroll-class | --year | \
        --month | --period | --user | --kind | --loans | --seed | --tail | --jobs | --partition | \
        --loan | --employee | --run)
        ((i++))
        ;;
      -*) ;;
      *)
        if [[ -z "$cmd" ]]; then
          cmd="$word"
        elif [[ ("$cmd" == settings || "$cmd" == help) && -z "$sub" ]]; then
          sub="$word"
        elif [[ "$cmd" == settings ]]; then
          # A name such as TOLVA:Debug comes in three words where ':'
          # breaks words.
          [[ "$word" == : || "${COMP_WORDS[i-1]}" == : ]] || ((positional++))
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
      _kvalt_paths "$cur"
      return 0
      ;;
    --process | --payroll-type | --payroll-class | --year | --month | --period | \
      --user | --kind | --loans | --seed | --tail | --jobs | --partition | --loan | \
      --employee | --run)
      return 0
      ;;
  esac

  # The setting's name, first after get or set: the word in hand may be
  # the part after a ':' (TOLVA:De), which is what is completed.
  if [[ "$cmd" == settings && ("$sub" == get || "$sub" == set) && $positional -eq 0 &&
    "$cur" != -* ]]; then
    local typed="" name
    for ((i = start; i <= COMP_CWORD; i++)); do typed+="${COMP_WORDS[i]}"; done
    [[ "$cur" == : ]] && cur=""
    for name in $_kvalt_settings; do
      [[ "$name" == "$typed"* ]] || continue
      # Where ':' breaks words, the part before it is on the line already.
      if [[ "$typed" == *:* && "${COMP_WORDBREAKS:-:}" == *:* ]]; then
        COMPREPLY+=("${name#"${typed%:*}":}")
      else
        COMPREPLY+=("$name")
      fi
    done
    [[ -n "$typed" ]] && return 0
    local options
    [[ "$sub" == set ]] && options="-h --help --db --force" || options="-h --help --db"
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$options" -- "$cur")
    return 0
  fi

  local words
  case "$cmd" in
    "") words="-h --help --version $commands" ;;
    init) words="-h --help --db" ;;
    demo) words="-h --help --db --loans --seed" ;;
    close) words="-h --help $run --again --out-of-order --resume --jobs --partition" ;;
    reverse) words="-h --help $run" ;;
    journal)
      words="-h --help --db $period --loan --employee --kind --run --summary --json --no-pager"
      ;;
    trace) words="-h --help --db --tail --loan --employee --kind --run --json --no-pager" ;;
    runs) words="-h --help --db $period --json --no-pager" ;;
    check) words="-h --help --db $period" ;;
    settings)
      case "$sub" in
        "") words="-h --help get set list" ;;
        get | list) words="-h --help --db" ;;
        set) words="-h --help --db --force" ;;
        *) words="" ;;
      esac
      ;;
    help)
      # kvalt help COMMAND: the commands, and those under settings.
      case "$sub" in
        "") words="-h --help ${commands% help}" ;;
        settings) words="get set list" ;;
        *) words="" ;;
      esac
      ;;
    *) words="" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}
complete -F _kvalt kvalt
