// The common device model: every instrument and effect of the graph is a
// Device with a per-row tick and a per-block render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "dsp/math.h"
#include "dsp/tables.h"
#include "engine/device_state.h"
#include "engine/kind.h"
#include "engine/zeroed_alloc.h"

namespace qm {

// Decodes one compressed sample entry (its 20-byte format record and data)
// into at most `capacityBytes` bytes of 16-bit PCM; returns the bytes written,
// 0 on failure. Supplied by the platform layer.
using SampleDecoder = size_t (*)(const uint8_t* format, const uint8_t* data, size_t length, int16_t* out,
                                 size_t capacityBytes);

// What the devices of one loaded song share: the random source and tables,
// the sample decoder and the sound bank's bytes (empty when there is none).
struct EngineContext {
  Random random;
  WaveTables waves;
  CurveTables curves;
  NoiseBuffer noise;
  SampleDecoder decodeSample = nullptr;
  std::span<const uint8_t> soundBank;
};

// What the loader hands a device constructor.
struct DeviceInit {
  EngineContext* context = nullptr;
  const KindDescriptor* descriptor = nullptr;
  int rowCount = 0;
  int voices = 0;                    // the record's byte, as stored
  const uint8_t* data = nullptr;     // the byte after the 7-byte record header
  size_t size = 0;                   // bytes of the record after that header
  const uint8_t* pattern = nullptr;  // the pattern block, after the kind's extra block
};

// The constructor's arguments for a record of `kind` whose data (the bytes
// after the 7-byte header: the kind's extra block, then its pattern block)
// is `data`.
DeviceInit deviceInit(EngineContext* context, uint8_t kind, int rowCount, int voices, std::span<const uint8_t> data);

// The shared streams a render may draw from, as bits. Draws land in the
// order the devices render, so the render scheduler keeps the devices that
// draw from one stream in the plain render order; the others move freely.
enum DrawStream : uint8_t {
  kDrawsNothing = 0,
  kDrawsRandom = 1,     // EngineContext::random
  kDrawsNoiseWalk = 2,  // EngineContext::noise
  kDrawsEverything = kDrawsRandom | kDrawsNoiseWalk,
};
constexpr int kDrawStreamCount = 2;

class Device {
 public:
  virtual ~Device() = default;
  // Applies the next pattern row; called once per song row.
  virtual void tick() = 0;
  // Renders `frames` interleaved stereo frames into buffer; nonzero when the
  // buffer holds output to pass on.
  virtual int render(float* buffer, int frames) = 0;
  // The streams render may draw from over the whole song (a constructor's
  // draws happen at load, in order). A device that does not say draws from all.
  virtual uint8_t drawStreams() const { return kDrawsEverything; }

  // The state as bytes (see device_state.h): what the kind lists as its
  // state, never its pattern rows or what it shares with its engine. False
  // from a device that cannot be kept (the engine then takes no snapshot).
  virtual bool writeState(StateWriter& out) const {
    (void)out;
    return false;
  }
  // Takes a state written by a device of the same kind and record (from this
  // engine or one loaded from an image that differs only in rows); false when
  // the bytes are not such a state, the device then being unusable until a
  // good state is read.
  virtual bool readState(StateReader& in) {
    (void)in;
    return false;
  }

  // A copy of the state for a snapshot: by default a PackedState of
  // writeState's bytes, zero runs left out. It is never rendered, only
  // handed to restore. Null from a device that cannot be copied.
  virtual std::unique_ptr<Device> clone() const;
  // Takes the state of a clone of a device of the same kind and record;
  // keeps its own pattern rows and its bindings to its engine.
  virtual void restore(const Device& from);
  // The kind a clone restores into (a PackedState's is its device's).
  virtual const std::type_info& stateType() const { return typeid(*this); }

  // For a device that plays a wave of the sound bank: the byte of the bank
  // it reads at, and whether a wave it can play was found there. The tools
  // say why such a device is silent.
  struct SoundBankUse {
    bool reads = false;
    bool playable = false;
    uint32_t offset = 0;
  };
  virtual SoundBankUse soundBankUse() const { return {}; }

  int32_t currentRow = 0;
  int32_t rowCount = 0;

 protected:
  // Copies the column-major pattern block into row-major rows of `stride`
  // bytes; only the first min(columns, stride) bytes of each row are filled.
  void copyRows(const uint8_t* columns, int rows, int columns_, int stride);
  // The same with the column count and stride of the kind's layout.
  void copyRows(const DeviceInit& init) {
    copyRows(init.pattern, init.rowCount, init.descriptor->columnCount(init.voices),
             init.descriptor->rowStride(init.voices));
  }
  // The next row, or null once the rows are exhausted (the device then keeps
  // its last parameters).
  const uint8_t* nextRow() {
    if (currentRow >= rowCount) return nullptr;
    return rows_.data() + static_cast<size_t>(currentRow++) * static_cast<size_t>(rowStride_);
  }
  // Applies a row by the 0xFF rule to `count` parameter bytes.
  static void applyColumns(const uint8_t* row, uint8_t* params, int count) {
    for (int j = 0; j < count; ++j)
      if (row[j] != 0xFF) params[j] = row[j];
  }

  SharedArray<uint8_t> rows_;
  int rowStride_ = 0;
};

// A device's state as Device::clone keeps it: the bytes of writeState
// (preceded by the row it had reached) with the zero runs left out.
class PackedState final : public Device {
 public:
  PackedState(const std::type_info& type, size_t size, std::vector<uint8_t> packed)
      : type_(type), size_(size), packed_(std::move(packed)) {}
  void tick() override {}
  int render(float*, int) override { return 0; }
  const std::type_info& stateType() const override { return type_; }
  // The packed bytes and the size they unpack to.
  std::span<const uint8_t> packed() const { return packed_; }
  size_t size() const { return size_; }

 private:
  const std::type_info& type_;
  size_t size_;
  std::vector<uint8_t> packed_;
};


}  // namespace qm
