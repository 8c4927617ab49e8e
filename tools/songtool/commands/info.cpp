// songtool info SONG
#include <algorithm>
#include <cstdio>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"

namespace qm::songtool {

int runInfo(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "usage: songtool info SONG\n\n"
        "SONG is a song image or a song source. Shows the song's tempo, rows and length, its\n"
        "devices (index, kind, row window, pattern rows, name) and its sends with their amounts.\n");
    return 0;
  }
  if (args.size() != 1 || args[0].starts_with("-")) {
    std::fprintf(stderr, "usage: songtool info SONG\n");
    return 2;
  }
  SongInput input;
  if (!loadSongInput(args[0], {}, &input)) return 1;
  SongLayout layout;
  ImageError error;
  // A layout error is reported with its byte offset, in the same form as check.
  if (!walkImage(input.image, &layout, &error)) {
    std::fprintf(stderr, "%s: byte %zu: %s\n", args[0].c_str(), error.offset, error.message.c_str());
    return 1;
  }
  // The song's length follows the master table row by row.
  uint64_t frames = 0;
  // Each advance moves the master cursor one row, and samplesPerRow is then that row's length in
  // frames.
  MasterCursor clock = MasterCursor::start(layout);
  // The table is clamped to the song's length: with a 200-row table and a 128-row song, the loop
  // runs 128 times and the remainder below is 0.
  const uint32_t tableRows =
      static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(clock.table.rows), layout.songRows));
  for (uint32_t r = 0; r < tableRows; ++r) {
    clock.advance();
    frames += static_cast<uint64_t>(clock.samplesPerRow);
  }
  // Past the master table every row keeps the last tempo.
  frames += static_cast<uint64_t>(layout.songRows - tableRows) * static_cast<uint64_t>(clock.samplesPerRow);
  // Seconds are truncated and printed as m:ss, so 185 seconds shows as 3:05.
  const uint64_t seconds = frames / kSampleRate;
  std::printf("tempo %d, %d rows per beat, %u rows%s, %llu frames (%llu:%02llu)\n", layout.tempo,
              layout.rowsPerBeat, layout.songRows,
              layout.songRows > static_cast<uint32_t>(kMaxSongRows) ? " (more than the engine plays)" : "",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(seconds / 60),
              static_cast<unsigned long long>(seconds % 60));
  std::printf("%d devices, %zu sends, %zu bytes\n\n", layout.deviceCount, layout.sends.size(), input.image.size());
  std::printf("device  kind                 rows window     pattern rows  voices  name\n");
  for (const DeviceRecord& r : layout.devices) {
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(r.kind));
    // deviceNames is indexed by each record's device index, so it must hold an entry for every
    // index in the layout.
    const char* name = input.deviceNames[static_cast<size_t>(r.index)].c_str();
    // There are three row formats: the master shows its pattern rows with no window or voices, a
    // kind with a device shows its row window and voices, and any other kind shows "(no device)".
    if (kind.role == KindRole::Master) {
      std::printf("%6d  %-20s %-15s %12d  %6s  %s\n", r.index, kind.name, "-", r.pattern.rows, "", name);
    } else if (kind.hasDevice()) {
      char window[32];
      // This prints a window such as "0..63"; 32 bytes hold two ints and the dots.
      std::snprintf(window, sizeof window, "%d..%d", r.firstRow, r.lastRow);
      std::printf("%6d  %-20s %-15s %12d  %6d  %s\n", r.index, kind.name, window, r.rowCount, r.voices, name);
    } else {
      std::printf("%6d  %-20s (no device)                             %s\n", r.index, kind.name, name);
    }
  }
  std::printf("\nsends (source -> destination: amount)\n");
  for (const SendRecord& send : layout.sends)
    std::printf("  %3d -> %3d: %3d\n", send.source, send.destination, send.amount);
  return 0;
}

}  // namespace qm::songtool
