#!/bin/sh
# The driven browser for tests: Debian's Chromium, headless, with the program's own arguments untouched.
exec /usr/lib/chromium/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync "$@"
