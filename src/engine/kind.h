// What the engine and the tools know about a device kind: its number and
// name, how the mixer gates it, how its record and pattern rows are laid out,
// its maker, and a table of its columns with their meaning, unit, byte→value
// mapping and default. Each unit under src/devices declares its kind's
// descriptor beside its code; src/devices/kind_registry.cpp collects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qm {

class Device;
struct DeviceInit;

// Kinds 17, 18, 20 and 23 hold at most this many note channels (the record's
// "voices" byte counts channels; each channel keeps two voices).
constexpr int kMaxChannels = 10;

// A column byte 0xFF leaves a parameter as it was.
constexpr uint8_t kKeepByte = 0xFF;

// Device 0 of every song is the master, of this kind: its record is the
// master table, and its mix buffer is the graph's output.
constexpr int kMasterKindNumber = 0;

// The unit a column's value is given in (tools print and parse values in it).
enum class Unit : uint8_t {
  None,       // a count, a mode or a number without a unit
  Hz,
  Ms,
  Seconds,
  Db,         // a level in decibels, relative to the device's input (or to full scale, where said)
  Semitones,  // a pitch from concert pitch: 0 plays a note at its pitch, +7 a fifth above
  Percent,    // a fraction printed as a percentage (100 × the value)
  Ratio,      // a linear factor
};

// How the 0xFF rule and the song language treat a column.
enum class ColumnRole : uint8_t {
  Parameter,  // 0xFF keeps the value
  Trigger,    // a parameter whose write starts something (0xFF keeps, too)
  Note,       // 0 no event, 0xFF note off, else a note byte
  Raw,        // copied as it stands (the sample player's bytes)
};

struct ColumnInfo {
  const char* name;     // as the song language spells it: "filter-cutoff"
  const char* meaning;  // one line, in a musician's words
  ColumnRole role;
  Unit unit;
  // The quantity heard for a byte, in `unit`, with every other column at its
  // default: semitones from concert pitch; a cutoff in Hz as the filter's
  // corner (-3 dB for a low-pass or high-pass, the centre of a band-pass or
  // notch), worked out from the coefficients the device computes; dB as the
  // level of what the column sets relative to the input (a reverb's wet
  // level as the RMS of its sound for white noise in, its network's gain
  // measured once and kept as a named constant). Devices run on their own
  // parameter functions; this one is derived from them, so the two cannot
  // part, and tests/measured_units_test.cpp measures it from rendered sound.
  // The tools print, parse and document values with it alone. Null when the
  // byte is used as it stands.
  double (*value)(uint8_t byte);
  uint8_t defaultByte;  // what a new device starts from
};

// The mixer's gate: when a device renders in a block.
enum class Gate : uint8_t {
  Window,  // generators: inside their row window, or when something sends to them
  Always,  // every block (effects that ring out)
  Input,   // only when something sent to them in this block
};

enum class KindRole : uint8_t { Master, Instrument, Effect, Reserved };

// A block some kinds keep at the start of their record data, before the
// pattern block; its layout is part of the image format (engine/song_image.h).
enum class ExtraBlock : uint8_t {
  None,
  SampleEntries,  // a count byte and the compressed sample entries
  GranularBlock,  // the granular sampler's 14 bytes: flags, root key, wave and loop
};

// A column a device needs set to sound as the song means, for the song
// tools' warnings: when no row of a device sets `column` (every byte 0xFF),
// and, if `onlyIf` names a column, some row sets that one to a nonzero byte,
// the tools warn with `warning`, in which "{device}" stands for the device's
// quoted name. Both name fixed columns.
struct NeededColumn {
  const char* column;
  const char* onlyIf;  // null: the column is always needed
  const char* warning;
};

// A quantity a song may write that one column sets and another shapes: the
// song compiler turns it into the byte of `column` whose value, against the
// byte of `reference` in force on the row, lies nearest. The image holds only
// `column`, so the tools print that one.
struct DerivedColumn {
  const char* name;       // as a song writes it: "sweep-start"
  const char* meaning;    // one line, in a musician's words
  const char* column;     // the fixed column it sets
  const char* reference;  // the fixed column it is heard against
  Unit unit;
  double (*value)(uint8_t byte, uint8_t reference);
};

struct KindDescriptor {
  int kind;
  const char* name;     // as the song language spells it: "stereo-filter"
  const char* summary;  // one line
  KindRole role;
  Gate gate;
  // Columns of a record: fixed + perChannel × channels, where channels is the
  // record's voices byte for kinds that read it and 1 for the others.
  int fixedColumns;
  int perChannelColumns;
  bool readsVoices;
  // Rows are stored with room for kMaxChannels channels (kinds 17, 20, 23).
  bool rowsHoldAllChannels;
  std::span<const ColumnInfo> fixed;       // fixedColumns entries (the master: its table's three)
  std::span<const ColumnInfo> perChannel;  // perChannelColumns entries, repeated per channel
  ExtraBlock extraBlock;
  // Null for kinds without a device.
  std::unique_ptr<Device> (*make)(const DeviceInit& init);
  // What the song tools warn about when no row sets it.
  std::span<const NeededColumn> neededColumns = {};
  // ExtraBlock::SampleEntries: the slots a device keeps (entry i fills slot
  // i; slots 0 to sampleSlots - 1 play), and the per-channel column whose
  // byte picks the slot a note plays.
  int sampleSlots = 0;
  const char* slotColumn = nullptr;
  // Quantities a song may write in place of a column's byte.
  std::span<const DerivedColumn> derivedColumns = {};

  bool hasDevice() const { return make != nullptr; }
  int channels(int voices) const { return readsVoices ? voices : 1; }
  int columnCount(int voices) const { return fixedColumns + perChannelColumns * channels(voices); }
  int rowStride(int voices) const {
    return rowsHoldAllChannels ? fixedColumns + perChannelColumns * kMaxChannels : columnCount(voices);
  }
  // Column j of a record with `voices` (null past the table).
  const ColumnInfo* column(int j, int voices) const;
};

// Every kind an image can name, 0 to 255: the registered ones, and a
// reserved entry (no device, no record bytes) for every other number.
const KindDescriptor& kindDescriptor(uint8_t kind);
// The registered kinds, by number.
std::span<const KindDescriptor* const> registeredKinds();
// A kind by the name the song language gives it; null when none.
const KindDescriptor* findKind(const std::string& name);

}  // namespace qm
