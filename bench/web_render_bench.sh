#!/usr/bin/env bash
# The WebAssembly engine against the native one, on one thread each: renders
# the song (or its first ROWS rows) with `songtool render --threads 1` and
# with tools/web/render.mjs through the SIMD build and the build without SIMD,
# side by side, REPEAT times in turn, and prints each one's median CPU and
# wall seconds and its ratio to native. Checks that all three wrote the same
# bytes. Needs build/ and build-web/site (bash scripts/web).
#   bash bench/web_render_bench.sh [ROWS|all] [REPEAT]
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-all}
repeat=${2:-3}
[ "$rows" = all ] && row_args=() || row_args=(--rows "$rows")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run() {  # NAME COMMAND...: appends "cpu wall" to $scratch/NAME
  local name=$1
  shift
  /usr/bin/time -f "%U %S %e" -o "$scratch/time" "$@" >/dev/null
  read -r user sys wall <"$scratch/time"
  awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN {print u + s, w}' >>"$scratch/$name"
}

for ((i = 0; i < repeat; ++i)); do
  run native build/songtool render build/quillmoor.img "$scratch/native.wav" "${row_args[@]}" \
    --bank build/quillmoor.dls --threads 1 --no-cache
  run simd node tools/web/render.mjs build/quillmoor.img "$scratch/simd.wav" "${row_args[@]}" \
    --bank build/quillmoor.dls
  run scalar node tools/web/render.mjs build/quillmoor.img "$scratch/scalar.wav" "${row_args[@]}" \
    --bank build/quillmoor.dls --scalar
done
cmp "$scratch/native.wav" "$scratch/simd.wav"
cmp "$scratch/native.wav" "$scratch/scalar.wav"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
native_cpu=$(cut -d' ' -f1 "$scratch/native" | median)
echo "rows: $rows, $repeat runs each, medians (the three WAVs are the same bytes)"
for name in native simd scalar; do
  cpu=$(cut -d' ' -f1 "$scratch/$name" | median)
  wall=$(cut -d' ' -f2 "$scratch/$name" | median)
  awk -v n="$name" -v c="$cpu" -v w="$wall" -v base="$native_cpu" \
    'BEGIN {printf "  %-7s CPU %7.2f s  wall %7.2f s  CPU against native %.2fx\n", n, c, w, c / base}' 
done
