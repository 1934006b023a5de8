#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on a small sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
echo "Built in $root/build."
