#!/usr/bin/env bash
# Cross-builds the Windows program's third-party libraries with mingw-w64 (posix threads) from Debian's
# source packages into one prefix of static libraries, headers and pkg-config files. Each library's
# version is resolved when the script runs: the newest one the archive lists in the library's line
# whose files can be downloaded (a mirror may list a version before it holds them). The prefix is
# cached outside the clone under a hash of this recipe and those versions, so a later run resolves them
# and prints its path; when the archive cannot be reached, the newest prefix this recipe built is used
# (with none, one is built from the newest sources downloaded before).
#   scripts/windows-deps.sh            make the prefix unless it is there; its path is the last line printed
#   scripts/windows-deps.sh --resolve  only resolve: "library package version" lines, then the prefix's
#                                      path (made or not)
# Both say the versions used on standard error. (scripts/windows-deps-check.sh links programs against
# the prefix and runs them under Wine.)
# TESS_WINDOWS_DEPS_CACHE  cache folder (default ${XDG_CACHE_HOME:-~/.cache}/tessarine-windows-deps)
# TESS_WINDOWS_DEPS_JOBS   parallel jobs (default: the CPUs this process may run on)
# TESS_DEBSRC_SOURCES      another archive to read (scripts/debsrc.sh)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
files=$here/windows-deps
target=x86_64-w64-mingw32
cc=$target-gcc-posix
cxx=$target-g++-posix
ar=$target-ar
ranlib=$target-ranlib
windres=$target-windres

case ${1:-} in
"") resolve_only=false ;;
--resolve) resolve_only=true ;;
*)
  echo "usage: $0 [--resolve]" >&2
  exit 2
  ;;
esac

# Library, Debian source package and its line: the versions it may take, a pattern over the upstream
# series of the Linux build's -dev package (bookworm's). Debian revisions and bookworm's point and
# security updates move within it; OpenSSL's series is 3.0, whose point releases bookworm takes.
libs=(
  "zlib zlib 1:1.2.*"
  "openssl openssl 3.0.*"
  "curl curl 7.88.*"
  "re2 re2 20220601*"
  "libzip libzip 1.7.*"
  "freetype freetype 2.12.*"
  "poppler poppler 22.12.*"
  "simdjson simdjson 3.0.*"
  "utf8proc utf8proc 2.8.*"
  "nlohmann-json nlohmann-json3 3.11.*"
  "cpp-httplib cpp-httplib 0.11.*"
)

command -v "$cxx" >/dev/null || bash "$here/deps.sh"
recipe=$({
  cat "${BASH_SOURCE[0]}" "$here/debsrc.sh" "$files/iconv.h" "$files/iconv.c"
  "$cxx" --version | head -n 1
} | sha256sum | cut -c1-16)
cache=${TESS_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessarine-windows-deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
downloads=$cache/downloads
log=$cache/resolve.log
mkdir -p "$downloads"

say() { echo "windows-deps: $*" >&2; }
# Every run appends a little; keep the log's recent end.
if [[ -f $log ]] && (($(stat -c %s "$log") > 1048576)); then
  tail -n 5000 "$log" >"$log.tmp" && mv "$log.tmp" "$log"
fi

# shellcheck source=scripts/debsrc.sh
source "$here/debsrc.sh"

# whole PACKAGE VERSION: the source is in the downloads folder, every file its .dsc names with its checksum.
whole() {
  local dsc=$downloads/${1}_${2#*:}.dsc sums
  [[ -f $dsc ]] || return 1
  sums=$(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1 "  " $3 }' "$dsc")
  [[ -n $sums ]] && (cd "$downloads" && sha256sum --quiet --strict -c <<<"$sums") >/dev/null 2>&1
}

# download PACKAGE VERSION: the source into the downloads folder, only when the archive gives it whole.
# Files that came before another failed stay in a folder of that version, so the next try skips them.
download() {
  local part=$downloads/.partial/${1}_${2#*:}
  mkdir -p "$part"
  echo "== $(date -u +%FT%TZ) source $1 $2" >>"$log"
  (cd "$part" && apt-get "${apt_opts[@]}" source --download-only "$1=$2") >>"$log" 2>&1 || return 1
  mv -f "$part"/* "$downloads/"
  rmdir "$part"
}

# Fills resolved ("library package version" lines) from the archive; false, with why set, when the
# archive cannot be reached or a library has no version there that can be downloaded.
resolve_online() {
  local lib name package line v picked listed versions
  echo "== $(date -u +%FT%TZ) update" >>"$log"
  if ! apt-get -q -o APT::Update::Error-Mode=any "${apt_opts[@]}" update >>"$log" 2>&1; then
    why="the Debian archive cannot be reached"
    return 1
  fi
  for lib in "${libs[@]}"; do
    read -r name package line <<<"$lib"
    mapfile -t listed < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$package" 2>>"$log" | sed -n 's/^Version: //p')
    mapfile -t versions < <(debsrc_newest_first "${listed[@]}")
    picked=""
    for v in "${versions[@]}"; do
      # shellcheck disable=SC2053
      [[ $v == $line ]] || continue
      if whole "$package" "$v" || download "$package" "$v"; then
        picked=$v
        break
      fi
      say "$package $v is listed but cannot be downloaded (see $log)"
    done
    if [[ -z $picked ]]; then
      why="the archive has no $package $line that can be downloaded"
      return 1
    fi
    resolved+=("$name $package $picked")
  done
}

# newer_prefix A B: A's versions are newer than B's, library by library in the recipe's order.
newer_prefix() {
  local -a one other
  local i
  mapfile -t one <"$1/share/windows-deps-versions"
  mapfile -t other <"$2/share/windows-deps-versions"
  for i in "${!one[@]}"; do
    [[ ${one[i]} != "${other[i]:-}" ]] || continue
    dpkg --compare-versions "${one[i]##* }" gt "${other[i]##* }"
    return
  done
  return 1
}

# Without the archive: the versions of the newest prefix this recipe built, else the newest whole
# source of each library's line in the downloads folder.
resolve_offline() {
  local d best="" lib name package line dsc v listed versions
  for d in "$cache/$recipe"-*; do
    [[ ${d##*/} != *.* && -f $d/share/windows-deps-versions ]] || continue
    if [[ -z $best ]] || newer_prefix "$d" "$best"; then best=$d; fi
  done
  if [[ -n $best ]]; then
    mapfile -t resolved <"$best/share/windows-deps-versions"
    say "$1; using the cached prefix $best"
    return 0
  fi
  for lib in "${libs[@]}"; do
    read -r name package line <<<"$lib"
    listed=()
    for dsc in "$downloads/${package}"_*.dsc; do
      [[ -f $dsc ]] || continue
      v=$(sed -n 's/^Version: //p' "$dsc" | head -n 1)
      # shellcheck disable=SC2053
      [[ $v == $line ]] && whole "$package" "$v" && listed+=("$v")
    done
    mapfile -t versions < <(debsrc_newest_first "${listed[@]}")
    if ((${#versions[@]} == 0)); then
      say "$1, and no $package $line was downloaded before (see $log)"
      exit 1
    fi
    resolved+=("$name $package ${versions[0]}")
  done
  say "$1; building from the sources downloaded before"
}

# Resolving reads and writes the apt folder and the downloads: one run at a time.
exec 8>"$cache/resolve.lock"
flock 8
debsrc_setup "$cache/apt"
apt_opts=("${debsrc_opts[@]}")
resolved=()
why=""
resolve_online || {
  resolved=()
  resolve_offline "$why"
}
exec 8>&-
key=$recipe-$(printf '%s\n' "${resolved[@]}" | sha256sum | cut -c1-16)
prefix=$cache/$key
say "$(printf '%s\n' "${resolved[@]}" | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $3 }')"
if $resolve_only; then
  printf '%s\n' "${resolved[@]}" "$prefix"
  exit 0
fi

# A finished prefix only ever appears whole (it is renamed into place).
if [[ -d $prefix ]]; then
  echo "$prefix"
  exit 0
fi

exec 9>"$cache/lock"
if ! flock -n 9; then
  say "waiting for another run to finish"
  flock 9
fi

# Builds run without a network, so no library's build can fetch anything.
if unshare -n true 2>/dev/null; then
  offline() { unshare -n -- "$@"; }
elif unshare -rn true 2>/dev/null; then
  offline() { unshare -rn -- "$@"; }
else
  offline() { "$@"; }
fi

# step NAME WHAT COMMAND...: runs COMMAND (a function too) with its output in NAME.WHAT.log; on failure
# says which library and which log, and stops the run.
step() {
  local name=$1 what=$2
  shift 2
  local log=$logs/$name.$what.log t0=${EPOCHREALTIME//[!0-9]/} rc t
  set +e
  (
    set -e
    "$@"
  ) >"$log" 2>&1 </dev/null
  rc=$?
  set -e
  if ((rc != 0)); then
    echo "windows-deps: $name failed in its $what step; log: $log" >&2
    tail -n 15 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
  t=$(((${EPOCHREALTIME//[!0-9]/} - t0) / 100000))
  printf '%s\t%s\t%d.%d\n' "$name" "$what" $((t / 10)) $((t % 10)) >>"$logs/times.tsv"
}

build_prefix() {
  bash "$here/deps.sh"
  unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS MAKEFLAGS MFLAGS PKG_CONFIG_SYSROOT_DIR
  jobs=${TESS_WINDOWS_DEPS_JOBS:-$(nproc)}
  work=$cache/$key.work
  stage=$work/prefix
  logs=$cache/logs/$key
  src=$work/src
  # Under the lock no other run is going: a work folder left now is a stopped run's.
  rm -rf "$cache"/*.work "$logs"
  mkdir -p "$src" "$work/build" "$stage/lib/pkgconfig" "$stage/include" "$stage/share" "$logs"
  echo "windows-deps: building the prefix $prefix (logs in $logs)" >&2

  local lib
  for lib in "${resolved[@]}"; do
    # shellcheck disable=SC2086
    step "${lib%% *}" fetch fetch $lib
  done

  # Only this prefix and the compiler's own folder are searched, never the Linux system's libraries.
  cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $windres)
set(CMAKE_FIND_ROOT_PATH "$stage" /usr/$target)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
EOF
  export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig:$stage/share/pkgconfig PKG_CONFIG_PATH=

  build_zlib
  build_iconv
  build_openssl
  build_curl
  build_re2
  cmake_library libzip "$src/libzip" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake_library freetype "$src/freetype" -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
  build_poppler
  cmake_library simdjson "$src/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF
  build_utf8proc
  cmake_library nlohmann-json "$src/nlohmann-json" -DJSON_BuildTests=OFF -DJSON_Install=ON
  # The header alone; the program compiles it with CPPHTTPLIB_OPENSSL_SUPPORT.
  cmake_library cpp-httplib "$src/cpp-httplib" -DHTTPLIB_COMPILE=OFF -DHTTPLIB_REQUIRE_OPENSSL=ON \
    -DHTTPLIB_USE_ZLIB_IF_AVAILABLE=OFF -DHTTPLIB_USE_BROTLI_IF_AVAILABLE=OFF

  step prefix install finish_prefix
  mv -T "$stage" "$prefix"
  rm -rf "$work"
  awk -F'\t' '{ t[$1] += $3 } END { for (n in t) printf "%s %.0f s\n", n, t[n] }' "$logs/times.tsv" | sort |
    sed 's/^/windows-deps: /' >&2
}

# fetch NAME PACKAGE VERSION: unpacks the source that resolving left in the downloads folder, with
# Debian's patches applied, into $src/NAME.
fetch() {
  dpkg-source -x "$downloads/${2}_${3#*:}.dsc" "$src/$1"
}

cmake_configure() {
  local name=$1 dir=$2
  shift 2
  offline cmake -G Ninja -S "$dir" -B "$work/build/$name" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DFETCHCONTENT_FULLY_DISCONNECTED=ON "$@"
}

cmake_library() {
  step "$1" configure cmake_configure "$@"
  cmake_build_install "$1"
}

cmake_build_install() {
  step "$1" build offline cmake --build "$work/build/$1" -j "$jobs"
  step "$1" install offline cmake --install "$work/build/$1"
}

# replace FILE OLD NEW: an edit of a library's build files that must apply.
replace() {
  local text
  text=$(<"$1")
  [[ $text == *"$2"* ]] || { echo "$1 no longer has: $2"; exit 1; }
  printf '%s\n' "${text//"$2"/"$3"}" >"$1"
}

build_zlib() {
  step zlib configure cmake_configure zlib "$src/zlib"
  step zlib build offline cmake --build "$work/build/zlib" --target zlibstatic -j "$jobs"
  # The install rule wants the DLL too; the static library goes in under the name -lz finds.
  step zlib install install_zlib
}
install_zlib() {
  local b=$work/build/zlib
  install -m644 "$b/libzlibstatic.a" "$stage/lib/libz.a"
  install -m644 "$b/zconf.h" "$src/zlib/zlib.h" "$stage/include/"
  install -m644 "$b/zlib.pc" "$stage/lib/pkgconfig/"
}

# poppler-cpp converts text with iconv, which Windows lacks; ours does the conversions it uses.
build_iconv() {
  mkdir -p "$work/build/iconv"
  step iconv build offline "$cc" -O2 -Wall -Wextra -std=c11 -c "$files/iconv.c" -o "$work/build/iconv/iconv.o"
  step iconv install install_iconv
}
install_iconv() {
  "$ar" rcs "$stage/lib/libiconv.a" "$work/build/iconv/iconv.o"
  install -m644 "$files/iconv.h" "$stage/include/"
}

build_openssl() {
  # Paths the library would read at run time on the user's machine: one only administrators can write,
  # never this machine's. Without DSO support nothing is loaded from the module and engine folders.
  local ssl="C:/Program Files/Common Files/SSL"
  local dirs=("OPENSSLDIR=$ssl" "ENGINESDIR=$ssl/engines-3" "MODULESDIR=$ssl/ossl-modules")
  mkdir -p "$work/build/openssl"
  cd "$work/build/openssl"
  step openssl configure offline perl "$src/openssl/Configure" mingw64 no-shared no-dso no-tests \
    --prefix="$stage" --libdir=lib CC="$cc" AR="$ar" RANLIB="$ranlib" RC="$windres"
  # build_libs and install_dev leave out the command-line program and the manuals.
  step openssl build offline make -j"$jobs" build_libs "${dirs[@]}"
  step openssl install offline make install_dev "${dirs[@]}"
}

build_curl() {
  step curl configure configure_curl
  cmake_build_install curl
}
configure_curl() {
  cd "$src/curl"
  # Debian builds its OpenSSL flavour without its last two patches (they make the GnuTLS and NSS ones).
  patch -R -p1 <debian/patches/99_nss.patch
  patch -R -p1 <debian/patches/90_gnutls.patch
  # A static library's users need CURL_STATICLIB; the .pc and curl-config say so only when told.
  replace CMakeLists.txt 'set(CPPFLAG_CURL_STATICLIB  "")' 'set(CPPFLAG_CURL_STATICLIB "-DCURL_STATICLIB")'
  cmake_configure curl "$src/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_WINDOWS_SSPI=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_re2() {
  # Debian's source leaves out the generated Unicode tables: they are made from the system's Unicode
  # data, as Debian does, by Debian's Python (the first python3 on PATH may lack six).
  local vars=(REBUILD_TABLES=1 CXX="$cxx" AR="$ar" CXXFLAGS=-O2 prefix="$stage")
  cd "$src/re2"
  step re2 build offline env PATH="/usr/bin:$PATH" make -j"$jobs" "${vars[@]}" obj/libre2.a
  step re2 install offline env PATH="/usr/bin:$PATH" make "${vars[@]}" static-install
}

build_poppler() {
  # The text of a PDF is all the helper reads: no renderers, image decoders, colour management,
  # signatures, network or tools.
  cmake_library poppler "$src/poppler" -DENABLE_CPP=ON -DENABLE_UTILS=OFF -DENABLE_GLIB=OFF \
    -DENABLE_GOBJECT_INTROSPECTION=OFF -DENABLE_QT5=OFF -DENABLE_QT6=OFF -DENABLE_LIBCURL=OFF \
    -DENABLE_BOOST=OFF -DENABLE_LIBOPENJPEG=none -DENABLE_DCTDECODER=none -DENABLE_CMS=none \
    -DENABLE_ZLIB=OFF -DRUN_GPERF_IF_PRESENT=OFF -DBUILD_GTK_TESTS=OFF -DBUILD_QT5_TESTS=OFF \
    -DBUILD_QT6_TESTS=OFF -DBUILD_CPP_TESTS=OFF -DBUILD_MANUAL_TESTS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_ECM=ON -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_TIFF=ON -DCMAKE_DISABLE_FIND_PACKAGE_NSS3=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Cairo=ON -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON
  # Its .pc files are written for shared libraries: a static link also needs what is under them.
  step poppler pkgconfig fix_poppler_pc
}
fix_poppler_pc() {
  echo "Requires.private: freetype2" >>"$stage/lib/pkgconfig/poppler.pc"
  echo "Libs.private: -liconv" >>"$stage/lib/pkgconfig/poppler-cpp.pc"
}

build_utf8proc() {
  step utf8proc configure configure_utf8proc
  cmake_build_install utf8proc
}
configure_utf8proc() {
  # Its .pc asks for the DLL's export macro; a static library's users need UTF8PROC_STATIC.
  replace "$src/utf8proc/libutf8proc.pc.cmakein" -DUTF8PROC_EXPORTS -DUTF8PROC_STATIC
  cmake_configure utf8proc "$src/utf8proc" -DUTF8PROC_ENABLE_TESTING=OFF
}

# The prefix was made in the work folder, which its text files name: they get the final path. Then the
# versions are written down.
finish_prefix() {
  grep -rlIF -- "$stage" "$stage" | while read -r f; do
    replace "$f" "$stage" "$prefix"
  done
  local left
  left=$(grep -rlF -- "$stage" "$stage" || true)
  [[ -z $left ]] || { echo "still naming the work folder: $left"; exit 1; }
  printf '%s\n' "${resolved[@]}" >"$stage/share/windows-deps-versions"
}

if [[ ! -d $prefix ]]; then
  build_prefix
fi
echo "$prefix"
