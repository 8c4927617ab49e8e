// Render mode: the whole song, row by row, into a 16-bit stereo WAV file with
// a 60-place progress bar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/engine.h"

namespace qm {

constexpr const char* kWavFileName = "vexlor_-_quillmoor.wav";
constexpr int kWavHeaderSize = 44;
constexpr int kProgressPlaces = 60;
// The data size the header holds until the render completes and patches it.
constexpr uint32_t kPlaceholderDataSize = 1344000;

// Where the file's bytes go: written in order, and patched at an offset.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(const void* bytes, size_t count) = 0;
  virtual bool writeAt(uint64_t offset, const void* bytes, size_t count) = 0;
  // The system's reason for the last failure.
  virtual std::string lastError() const = 0;
};

struct RenderOptions {
  int32_t rows = -1;       // rows to write; -1: the song's rows
  int32_t startRow = 0;    // rows before it are rendered (so the state is exact) but not written
  std::function<void(const char*)> print;  // bar output; empty: none
  std::function<bool()> cancelled;         // asked once per row; true stops the render
  // Sees each written row's interleaved stereo samples, after they were
  // written (a meter); empty: nothing.
  std::function<void(const int16_t* pcm, int frames)> written;
  // Called with the engine between rows, whenever the rows started are a
  // multiple of keepInterval (a player keeps states there); empty: never.
  std::function<void(const Engine&)> keep;
  int32_t keepInterval = 0;
};

// The 44-byte header with the given data size.
void wavHeader(uint8_t out[kWavHeaderSize], uint32_t dataBytes);

// Renders and writes; false (with the reason) at the first failed write or
// when cancelled. The header is patched with the real sizes at the end.
bool renderWav(Engine& engine, ByteSink& sink, const RenderOptions& options, std::string* error);

}  // namespace qm
