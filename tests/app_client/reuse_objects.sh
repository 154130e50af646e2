#!/usr/bin/env bash
# Compiler launcher of the example project's test. The example's build
# compiles the project's libraries again, from the same sources with the same
# targets and flags as the project's own build tree: an object that tree
# already holds is copied from there (with an empty dependency file) instead
# of being compiled once more; anything else is compiled as asked.
#   ORU_REUSE_FROM  the project's own build tree
#   ORU_REUSE_TO    the folder of the example's build that holds the
#                   project's objects (its add_subdirectory binary folder)
set -u
out=""
mt=""
mf=""
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -o) out=${args[i + 1]} ;;
    -MT) mt=${args[i + 1]} ;;
    -MF) mf=${args[i + 1]} ;;
  esac
done
if [ -n "$out" ] && [ -n "${ORU_REUSE_FROM:-}" ] && [ -n "${ORU_REUSE_TO:-}" ]; then
  # Both build systems name the object relative to the folder they run the
  # compiler in, or absolutely; the folders the test passes are absolute.
  obj=$out
  [[ $obj == /* ]] || obj="$PWD/$obj"
  to=${ORU_REUSE_TO%/}
  case "$obj" in
    "$to"/*)
      built="$ORU_REUSE_FROM/${obj#"$to"/}"
      if [ -f "$built" ]; then
        { [ -d "${obj%/*}" ] || mkdir -p -- "${obj%/*}"; } && cp -- "$built" "$obj" || exit 1
        if [ -n "$mf" ]; then
          printf '%s:\n' "${mt:-$out}" >"$mf" || exit 1
        fi
        exit 0
      fi
      ;;
  esac
fi
exec "$@"
