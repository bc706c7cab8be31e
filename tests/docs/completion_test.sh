#!/usr/bin/env bash
# completion_test.sh SCRIPT: the bash completion loads, registers itself for
# morvek, and completes commands, options, codec names (rle only beside
# --legacy) and file names.
set -u
script=$(realpath "$1")
fail=0

# expect "WORDS..." CWORD "WANTED": COMPREPLY after completing word CWORD of
# the command line, sorted and joined by spaces, must be WANTED.
expect() {
  local got
  got=$(bash --norc --noprofile -c '
    . "$1" || exit 1
    complete -p morvek >/dev/null || { echo "not registered"; exit 1; }
    COMP_WORDS=($2)
    [ "${2: -1}" = " " ] && COMP_WORDS+=("")
    COMP_CWORD=$3
    _morvek
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -s -d " "' _ "$script" "$1" "$2" 2>&1)
  if [ "$got" != "$3" ]; then
    echo "completing '$1' (word $2): got '$got', wanted '$3'"
    fail=1
  fi
}

cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch big.bin big.morvek

expect "morvek cr" 1 "create"
expect "morvek " 1 "--help --version -h bench create extract list test"
expect "morvek create big.bin out --codec " 5 "deflate lz4 snappy store zip"
expect "morvek create big.bin out --legacy --codec " 6 "deflate lz4 rle snappy store zip"
expect "morvek create --legacy big.bin out --codec r" 6 "rle"
expect "morvek create big.bin out --codec r" 5 ""
expect "morvek create big.bin --codec r --legacy" 4 "rle"
expect "morvek bench big.bin --codec s" 4 "snappy store"
expect "morvek create big.bin out --sl" 4 "--slice-size --slices"
expect "morvek extract big.morvek out --th" 4 "--threads"
expect "morvek test b" 2 "big.bin big.morvek"
expect "morvek extract big.m" 2 "big.morvek"
expect "morvek create big.bin out --threads " 5 ""
exit $fail
