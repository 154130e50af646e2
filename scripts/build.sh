#!/usr/bin/env bash
# scripts/build.sh DIR [SANITIZER]: configures and builds the project into DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${2:-}
cmake -S . -B "$dir" -DORU_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j"$(nproc)"
