#!/usr/bin/env bash
# options_test.sh OPTIONS_CPP MAN_PAGE COMPLETION: every option the command
# line parser knows is described in the man page and offered by the
# completion, so neither falls behind the program.
set -u
fail=0
opts=$(grep -o -E 'is\((a|argv\[1\]), "-[-a-z]+"\)' "$1" | sed -E 's/.*"(-[-a-z]+)".*/\1/' | sort -u)
[ -n "$opts" ] || { echo "no options found in $1"; exit 1; }
for o in $opts; do
  # In roff a minus sign is written \-.
  grep -q -F -- "${o//-/\\-}" "$2" || { echo "$o is not in $2"; fail=1; }
  grep -q -E -- "(^|[ '])$o([ ']|$)" "$3" || { echo "$o is not offered by $3"; fail=1; }
done
exit $fail
