# shellcheck shell=bash
# Sourced by the scripts that fetch Debian source packages (tzdata.sh, windows-deps.sh).
# debsrc_setup DIR: a private apt configuration under DIR for Debian's source archive of the suites this
# machine uses, with its own lists and downloads, so the system's sources list and lists stay as they
# are. Sets the array debsrc_opts, the options every apt-get and apt-cache call of the caller takes.
# TESS_DEBSRC_SOURCES names a deb822 sources file to read in place of Debian's archive (the tests' own
# archive on this machine).
debsrc_setup() {
  local dir=$1
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  if [[ -n ${TESS_DEBSRC_SOURCES:-} ]]; then
    cp "$TESS_DEBSRC_SOURCES" "$dir/sources.list.d/debian-src.sources"
  else
    cat >"$dir/sources.list.d/debian-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  fi
  # A file of an older layout of this folder would list the same sources twice.
  find "$dir/sources.list.d" -type f ! -name debian-src.sources -delete
  debsrc_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache")
  # As root apt downloads as _apt, which cannot write into a home folder's cache.
  if ((EUID == 0)); then debsrc_opts+=(-o APT::Sandbox::User=root); fi
}

# debsrc_newest_first VERSION...: the versions in Debian's order, newest first, each once.
debsrc_newest_first() {
  local v i out=()
  for v in "$@"; do
    i=0
    while ((i < ${#out[@]})) && dpkg --compare-versions "${out[i]}" gt "$v"; do i=$((i + 1)); done
    [[ ${out[i]:-} == "$v" ]] || out=("${out[@]:0:i}" "$v" "${out[@]:i}")
  done
  ((${#out[@]} == 0)) || printf '%s\n' "${out[@]}"
}
