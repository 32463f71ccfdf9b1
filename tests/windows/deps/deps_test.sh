#!/usr/bin/env bash
# scripts/windows-deps.sh resolving its libraries' versions against an archive made here (an apt
# repository in a folder, never the network), without building anything: the newest version each
# library's line lists whose files are there, in Debian's order; a version listed before its files
# are there passed over until they come; and, with the archive gone, the newest prefix cached for this
# recipe, or without one the newest sources downloaded before.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/../../../scripts/windows-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=$work/archive
cache=$work/cache
mkdir -p "$archive" "$cache"
export TESS_WINDOWS_DEPS_CACHE=$cache TESS_DEBSRC_SOURCES=$work/sources
# copy: rather than file:, so that apt copies the files (file: links to them, and the archive goes).
cat >"$TESS_DEBSRC_SOURCES" <<SOURCES
Types: deb-src
URIs: copy:$archive
Suites: ./
Trusted: yes
SOURCES

fails=0
check() { # WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then return 0; fi
  printf 'FAIL: %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3" >&2
  fails=$((fails + 1))
}
contains() { # WHAT TEXT PART
  [[ $2 == *"$3"* ]] && return 0
  printf 'FAIL: %s: no "%s" in\n%s\n' "$1" "$3" "$2" >&2
  fails=$((fails + 1))
}

stanzas=()
# source PACKAGE VERSION [listed-only]: PACKAGE VERSION in the archive's index, with a .dsc and a tarball
# unless listed-only.
source_package() {
  local package=$1 version=$2 base=${1}_${2#*:}
  printf 'source of %s %s\n' "$package" "$version" >"$work/$base.tar.xz"
  local tar_sum tar_size
  tar_sum=$(sha256sum "$work/$base.tar.xz" | cut -d' ' -f1)
  tar_size=$(stat -c %s "$work/$base.tar.xz")
  printf 'Format: 3.0 (native)\nSource: %s\nVersion: %s\nChecksums-Sha256:\n %s %s %s\n' \
    "$package" "$version" "$tar_sum" "$tar_size" "$base.tar.xz" >"$work/$base.dsc"
  stanzas+=("$(printf 'Package: %s\nVersion: %s\nDirectory: .\nChecksums-Sha256:\n %s %s %s\n %s %s %s\n' \
    "$package" "$version" "$(sha256sum "$work/$base.dsc" | cut -d' ' -f1)" "$(stat -c %s "$work/$base.dsc")" \
    "$base.dsc" "$tar_sum" "$tar_size" "$base.tar.xz")")
  [[ ${3:-} == listed-only ]] || files_arrive "$package" "$version"
}
files_arrive() { cp "$work/${1}_${2#*:}.dsc" "$work/${1}_${2#*:}.tar.xz" "$archive/"; }
# The index and an unsigned Release naming it.
publish() {
  printf '%s\n\n' "${stanzas[@]}" >"$archive/Sources"
  {
    echo "Date: $(date -Ru)"
    echo "SHA256:"
    echo " $(sha256sum "$archive/Sources" | cut -d' ' -f1) $(stat -c %s "$archive/Sources") Sources"
  } >"$archive/Release"
}

# Every library of the script, once; the cases below add versions beside these.
for p in "re2 20220601+dfsg-1" "libzip 1.7.3-1" "freetype 2.12.1+dfsg-5+deb12u4" "poppler 22.12.0-2+deb12u3" \
  "simdjson 3.0.1-1" "utf8proc 2.8.0-1" "nlohmann-json3 3.11.2-2" "cpp-httplib 0.11.4+ds-1+deb12u1"; do
  # shellcheck disable=SC2086
  source_package $p
done
source_package openssl 3.0.20-1~deb12u2
source_package openssl 3.0.22-1~deb12u2 listed-only # listed before the mirror holds its files
source_package openssl 3.1.4-1                      # another line
source_package zlib 1:1.2.13.dfsg-1
source_package zlib 1:1.2.13.dfsg-1+deb12u1 # a security revision
source_package zlib 1:1.3.dfsg-3            # another line
source_package curl 7.88.1-10+deb12u5
source_package curl 7.88.1-10+deb12u15 # newer by Debian's order, older by the text's
publish

others='re2 re2 20220601+dfsg-1
libzip libzip 1.7.3-1
freetype freetype 2.12.1+dfsg-5+deb12u4
poppler poppler 22.12.0-2+deb12u3
simdjson simdjson 3.0.1-1
utf8proc utf8proc 2.8.0-1
nlohmann-json nlohmann-json3 3.11.2-2
cpp-httplib cpp-httplib 0.11.4+ds-1+deb12u1'
versions() { # OPENSSL: the lines the script should resolve
  printf 'zlib zlib 1:1.2.13.dfsg-1+deb12u1\nopenssl openssl %s\ncurl curl 7.88.1-10+deb12u15\n%s' "$1" "$others"
}

# 1. The listed version without its files is passed over, and said so.
out=$(bash "$script" --resolve 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
err=$(<"$work/err")
check "resolved with 3.0.22 listed only" "$(versions 3.0.20-1~deb12u2)" "$(sed '$d' <<<"$out")"
contains "its warning" "$err" "openssl 3.0.22-1~deb12u2 is listed but cannot be downloaded"
contains "the versions used" "$err" "openssl 3.0.20-1~deb12u2, curl 7.88.1-10+deb12u15"
older=$(tail -n 1 <<<"$out")
check "the prefix is under the cache" "$cache" "${older%/*}"

# 2. Its files arrive: the newer version is taken, under a prefix of its own.
files_arrive openssl 3.0.22-1~deb12u2
out=$(bash "$script" --resolve 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
check "resolved once the files came" "$(versions 3.0.22-1~deb12u2)" "$(sed '$d' <<<"$out")"
newer=$(tail -n 1 <<<"$out")
[[ $newer != "$older" ]] || { echo "FAIL: the prefix's path does not follow the versions: $newer" >&2; fails=$((fails + 1)); }

# 3. The archive cannot be reached: the newest cached prefix of this recipe, by its versions (the older
# one is made last), never one of another recipe.
make_prefix() { # PATH OPENSSL
  mkdir -p "$1/share"
  versions "$2" >"$1/share/windows-deps-versions"
}
make_prefix "$cache/0123456789abcdef-0123456789abcdef" 3.0.99-1
make_prefix "$newer" 3.0.22-1~deb12u2
make_prefix "$older" 3.0.20-1~deb12u2
mv "$archive" "$work/gone"
out=$(bash "$script" --resolve 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
err=$(<"$work/err")
check "resolved offline" "$(versions 3.0.22-1~deb12u2)
$newer" "$out"
contains "the offline note" "$err" "the Debian archive cannot be reached; using the cached prefix $newer"
# A whole run prints that prefix and builds nothing.
out=$(bash "$script" 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
check "the whole run offline" "$newer" "$(tail -n 1 <<<"$out")"

# 4. No prefix of this recipe: the newest whole downloads of each line; a library never downloaded
# stops the run.
rm -rf "$newer" "$older"
out=$(bash "$script" --resolve 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
err=$(<"$work/err")
check "resolved from the downloads" "$(versions 3.0.22-1~deb12u2)" "$(sed '$d' <<<"$out")"
contains "the downloads note" "$err" "building from the sources downloaded before"
rm "$cache/downloads"/re2_*
if bash "$script" --resolve >/dev/null 2>"$work/err"; then
  echo "FAIL: resolved without any re2" >&2
  fails=$((fails + 1))
fi
contains "the missing library" "$(<"$work/err")" "no re2 20220601* was downloaded before"

((fails == 0)) || exit 1
echo "windows-deps resolution: all cases passed"
