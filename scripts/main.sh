#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds, and plays the two-party voice demo (a relay
# and two participants on loopback with virtual audio devices). Options go to `avchat demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/host/avchat demo "$@"
