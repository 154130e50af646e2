#!/usr/bin/env bash
# scripts/build.sh DIR [SANITIZER [TARGET]]: configures the project into DIR and
# builds everything, or only TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${2:-}
target=${3:-}
cmake -S . -B "$dir" -DORU_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${target:+--target "$target"}
