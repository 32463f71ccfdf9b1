#!/usr/bin/env bash
# Writes the Windows installer TessarineAI-Setup-VERSION.exe into BUILD_FOLDER from the tessarine.exe and
# tessarine-pdftext.exe there (scripts/installer.nsi says what it installs). Prints its path last.
#   scripts/installer.sh BUILD_FOLDER VERSION
set -euo pipefail

if (($# != 2)); then
  echo "usage: scripts/installer.sh BUILD_FOLDER VERSION" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$1 version=$2

if [[ ! $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "installer: the version must be three numbers such as 1.4.0, not '$version'" >&2
  exit 2
fi
if ! command -v makensis >/dev/null; then
  echo "installer: makensis is not installed (scripts/deps.sh installs the nsis package)" >&2
  exit 1
fi
dir=$(cd "$dir" && pwd)
for f in tessarine.exe tessarine-pdftext.exe; do
  if [[ ! -f $dir/$f ]]; then
    echo "installer: $dir has no $f" >&2
    exit 1
  fi
done

out=$dir/TessarineAI-Setup-$version.exe
log=$dir/installer.log
# Written beside and renamed, so a failed run never leaves a half installer under the final name.
if ! makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSRCDIR="$dir" -DOUTFILE="$out.part" \
  "$here/installer.nsi" >"$log" 2>&1; then
  echo "installer: makensis failed; log: $log" >&2
  tail -n 20 "$log" | sed 's/^/  /' >&2
  rm -f "$out.part"
  exit 1
fi
mv -f "$out.part" "$out"
echo "$out"
