// Standard MIDI Files as songtool export writes them and import reads them:
// the chunks, variable-length numbers and running status, nothing of what
// the events mean.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::midi {

constexpr uint8_t kMetaStatus = 0xFF;
constexpr uint8_t kMetaTrackName = 0x03;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kNoteOn = 0x90;
constexpr int kDrumChannel = 9;  // channel 10 as musicians count
constexpr int kChannels = 16;
constexpr int kMicrosecondsPerMinute = 60000000;

// One event at an absolute tick. Channel messages keep their status and
// data bytes; meta events (status 0xFF) and system exclusive ones (0xF0,
// 0xF7) their type and payload.
struct Event {
  uint32_t tick = 0;
  uint8_t status = 0;
  uint8_t data1 = 0;  // a channel message's first data byte, or a meta event's type
  uint8_t data2 = 0;
  std::vector<uint8_t> payload;

  bool isNoteOn() const { return (status & 0xF0) == kNoteOn && data2 > 0; }
  // A note on at velocity 0 ends a note, as a note off does.
  bool isNoteOff() const { return (status & 0xF0) == kNoteOff || ((status & 0xF0) == kNoteOn && data2 == 0); }
  int channel() const { return status & 0x0F; }
  bool isMeta(uint8_t type) const { return status == kMetaStatus && data1 == type; }
};

struct Track {
  std::vector<Event> events;  // in tick order; the end of track is implied
};

struct File {
  int format = 1;
  int ticksPerBeat = 96;  // the header's division: ticks per quarter note
  std::vector<Track> tracks;
};

Event noteOn(uint32_t tick, int channel, int key, int velocity);
Event noteOff(uint32_t tick, int channel, int key);
Event tempoEvent(uint32_t tick, uint32_t microsecondsPerBeat);
Event trackName(uint32_t tick, const std::string& name);
// The tempo in a set-tempo event's payload (0 when it is not three bytes).
uint32_t tempoOf(const Event& event);
std::string textOf(const Event& event);

// The file's bytes; each track's events are written in the order given,
// without running status, and closed with an end of track.
std::vector<uint8_t> writeFile(const File& file);

// Reads a whole file. False, with `error` naming the byte where reading
// stopped and why, for anything that is not a well-formed file: a short or
// foreign header, a chunk or event running past its end, a number of more
// than four bytes, a data byte without a status, or a time-code division.
bool readFile(std::span<const uint8_t> bytes, File* file, std::string* error);

}  // namespace qm::midi
