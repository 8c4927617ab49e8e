#!/usr/bin/env bash
# Renders the first ROWS rows of a song with a reference songtool and with
# this build's, and compares the WAV files byte for byte (with every thread
# count given). Exit status 1 when any differs.
#
#   bench/compare_render.sh REFERENCE_SONGTOOL [ROWS] [SONG] [THREADS...]
#
# SONG defaults to the build's song image (rendered with the build's bank).
set -euo pipefail
cd "$(dirname "$0")/.."

reference=${1:?usage: compare_render.sh REFERENCE_SONGTOOL [ROWS] [SONG] [THREADS...]}
rows=${2:-400}
song=${3:-build/quillmoor.img}
shift $(( $# < 3 ? $# : 3 ))
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1)

bank=()
[ -f build/quillmoor.dls ] && bank=(--bank build/quillmoor.dls)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$reference" render "$song" "$work/reference.wav" --rows "$rows" "${bank[@]}"
expected=$(md5sum <"$work/reference.wav" | cut -d' ' -f1)
echo "reference: $expected ($rows rows)"
status=0
for t in "${threads[@]}"; do
  build/songtool render "$song" "$work/build.wav" --rows "$rows" "${bank[@]}" --threads "$t"
  got=$(md5sum <"$work/build.wav" | cut -d' ' -f1)
  if cmp -s "$work/reference.wav" "$work/build.wav"; then
    echo "threads $t: $got same"
  else
    echo "threads $t: $got DIFFERS"
    status=1
  fi
done
exit $status
