#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds, and runs the reference host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/host/avchat report "$@"
