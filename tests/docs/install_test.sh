#!/usr/bin/env bash
# install_test.sh CMAKE BUILD_DIR: cmake --install puts the program, its man
# page, the completion and the documents the page names where they belong;
# the page names them by their installed paths, under the prefix given at
# install time, also when DESTDIR stages the files elsewhere; --strip leaves
# no symbol table in the program.
set -u
cmake=$1
build=$2
fail=0
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# check PREFIX ROOT: the files of an install under PREFIX, found below ROOT
# (ROOT is where DESTDIR put them, else empty).
check() {
  local prefix=$1 root=$2 page=$2$1/share/man/man1/morvek.1
  for f in bin/morvek share/bash-completion/completions/morvek share/doc/morvek/FORMAT.md share/doc/morvek/JSON.md \
    share/man/man1/morvek.1; do
    [ -f "$root$prefix/$f" ] || { echo "prefix $prefix: $f is not installed"; fail=1; }
  done
  [ -f "$page" ] || return
  local named
  named=$(sed -n -E 's/^\.IR ([^ ]+).*/\1/p' "$page" | sort -u)
  for doc in FORMAT.md JSON.md; do
    grep -q -x -F "$prefix/share/doc/morvek/$doc" <<<"$named" || {
      echo "prefix $prefix: the man page does not name $prefix/share/doc/morvek/$doc"
      fail=1
    }
  done
  # Every document the page names is one that the install made.
  while read -r path; do
    case $path in
      /*.md) [ -f "$root$path" ] || { echo "prefix $prefix: the man page names $path, which is not installed"; fail=1; } ;;
      *.md) echo "prefix $prefix: the man page names $path, a path of the source tree"; fail=1 ;;
    esac
  done <<<"$named"
  if grep -q -F README "$page"; then
    echo "prefix $prefix: the man page names the README, which is not installed"
    fail=1
  fi
}

if ! "$cmake" --install "$build" --prefix "$work/usr" --strip >"$work/log" 2>&1; then
  cat "$work/log"
  exit 1
fi
check "$work/usr" ""
if readelf -S "$work/usr/bin/morvek" 2>/dev/null | grep -q -F .symtab; then
  echo "--strip left a symbol table in bin/morvek"
  fail=1
fi

if ! DESTDIR=$work/stage "$cmake" --install "$build" --prefix /opt/morvek >"$work/log" 2>&1; then
  cat "$work/log"
  exit 1
fi
check /opt/morvek "$work/stage"
exit $fail
