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

# The header compiles as C89 to C11 and as C++98 and C++11, pedantic, and
# states the version that the library and the .pc file state.
cat >"$scratch/version.c" <<'EOF'
#include <quillmoor.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  qm_status status = QM_OK;
  qm_bank_state bank = QM_BANK_NOT_NEEDED;
  printf("%s %s\n", QM_VERSION_STRING, qm_version());
  return strcmp(QM_VERSION_STRING, qm_version()) != 0 || status != QM_OK || bank != QM_BANK_NOT_NEEDED;
}
EOF
for std in c89 c99 c11 c++98 c++11; do
  language=c
  compiler=cc
  case $std in c++*) language=c++ compiler=c++ ;; esac
  # shellcheck disable=SC2046
  $compiler -x $language -std=$std -Wall -Wextra -Wpedantic -Werror "$scratch/version.c" -x none \
    $(pkg-config --cflags --libs quillmoor) -o "$scratch/version-$std"
done
# With an rpath the program finds the library in the custom prefix by itself.
# shellcheck disable=SC2046
cc -std=c99 "$scratch/version.c" $(pkg-config --cflags --libs quillmoor) -Wl,-rpath,"$libdir" -o "$scratch/version"
read -r header library < <("$scratch/version")
modversion=$(pkg-config --modversion quillmoor)
if [ "$header" != "$modversion" ] || [ "$library" != "$modversion" ]; then
  echo "versions differ: header $header, library $library, quillmoor.pc $modversion"
  exit 1
fi
echo "version $modversion (header, library and quillmoor.pc)"
for std in c89 c++11; do LD_LIBRARY_PATH=$libdir "$scratch/version-$std" >/dev/null; done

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
