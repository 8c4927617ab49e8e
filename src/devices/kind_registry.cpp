// The one table of device kinds: every unit's descriptor, the master, and the
// reserved numbers that make no device.
#include <array>
#include <cstdio>

#include "devices/effects/chorus.h"
#include "devices/effects/comb_reverb.h"
#include "devices/effects/compressor.h"
#include "devices/effects/drive_clipper.h"
#include "devices/effects/equalizer.h"
#include "devices/effects/glitch.h"
#include "devices/effects/modulated_delay.h"
#include "devices/effects/stereo_echo.h"
#include "devices/effects/stereo_filter.h"
#include "devices/effects/stereo_reverb.h"
#include "devices/effects/wavefolder.h"
#include "devices/instruments/granular_sampler.h"
#include "devices/instruments/percussion_synth.h"
#include "devices/instruments/sample_player.h"
#include "devices/instruments/saw_synth.h"
#include "devices/instruments/unison_synth.h"
#include "dsp/rates.h"
#include "engine/kind.h"

namespace qm {

namespace {

// The output writes a sample x of the mix as volume x 127 x at 16 bits, whose
// full scale is 32768: the volume's level against the mix, in dB.
constexpr double kPcmPerVolumeStep = 127.0;
constexpr double kPcmFullScale = 32768.0;
double volumeDb(uint8_t b) { return gainToDb(b * kPcmPerVolumeStep / kPcmFullScale); }

// The master's record is its own table of three columns, read by the row
// clock, not a device's pattern block.
constexpr ColumnInfo kMasterColumns[] = {
    {"volume",
     "level of the 16-bit output against the mix (1 at full scale), -inf to -0.1 dB; a song starts at 254, "
     "-0.14 dB",
     ColumnRole::Parameter, Unit::Db, volumeDb, kKeepByte},
    {"rows-per-beat", "rows per beat from this row on", ColumnRole::Parameter, Unit::None, nullptr, kKeepByte},
    {"tempo", "beats per minute from this row on", ColumnRole::Parameter, Unit::None, nullptr, kKeepByte},
};

const KindDescriptor kMasterKind{
    .kind = kMasterKindNumber,
    .name = "master",
    .summary = "The graph's output and the song's master table (volume, rows per beat, tempo per row)",
    .role = KindRole::Master,
    .gate = Gate::Input,
    .fixedColumns = 3,
    .perChannelColumns = 0,
    .readsVoices = false,
    .rowsHoldAllChannels = false,
    .fixed = kMasterColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = nullptr,
};

constexpr const KindDescriptor* kRegistered[] = {
    &kMasterKind,         &kPercussionSynthKind, &kDriveClipperKind,  &kStereoFilterKind,
    &kStereoEchoKind,     &kCompressorKind,      &kModulatedDelayKind, &kEqualizerKind,
    &kWavefolderKind,     &kCombReverbKind,      &kSawSynthKind,      &kSamplePlayerKind,
    &kGlitchKind,         &kUnisonSynthKind,     &kStereoReverbKind,  &kGranularSamplerKind,
    &kChorusKind,
};

// Numbers that an image may name but that make no device and take no record
// bytes. Some still count as generators in the gate, and each has a column
// count in the image's table of kinds, though no record of theirs is read.
struct ReservedKind {
  int kind;
  Gate gate;
  int fixedColumns;
  int perChannelColumns;
};
constexpr ReservedKind kReserved[] = {
    {3, Gate::Window, 10, 1}, {7, Gate::Window, 17, 1},  {10, Gate::Input, 5, 2}, {11, Gate::Input, 1, 1},
    {12, Gate::Input, 1, 1},  {13, Gate::Input, 3, 0},   {14, Gate::Input, 1, 1}, {21, Gate::Window, 16, 1},
    {25, Gate::Input, 3, 0},
};

constexpr int kKindNumbers = 256;

struct Table {
  std::array<KindDescriptor, kKindNumbers> kinds{};
  std::array<std::array<char, 12>, kKindNumbers> names{};

  Table() {
    for (int k = 0; k < kKindNumbers; ++k) {
      std::snprintf(names[static_cast<size_t>(k)].data(), names[0].size(), "kind-%d", k);
      KindDescriptor& d = kinds[static_cast<size_t>(k)];
      d = KindDescriptor{};
      d.kind = k;
      d.name = names[static_cast<size_t>(k)].data();
      d.summary = "reserved: makes no device and takes no record bytes";
      d.role = KindRole::Reserved;
      d.gate = Gate::Input;
    }
    for (const ReservedKind& r : kReserved) {
      KindDescriptor& d = kinds[static_cast<size_t>(r.kind)];
      d.gate = r.gate;
      d.fixedColumns = r.fixedColumns;
      d.perChannelColumns = r.perChannelColumns;
    }
    for (const KindDescriptor* d : kRegistered) kinds[static_cast<size_t>(d->kind)] = *d;
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

const ColumnInfo* KindDescriptor::column(int j, int voices) const {
  if (j < 0) return nullptr;
  if (j < static_cast<int>(fixed.size())) return &fixed[static_cast<size_t>(j)];
  if (perChannel.empty() || j >= columnCount(voices)) return nullptr;
  return &perChannel[static_cast<size_t>((j - fixedColumns) % perChannelColumns)];
}

const KindDescriptor& kindDescriptor(uint8_t kind) { return table().kinds[kind]; }

std::span<const KindDescriptor* const> registeredKinds() { return kRegistered; }

const KindDescriptor* findKind(const std::string& name) {
  for (const KindDescriptor& d : table().kinds)
    if (name == d.name) return &d;
  return nullptr;
}

}  // namespace qm
