#!/bin/sh
# The end-to-end benchmark on the three link profiles, with the host's uplink and then the
# viewer's downlink shaped, at --fps 10; then loopback at --fps 60 without the emulator.
#
#   bench/e2e/links.sh [BUILD_DIR] [extra e2e_bench options]
#
# FRAMES_lan, FRAMES_home, FRAMES_poor (environment) set how many frames each run lasts.
set -eu
build=${1:-build/bench}
[ $# -gt 0 ] && shift
bench="$build/bench/e2e/e2e_bench"
for side in host viewer; do
  for profile in lan home poor; do
    case $profile in
      lan) frames=${FRAMES_lan:-300} ;;
      home) frames=${FRAMES_home:-300} ;;
      poor) frames=${FRAMES_poor:-100} ;;
    esac
    echo "=== $profile, $side, $(uptime | sed 's/.*load average: //')"
    "$bench" --fps 10 --frames "$frames" --link "$side" --profile "$profile" "$@" | sed '/^líneas del visor/,$d'
  done
done
echo "=== loopback, --fps 60, $(uptime | sed 's/.*load average: //')"
"$bench" --fps 60 --frames 600 "$@" | sed '/^líneas del visor/,$d'
