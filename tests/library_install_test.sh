#!/usr/bin/env bash
# Installs the library component into a scratch prefix and builds the C example against
# the installed library, as its users would (pkg-config), shared and static;
# then plays a second of the song through SDL's silent driver.
set -euo pipefail
build=$1
source_dir=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" --component library >/dev/null
pc=$(find "$scratch/prefix" -name quillmoor.pc)
[ -n "$pc" ] || { echo "no quillmoor.pc installed"; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir quillmoor)

# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$source_dir/examples/play.c" $(pkg-config --cflags --libs quillmoor sdl2) \
  -o "$scratch/play"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$source_dir/examples/play.c" $(pkg-config --cflags quillmoor sdl2) \
  "$libdir/libquillmoor.a" $(pkg-config --libs sdl2) -lgsm -lstdc++ -lm -o "$scratch/play-static"

# The shared library exports the C interface and nothing of the engine.
if nm -D --defined-only "$libdir/libquillmoor.so" | awk '{print $3}' | grep -v '^qm_' | grep -q .; then
  echo "libquillmoor.so exports more than qm_ functions:"
  nm -D --defined-only "$libdir/libquillmoor.so" | grep -v ' qm_'
  exit 1
fi

for player in play play-static; do
  out=$(LD_LIBRARY_PATH=$libdir SDL_AUDIODRIVER=dummy "$scratch/$player" "$build/quillmoor.img" "$build/quillmoor.dls" 1)
  echo "$player: ${out##*$'\r'}"
  case "$out" in
    *"rows at"*"row "*) ;;
    *) echo "$player did not play"; exit 1 ;;
  esac
done
refusal=$(LD_LIBRARY_PATH=$libdir "$scratch/play" /dev/null 2>&1 >/dev/null) && { echo "an empty image played"; exit 1; }
case "$refusal" in
  "/dev/null: not a song image: byte 0: "*) ;;
  *) echo "an empty image was not refused with a reason: $refusal"; exit 1 ;;
esac
