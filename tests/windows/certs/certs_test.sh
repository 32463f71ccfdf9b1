#!/usr/bin/env bash
# certs_test.sh PREFIX EXE: the test CA and server certificate made afresh, then EXE run under Wine on them.
set -euo pipefail
prefix=$1 exe=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$here/../../peers/mkcerts.sh" "$work"
exec bash "$here/../wine.sh" run "$prefix" "$exe" "Z:${work//\//\\}"
