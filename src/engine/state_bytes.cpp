/*
 * Turns an EngineSnapshot into bytes and back. writeEngineState appends fields with put in a fixed
 * order: magic, format, the clock fields and the device count, then for each device a presence
 * byte and, when present, its size, packed length and packed bytes, and last a hash of everything
 * before it. readEngineState checks that hash first. It then reads the same order through a
 * bounds-checked Cursor and returns null on any mismatch with the engine's devices or any leftover
 * byte.
 */
#include "engine/state_bytes.h"

#include <cstring>
#include <type_traits>

namespace qm {

namespace {

// Changes whenever the layout below does.
constexpr uint32_t kStateMagic = 0x54534d51;  // "QMST"
constexpr uint32_t kStateFormat = 1;
constexpr size_t kHashBytes = sizeof(uint64_t);

// Appends the value's in-memory bytes, so the layout follows the host's byte order and type sizes.
template <typename T>
void put(std::vector<uint8_t>* out, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out->insert(out->end(), p, p + sizeof v);
}

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T* v) {
    // at_ never passes the size, so the subtraction cannot wrap; a short read leaves both v and
    // at_ unchanged, and memcpy allows unaligned fields.
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::memcpy(v, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool span(size_t count, std::span<const uint8_t>* out) {
    if (bytes_.size() - at_ < count) return false;
    *out = bytes_.subspan(at_, count);
    at_ += count;
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace

uint64_t hashBytes(std::span<const uint8_t> bytes, uint64_t seed) {
  uint64_t h = seed;
  for (const uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<uint8_t> writeEngineState(const EngineSnapshot& s) {
  std::vector<uint8_t> out;
  put(&out, kStateMagic);
  put(&out, kStateFormat);
  put(&out, s.songRow);
  put(&out, s.randomState);
  put(&out, s.noisePosition);
  put(&out, s.tempo);
  put(&out, s.rowsPerBeat);
  put(&out, s.samplesPerRow);
  put(&out, s.masterVolume);
  put(&out, static_cast<uint32_t>(s.devices.size()));
  for (const std::unique_ptr<Device>& device : s.devices) {
    put(&out, static_cast<uint8_t>(device ? 1 : 0));
    if (!device) continue;
    const auto* copy = dynamic_cast<const PackedState*>(device.get());
    // A device state that is not a PackedState cannot be written, and the whole result is then
    // empty.
    if (!copy) return {};
    put(&out, static_cast<uint64_t>(copy->size()));
    put(&out, static_cast<uint64_t>(copy->packed().size()));
    out.insert(out.end(), copy->packed().begin(), copy->packed().end());
  }
  put(&out, hashBytes(out));
  return out;
}

std::unique_ptr<EngineSnapshot> readEngineState(const Engine& engine, std::span<const uint8_t> bytes) {
  if (bytes.size() < kHashBytes) return nullptr;
  const std::span<const uint8_t> body = bytes.first(bytes.size() - kHashBytes);
  uint64_t hash = 0;
  std::memcpy(&hash, bytes.data() + body.size(), kHashBytes);
  // Once the hash matches, the fields are only read for bounds and for agreement with the engine.
  if (hash != hashBytes(body)) return nullptr;

  Cursor in(body);
  auto s = std::make_unique<EngineSnapshot>();
  uint32_t magic = 0, format = 0, devices = 0;
  if (!in.get(&magic) || magic != kStateMagic || !in.get(&format) || format != kStateFormat) return nullptr;
  if (!in.get(&s->songRow) || !in.get(&s->randomState) || !in.get(&s->noisePosition) || !in.get(&s->tempo) ||
      !in.get(&s->rowsPerBeat) || !in.get(&s->samplesPerRow) || !in.get(&s->masterVolume) || !in.get(&devices))
    return nullptr;
  if (devices != static_cast<uint32_t>(engine.deviceCount())) return nullptr;
  // bytes tallies the snapshot's memory: the struct, plus each PackedState and its packed data.
  s->bytes = sizeof(EngineSnapshot);
  s->devices.resize(devices);
  for (uint32_t i = 0; i < devices; ++i) {
    uint8_t present = 0;
    if (!in.get(&present)) return nullptr;
    const Device* live = engine.device(static_cast<int>(i));
    // A device must be present in both the bytes and the engine, or in neither; the state type
    // comes from the live device, not from the bytes.
    if ((present != 0) != (live != nullptr)) return nullptr;
    if (!present) continue;
    uint64_t size = 0, length = 0;
    std::span<const uint8_t> packed;
    // length is 64-bit, and span compares it with the bytes left, so an oversized length fails
    // instead of reading past the end.
    if (!in.get(&size) || !in.get(&length) || !in.span(length, &packed)) return nullptr;
    s->devices[i] = std::make_unique<PackedState>(live->stateType(), size,
                                                std::vector<uint8_t>(packed.begin(), packed.end()));
    s->bytes += sizeof(PackedState) + packed.size();
  }
  // Any bytes left over before the hash make the state invalid.
  if (!in.done()) return nullptr;
  return s;
}

}  // namespace qm
