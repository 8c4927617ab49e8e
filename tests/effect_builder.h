// Builds an effect device straight from pattern rows, as the loader would
// from an image, and renders blocks through it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/device.h"
#include "engine/song_image.h"

namespace qm::test {

using Rows = std::vector<std::vector<uint8_t>>;

// The pattern block of the image: rows stored column by column.
inline std::vector<uint8_t> columnMajor(const Rows& rows, int columns) {
  std::vector<uint8_t> out;
  for (int j = 0; j < columns; ++j)
    for (const auto& row : rows)
      out.push_back(static_cast<size_t>(j) < row.size() ? row[static_cast<size_t>(j)] : 0xFF);
  return out;
}

// Constructs the kind's device through its maker; the caller ticks it.
inline std::unique_ptr<Device> makeDevice(int kind, const Rows& rows, int voices = 1) {
  static EngineContext context;
  const KindDescriptor& descriptor = kindDescriptor(static_cast<uint8_t>(kind));
  const std::vector<uint8_t> data = columnMajor(rows, descriptor.columnCount(voices));
  const DeviceInit init =
      deviceInit(&context, descriptor.kind, static_cast<int>(rows.size()), voices, {data.data(), data.size()});
  return descriptor.hasDevice() ? descriptor.make(init) : nullptr;
}

// The same, as the kind's own class, ticked `ticks` times.
template <typename T>
std::unique_ptr<T> makeEffect(int kind, const Rows& rows, int ticks = 1) {
  std::unique_ptr<Device> d = makeDevice(kind, rows);
  std::unique_ptr<T> typed(static_cast<T*>(d.release()));
  for (int i = 0; i < ticks && typed; ++i) typed->tick();
  return typed;
}

// Renders a block in place and returns it.
inline std::vector<float> renderBlock(Device& d, std::vector<float> block, float gain = 1.0f) {
  d.render(block.data(), static_cast<int>(block.size() / 2), gain);
  return block;
}

// An impulse of `left` and `right` at frame 0 of a silent block.
inline std::vector<float> impulse(int frames, float left, float right) {
  std::vector<float> block(2 * static_cast<size_t>(frames), 0.0f);
  block[0] = left;
  block[1] = right;
  return block;
}

}  // namespace qm::test
