#!/usr/bin/env bash
# scripts/build.sh DIR [SANITIZER [TARGETS [CMAKE_ARG...]]]: configures the
# project into DIR (with any further cmake arguments) and builds everything,
# or only TARGETS (one name, or several separated by spaces).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${2:-}
targets=${3:-}
shift $(($# < 3 ? $# : 3))
cmake -S . -B "$dir" -DORU_SANITIZE="$san" "$@" >/dev/null
# shellcheck disable=SC2086 # TARGETS splits into names on purpose
cmake --build "$dir" -j"$(nproc)" ${targets:+--target $targets}
