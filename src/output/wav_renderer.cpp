#include "output/wav_renderer.h"

#include <algorithm>
#include <cstring>

namespace qm {
namespace {

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void wavHeader(uint8_t out[kWavHeaderSize], uint32_t dataBytes) {
  std::memcpy(out, "RIFF", 4);
  putU32(out + 4, dataBytes + 36);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  putU32(out + 16, 16);
  putU16(out + 20, 1);       // PCM
  putU16(out + 22, 2);       // channels
  putU32(out + 24, kSampleRate);      // frames per second
  putU32(out + 28, 4 * kSampleRate);  // bytes per second
  putU16(out + 32, 4);       // bytes per frame
  putU16(out + 34, 16);      // bits per sample
  std::memcpy(out + 36, "data", 4);
  putU32(out + 40, dataBytes);
}

bool renderWav(Engine& engine, ByteSink& sink, const RenderOptions& options, std::string* error) {
  auto print = [&](const char* text) {
    if (options.print) options.print(text);
  };
  auto failed = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + sink.lastError();
    return false;
  };
  auto cancelled = [&] {
    if (!options.cancelled || !options.cancelled()) return false;
    if (error) *error = "interrupted";
    return true;
  };

  // The placeholder sizes stand until the render completes.
  uint8_t header[kWavHeaderSize];
  wavHeader(header, kPlaceholderDataSize);
  if (!sink.write(header, sizeof header)) return failed("cannot write the header");

  print(" Rendering WAV [");
  for (int i = 0; i < kProgressPlaces; ++i) print(".");
  print("]\r");
  print(" Rendering WAV [");

  const int32_t songRows = options.rows >= 0 ? options.rows : engine.songRows();

  // The rows in runs that end where options.keep is due: renderRows has mixed
  // every row it started when it returns, so the engine stands between rows.
  auto renderRows = [&](int32_t rows, const Engine::RowSink& rowSink) {
    if (!options.keep || options.keepInterval <= 0) return engine.renderRows(rows, rowSink);
    while (rows > 0) {
      const int32_t at = engine.songRow();
      if (at % options.keepInterval == 0) options.keep(engine);
      const int32_t run = std::min(rows, options.keepInterval - at % options.keepInterval);
      if (!engine.renderRows(run, rowSink)) return false;
      rows -= run;
    }
    return true;
  };

  // The rows before the start: rendered so every device reaches its state, not
  // written. Cancellation is asked once before each row is started.
  if (options.startRow > 0) {
    if (cancelled()) return false;
    int32_t skipped = 0;
    auto skipRow = [&](const int16_t*, int) {
      ++skipped;
      return (skipped == options.startRow && songRows <= 0) || !cancelled();
    };
    if (!renderRows(options.startRow, skipRow)) return false;
  } else if (songRows > 0 && cancelled()) {
    return false;
  }

  uint32_t totalFrames = 0;
  int32_t rowsWritten = 0;
  int32_t progress = 0;
  bool writeFailed = false;
  auto writeRow = [&](const int16_t* pcm, int frames) {
    totalFrames += static_cast<uint32_t>(frames);
    if (!sink.write(pcm, static_cast<size_t>(frames) * 4)) {
      writeFailed = true;
      return false;
    }
    if (options.written) options.written(pcm, frames);
    const int32_t place = static_cast<int32_t>(static_cast<int64_t>(rowsWritten) * kProgressPlaces / songRows);
    if (progress < place) {
      print("*");
      progress = place;
    }
    ++rowsWritten;
    return rowsWritten == songRows || !cancelled();
  };
  if (!renderRows(songRows, writeRow)) return writeFailed ? failed("cannot write") : false;

  uint8_t size[4];
  const uint32_t dataBytes = totalFrames * 4;
  putU32(size, dataBytes);
  if (!sink.writeAt(40, size, 4)) return failed("cannot patch the header");
  putU32(size, dataBytes + 36);
  if (!sink.writeAt(4, size, 4)) return failed("cannot patch the header");
  return true;
}

}  // namespace qm
