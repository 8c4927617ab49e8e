// Builds an effect device straight from pattern rows, as the loader would
// from an image, and renders blocks through it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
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
inline std::vector<float> renderBlock(Device& d, std::vector<float> block) {
  d.render(block.data(), static_cast<int>(block.size() / 2));
  return block;
}

// An impulse of `left` and `right` at frame 0 of a silent block.
inline std::vector<float> impulse(int frames, float left, float right) {
  std::vector<float> block(2 * static_cast<size_t>(frames), 0.0f);
  block[0] = left;
  block[1] = right;
  return block;
}

// The value the kind's column table gives a byte in the column's unit, as the
// tools print it; NaN (which fails every comparison) when the kind has no such
// fixed column or the column has no value.
inline double columnValue(int kind, std::string_view name, uint8_t byte) {
  for (const ColumnInfo& c : kindDescriptor(static_cast<uint8_t>(kind)).fixed)
    if (c.name && name == c.name && c.value) return c.value(byte);
  return std::numeric_limits<double>::quiet_NaN();
}

// A level in decibels as the linear gain it stands for.
inline double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace qm::test
