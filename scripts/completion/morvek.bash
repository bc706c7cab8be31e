# bash completion for morvek: commands, then each command's options, the
# codec names after --codec, and file names for the operands.
# Installed as share/bash-completion/completions/morvek; or source it.

_morvek() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W 'create extract list test bench --help -h --version' -- "$cur")
    return 0
  fi

  case $prev in
    --codec)
      local codecs='lz4 snappy deflate zip store' i
      # rle writes only the legacy container and is refused without --legacy,
      # wherever on the line that stands.
      for ((i = 2; i < ${#COMP_WORDS[@]}; i++)); do
        if [ "$i" -ne "$COMP_CWORD" ] && [ "${COMP_WORDS[i]}" = --legacy ]; then
          codecs+=' rle'
          break
        fi
      done
      mapfile -t COMPREPLY < <(compgen -W "$codecs" -- "$cur")
      return 0
      ;;
    --slices | --slice-size | --threads | --level | --iters | --range)
      # A number: nothing to offer.
      return 0
      ;;
  esac

  local opts
  case ${COMP_WORDS[1]} in
    create) opts='--slices --slice-size --codec --level --dynamic --threads --legacy --gpu --cpu --sync -q --quiet --json --progress --no-progress' ;;
    extract) opts='--threads --range --sync --sparse --no-sparse -q --quiet --json --progress --no-progress' ;;
    list) opts='--json' ;;
    test) opts='--threads --range -q --quiet --json --progress --no-progress' ;;
    bench) opts='--slices --slice-size --codec --level --dynamic --threads --iters -q --quiet --json --progress --no-progress' ;;
    *) return 0 ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    # Directories lead on to the files inside them.
    compopt -o filenames 2>/dev/null
  fi
  return 0
}

complete -F _morvek morvek
