#!/usr/bin/env bash
# kalondra-server.exe under wine, called as the Linux server program would be: the console runs
# use it as their server. KALONDRA_WINDOWS_SERVER names the executable.
exec "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-run" "$KALONDRA_WINDOWS_SERVER" "$@"
