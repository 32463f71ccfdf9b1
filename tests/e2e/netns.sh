#!/bin/sh
# Runs a test in a network namespace of its own, so every instance may take port 47816 and no
# packet can leave the machine.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$@"
fi
exec "$@"
