#!/usr/bin/env bash
# bench/corpus/make_corpus.sh [--small] [--if-stale] [OUT]
#
# Builds the benchmark corpus: about 200 MB (with --small, about 20 MB of the
# same mix) of files that every Debian 12 machine with g++ 12 has (all of the
# packages below are essential or in the dependency closure of g++-12), plus
# parts generated from fixed seeds by gen_corpus.cpp beside this script.
# Components are concatenated in the C-locale order of their names, the files
# inside a component in the order of their paths:
#
#   component  full size (bytes)  content
#   ar              28,639,564    static archives (.a) of libstdc++-12-dev,
#                                 libgcc-12-dev and libc6-dev
#   bin             69,201,476    ELF executables and shared objects: cc1plus,
#                                 binutils, libc6, libstdc++6, libbinutils,
#                                 perl-base (and one small binary cache file)
#   csv             20,000,000    generated CSV access log, seed 101
#   img16            8,388,608    generated 12-bit greyscale image, seed 102
#   json            20,000,000    generated JSON-lines service log, seed 103
#   lic                237,320    the licence texts in /usr/share/common-licenses
#   prose           17,000,000    generated English-like text, seed 104: a
#                                 character-level Markov chain of order 3
#                                 trained on those licences
#   rand            10,000,000    incompressible bytes (xoshiro256**), seed 105
#   src             26,258,399    the other files of the same packages: C and
#                                 C++ headers of libstdc++, glibc, Linux and
#                                 GCC's intrinsics, perl modules, ld scripts
#   total          199,725,367
#
# The sizes of ar, bin, lic and src are those of the package versions the
# manifest lists; the figures above, and the sha256 a8f6e309...83deb950
# (small: 19,972,534 bytes, 6625906c...878bc7c6), come from libc6
# 2.36-9+deb12u14, g++-12 12.2.0-14+deb12u1, binutils 2.40-2, perl-base
# 5.36.0-7+deb12u2, linux-libc-dev 6.1.187-1 and base-files 12.4+deb12u11.
# The small variant takes the first tenth (integer division) of every
# component. Documentation (/usr/share/doc, man, info, locale, ...) and *.gz
# files are left out: minimal images strip them, and they are compressed
# already. The same package versions give the same bytes: nothing depends on
# the time, the locale, the compiler or the host beyond those files, and a
# file that differs from its package is named in a warning.
#
# OUT defaults to corpus.bin (corpus-small.bin) in $MORVEK_BENCH_CACHE, else
# $XDG_CACHE_HOME/morvek-bench or ~/.cache/morvek-bench. Prints the
# composition and the sha256, and writes them to OUT.manifest, and the sha256
# to OUT.sha256 (for sha256sum -c in OUT's folder). With --if-stale, an OUT
# whose manifest names this generator's sources and the installed package
# versions, and whose bytes still match it, is kept as it is.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DIV=1
NAME=corpus
IF_STALE=
while [ $# -gt 0 ]; do
  case $1 in
    --small) DIV=10; NAME=corpus-small; shift ;;
    --if-stale) IF_STALE=1; shift ;;
    -*) echo "usage: make_corpus.sh [--small] [--if-stale] [OUT]" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || { echo "usage: make_corpus.sh [--small] [--if-stale] [OUT]" >&2; exit 2; }
CACHE=${MORVEK_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvek-bench}
OUT=${1:-$CACHE/$NAME.bin}
mkdir -p "$(dirname "$OUT")"

PKGS="g++-12 libstdc++-12-dev libgcc-12-dev libc6-dev linux-libc-dev libc6 libstdc++6 binutils-x86-64-linux-gnu libbinutils perl-base base-files"
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "make_corpus.sh: package $p is not installed; the corpus would differ" >&2
    exit 1
  fi
done

# What decides the bytes besides the files' contents: this generator and the
# package versions. A cached corpus with other values is stale.
generator=$(cat "$HERE/make_corpus.sh" "$HERE/gen_corpus.cpp" | sha256sum | awk '{ print $1 }')
packages=$(for p in $PKGS; do printf ' %s=%s' "$p" "$(dpkg-query -W -f='${Version}' "$p")"; done)
variant=$([ "$DIV" = 1 ] && echo full || echo small)
if [ -n "$IF_STALE" ] && [ -f "$OUT" ] && [ -f "$OUT.manifest" ] &&
   grep -qxF "variant $variant" "$OUT.manifest" &&
   grep -qxF "generator $generator" "$OUT.manifest" &&
   grep -qxF "packages:$packages" "$OUT.manifest"; then
  sha=$(sha256sum "$OUT" | awk '{ print $1 }')
  if grep -qxF "sha256 $sha" "$OUT.manifest"; then
    echo "corpus $OUT is current: $(stat -c %s "$OUT") bytes, sha256 $sha"
    exit 0
  fi
fi

TMP=$(mktemp -d "${TMPDIR:-/tmp}/morvek-corpus.XXXXXX")
# Built beside OUT under a name of its own, so that the final rename is atomic
# and two builds into one cache do not write into the same file.
PART=$(mktemp "$OUT.XXXXXX")
trap 'rm -rf "$TMP" "$PART"' EXIT
trap 'exit 130' INT TERM HUP

GEN=$TMP/gen_corpus
g++ -std=c++20 -O2 -o "$GEN" "$HERE/gen_corpus.cpp"

# Regular files of the packages (no symlinks, one path per inode), minus docs.
for p in $PKGS; do
  [ "$p" = base-files ] && continue
  dpkg-query -L "$p"
done | sort -u |
  grep -Ev '^/usr/share/(doc|doc-base|man|info|locale|lintian|bug|gdb)/|\.gz$' > "$TMP/candidates"
while IFS= read -r f; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then printf '%s %s\n' "$(stat -c '%d:%i' "$f")" "$f"; fi
done < "$TMP/candidates" | awk '!seen[$1]++ { sub(/^[^ ]* /, ""); print }' > "$TMP/paths"
"$GEN" classify < "$TMP/paths" > "$TMP/classified"
pick() { awk -v kinds="$1" 'index(" " kinds " ", " " $1 " ") { sub(/^[^ ]* [^ ]* /, ""); print }' "$TMP/classified"; }
pick ar > "$TMP/list.ar"
pick "elf bin" > "$TMP/list.bin"
pick text > "$TMP/list.src"
find /usr/share/common-licenses -type f | sort > "$TMP/list.lic"
xargs -d '\n' cat < "$TMP/list.lic" > "$TMP/train.txt"

# A file that differs from its package (or is missing) changes the corpus
# without changing the versions in the manifest.
cat "$TMP/candidates" "$TMP/list.lic" | sort -u > "$TMP/used"
dpkg --verify $PKGS 2>/dev/null | awk '{ print substr($0, 13) }' | sort -u | comm -12 - "$TMP/used" > "$TMP/changed" || true
if [ -s "$TMP/changed" ]; then
  echo "make_corpus.sh: warning: these files differ from their packages, so the corpus will differ from other machines':" >&2
  sed 's/^/  /' "$TMP/changed" >&2
fi

list_bytes() { xargs -d '\n' stat -c %s < "$1" | awk '{ s += $1 } END { printf "%d\n", s }'; }

: > "$TMP/parts"
for comp in ar bin csv img16 json lic prose rand src; do
  case $comp in
    ar|bin|lic|src)
      n=$(( $(list_bytes "$TMP/list.$comp") / DIV ))
      "$GEN" concat "$n" < "$TMP/list.$comp" >> "$PART"
      what="$(wc -l < "$TMP/list.$comp") files" ;;
    csv)   n=$((20000000 / DIV)); "$GEN" csv   "$n" 101 >> "$PART"; what="generated, seed 101" ;;
    img16) n=$((8388608 / DIV));  "$GEN" img16 "$n" 102 >> "$PART"; what="generated, seed 102" ;;
    json)  n=$((20000000 / DIV)); "$GEN" json  "$n" 103 >> "$PART"; what="generated, seed 103" ;;
    prose) n=$((17000000 / DIV)); "$GEN" prose "$n" 104 "$TMP/train.txt" >> "$PART"; what="generated, seed 104" ;;
    rand)  n=$((10000000 / DIV)); "$GEN" rand  "$n" 105 >> "$PART"; what="generated, seed 105" ;;
  esac
  printf '%s %s %s\n' "$comp" "$n" "$what" >> "$TMP/parts"
done
total=$(stat -c %s "$PART")
sha=$(sha256sum "$PART" | awk '{ print $1 }')
{
  printf 'corpus %s\n' "$(basename "$OUT")"
  printf 'variant %s\n' "$variant"
  printf '%-9s %12s %7s  %s\n' component bytes share content
  off=0
  while read -r comp n what; do
    awk -v c="$comp" -v n="$n" -v t="$total" -v w="$what" -v o="$off" \
      'BEGIN { printf "%-9s %12d %6.1f%%  %s, at offset %d\n", c, n, 100 * n / t, w, o }'
    off=$((off + n))
  done < "$TMP/parts"
  printf '%-9s %12d\n' total "$total"
  printf 'sha256 %s\n' "$sha"
  printf 'generator %s\n' "$generator"
  printf 'packages:%s\n' "$packages"
} > "$TMP/manifest"
# The manifest last, so that one present always describes the bytes beside it.
rm -f "$OUT.manifest" "$OUT.sha256"
chmod 644 "$PART"
mv "$PART" "$OUT"
printf '%s  %s\n' "$sha" "$(basename "$OUT")" > "$TMP/sha256"
mv "$TMP/sha256" "$OUT.sha256"
mv "$TMP/manifest" "$OUT.manifest"
cat "$OUT.manifest"
