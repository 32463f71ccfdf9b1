#!/usr/bin/env bash
# Checks that the prefix of scripts/windows-deps.sh (made first if need be) is usable: links check.cpp
# statically against every library but poppler and check_pdf.cpp against poppler, runs both under Wine,
# and wants check_pdf's text conversions to come out as they do on Linux with Debian's poppler and
# glibc's iconv. Our iconv also meets glibc's on random input. Not a CTest test yet.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
files=$here/windows-deps
cxx=x86_64-w64-mingw32-g++-posix
wine=/usr/lib/wine/wine64
mods=(libcurl openssl re2 libzip simdjson libutf8proc nlohmann_json zlib)

prefix=$(bash "$here/windows-deps.sh" | tail -n 1)
bash "$here/deps.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pc() { PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig" PKG_CONFIG_PATH='' pkg-config --static "$@"; }

echo "windows-deps-check: building the check programs" >&2
# shellcheck disable=SC2046
"$cxx" -std=c++23 -O2 -Wall -Wextra -DCPPHTTPLIB_OPENSSL_SUPPORT -o "$tmp/check.exe" "$files/check.cpp" \
  $(pc --cflags "${mods[@]}") -static $(pc --libs "${mods[@]}")
# shellcheck disable=SC2046
"$cxx" -std=c++23 -O2 -Wall -Wextra -o "$tmp/check_pdf.exe" "$files/check_pdf.cpp" \
  $(pc --cflags poppler-cpp) -static $(pc --libs poppler-cpp)
# shellcheck disable=SC2046
g++ -std=c++23 -O2 -Wall -Wextra -o "$tmp/check_pdf" "$files/check_pdf.cpp" $(pkg-config --cflags --libs poppler-cpp)
# Ours under other names, beside glibc's.
gcc -O2 -Wall -Wextra -std=c11 -c -o "$tmp/iconv.o" "$files/iconv.c" \
  -Diconv=ours_iconv -Diconv_open=ours_iconv_open -Diconv_close=ours_iconv_close
gcc -O2 -Wall -Wextra -std=c11 -o "$tmp/iconv_vs_glibc" "$files/iconv_vs_glibc.c" "$tmp/iconv.o"
"$tmp/iconv_vs_glibc"

wineprefix=/tmp/windeps-wine
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$wineprefix
unset DISPLAY WAYLAND_DISPLAY
if [[ ! -d $wineprefix ]]; then
  echo "windows-deps-check: making the Wine prefix $wineprefix" >&2
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
fi
"$wine" "$tmp/check.exe" </dev/null | tr -d '\r'
"$wine" "$tmp/check_pdf.exe" </dev/null | tr -d '\r' | tee "$tmp/pdf.windows"
"$tmp/check_pdf" >"$tmp/pdf.linux"
if ! diff <(grep '^iconv ' "$tmp/pdf.linux") <(grep '^iconv ' "$tmp/pdf.windows"); then
  echo "FAILED: text conversions differ between Linux (<) and Windows (>)"
  exit 1
fi
echo "text conversions as on Linux"
