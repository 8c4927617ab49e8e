// Standard MIDI File chunks and events.
#include "songtool/midi/smf.h"

#include <cstdio>

namespace qm::midi {

namespace {

constexpr int kHeaderLength = 6;
constexpr int kMaxNumberBytes = 4;  // a variable-length number holds at most 28 bits
constexpr uint8_t kSysEx = 0xF0;
constexpr uint8_t kSysExEscape = 0xF7;

void appendNumber(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[kMaxNumberBytes + 1];
  int n = 0;
  // Builds the 7-bit groups from the lowest up, setting the high bit on every group but the
  // lowest, then writes them highest first. 200 becomes 0x81 0x48. Five slots cover any 32-bit
  // value.
  bytes[n++] = static_cast<uint8_t>(value & 0x7F);
  while ((value >>= 7) != 0) bytes[n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
  while (n > 0) out.push_back(bytes[--n]);
}

void appendBig(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t readBig(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Data bytes after a channel message's status.
int dataBytes(uint8_t status) {
  const int type = status & 0xF0;
  // Program change (0xC0) and channel pressure (0xD0) carry one data byte; every other channel
  // message carries two.
  return type == 0xC0 || type == 0xD0 ? 1 : 2;
}

class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, std::string* error) : bytes_(bytes), error_(error) {}

  bool read(File* file) {
    // Checking the size first makes the header reads and the subtraction on the next line stay
    // within the bytes.
    if (bytes_.size() < 8 + kHeaderLength || !tagAt(0, "MThd")) return fail(0, "not a MIDI file (no MThd header)");
    const uint32_t headerLength = readBig(&bytes_[4], 4);
    if (headerLength < kHeaderLength || headerLength > bytes_.size() - 8)
      return fail(4, "header chunk of " + std::to_string(headerLength) + " bytes");
    file->format = static_cast<int>(readBig(&bytes_[8], 2));
    const uint32_t trackCount = readBig(&bytes_[10], 2);
    const uint32_t division = readBig(&bytes_[12], 2);
    if (file->format > 2) return fail(8, "format " + std::to_string(file->format) + " (0, 1 or 2 expected)");
    if ((division & 0x8000) != 0) return fail(12, "time-code division (only ticks per beat are read)");
    if (division == 0) return fail(12, "division of 0 ticks per beat");
    file->ticksPerBeat = static_cast<int>(division);
    // Header bytes past the six read here are skipped.
    size_t at = 8 + headerLength;
    file->tracks.clear();
    // Only MTrk chunks count toward the track count; other chunks are stepped over without
    // counting.
    while (file->tracks.size() < trackCount) {
      if (bytes_.size() - at < 8) return fail(at, "file ends before track " + std::to_string(file->tracks.size() + 1));
      const uint32_t length = readBig(&bytes_[at + 4], 4);
      // A bounded length keeps `at` within the file, so the next 8-byte check cannot wrap.
      if (length > bytes_.size() - at - 8)
        return fail(at + 4, "chunk of " + std::to_string(length) + " bytes runs past the end of the file");
      if (tagAt(at, "MTrk")) {
        Track track;
        if (!readTrack(at + 8, at + 8 + length, &track)) return false;
        file->tracks.push_back(std::move(track));
      }  // other chunks are skipped, as the format asks
      at += 8 + length;
    }
    return true;
  }

 private:
  bool tagAt(size_t at, const char* tag) const {
    for (int i = 0; i < 4; ++i)
      if (bytes_[at + static_cast<size_t>(i)] != static_cast<uint8_t>(tag[i])) return false;
    return true;
  }

  bool fail(size_t at, const std::string& why) {
    *error_ = "byte " + std::to_string(at) + ": " + why;
    return false;
  }

  // Up to four 7-bit groups, highest first, with the high bit marking that more follow. A fifth
  // continuing byte is an error.
  bool number(size_t* at, size_t end, uint32_t* value) {
    *value = 0;
    for (int i = 0; i < kMaxNumberBytes; ++i) {
      if (*at >= end) return fail(*at, "track ends inside a number");
      const uint8_t b = bytes_[(*at)++];
      *value = (*value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) return true;
    }
    return fail(*at, "number longer than four bytes");
  }

  bool readTrack(size_t at, size_t end, Track* track) {
    uint32_t tick = 0;
    uint8_t running = 0;
    while (at < end) {
      uint32_t delta = 0;
      if (!number(&at, end, &delta)) return false;
      tick += delta;
      if (at >= end) return fail(at, "track ends after a delta time");
      Event e;
      e.tick = tick;
      uint8_t b = bytes_[at];
      if (b >= 0x80) {
        e.status = b;
        ++at;
      } else if (running != 0) {
        e.status = running;
      } else {
        return fail(at, "data byte without a status");
      }
      if (e.status == kMetaStatus || e.status == kSysEx || e.status == kSysExEscape) {
        // Meta and system-exclusive events cancel running status. A meta event's type byte goes
        // into data1, and its length-prefixed bytes go into payload.
        running = 0;
        if (e.status == kMetaStatus) {
          if (at >= end) return fail(at, "track ends inside a meta event");
          e.data1 = bytes_[at++];
        }
        uint32_t length = 0;
        if (!number(&at, end, &length)) return false;
        if (length > end - at) return fail(at, "event of " + std::to_string(length) + " bytes runs past its track");
        e.payload.assign(bytes_.begin() + static_cast<long>(at), bytes_.begin() + static_cast<long>(at + length));
        at += length;
        // The end-of-track event ends the track without being stored, and any bytes after it in
        // the chunk are ignored.
        if (e.isMeta(kMetaEndOfTrack)) return true;
      } else if (e.status >= 0xF0) {
        // Running status only ever holds a channel status, so at - 1 is the status byte just read.
        return fail(at - 1, "system message " + std::to_string(e.status) + " in a file");
      } else {
        running = e.status;
        const int n = dataBytes(e.status);
        if (end - at < static_cast<size_t>(n)) return fail(at, "track ends inside an event");
        for (int i = 0; i < n; ++i)
          if (bytes_[at + static_cast<size_t>(i)] >= 0x80)
            return fail(at + static_cast<size_t>(i), "status byte where data was due");
        e.data1 = bytes_[at];
        if (n == 2) e.data2 = bytes_[at + 1];
        at += static_cast<size_t>(n);
      }
      track->events.push_back(std::move(e));
    }
    return true;  // a track without its end-of-track event ends with its chunk
  }

  std::span<const uint8_t> bytes_;
  std::string* error_;
};

}  // namespace

Event noteOn(uint32_t tick, int channel, int key, int velocity) {
  // The channel is or'ed into the low bits of the status byte.
  return {tick, static_cast<uint8_t>(kNoteOn | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity), {}};
}

Event noteOff(uint32_t tick, int channel, int key) {
  return {tick, static_cast<uint8_t>(kNoteOff | channel), static_cast<uint8_t>(key), 0, {}};
}

Event tempoEvent(uint32_t tick, uint32_t microsecondsPerBeat) {
  Event e{tick, kMetaStatus, kMetaTempo, 0, {}};
  // The tempo payload is three big-endian bytes, and tempoOf gives 0 for any other length.
  appendBig(e.payload, microsecondsPerBeat, 3);
  return e;
}

Event trackName(uint32_t tick, const std::string& name) {
  return {tick, kMetaStatus, kMetaTrackName, 0, std::vector<uint8_t>(name.begin(), name.end())};
}

uint32_t tempoOf(const Event& event) { return event.payload.size() == 3 ? readBig(event.payload.data(), 3) : 0; }

std::string textOf(const Event& event) { return std::string(event.payload.begin(), event.payload.end()); }

std::vector<uint8_t> writeFile(const File& file) {
  std::vector<uint8_t> out = {'M', 'T', 'h', 'd'};
  appendBig(out, kHeaderLength, 4);
  appendBig(out, static_cast<uint32_t>(file.format), 2);
  appendBig(out, static_cast<uint32_t>(file.tracks.size()), 2);
  appendBig(out, static_cast<uint32_t>(file.ticksPerBeat), 2);
  for (const Track& track : file.tracks) {
    std::vector<uint8_t> body;
    uint32_t tick = 0;
    for (const Event& e : track.events) {
      // Deltas are taken from the previous event's tick, so the events must be in tick order.
      appendNumber(body, e.tick - tick);
      tick = e.tick;
      // Every event writes its status byte; running status is not used.
      body.push_back(e.status);
      if (e.status == kMetaStatus || e.status == kSysEx || e.status == kSysExEscape) {
        if (e.status == kMetaStatus) body.push_back(e.data1);
        appendNumber(body, static_cast<uint32_t>(e.payload.size()));
        body.insert(body.end(), e.payload.begin(), e.payload.end());
      } else {
        body.push_back(e.data1);
        if (dataBytes(e.status) == 2) body.push_back(e.data2);
      }
    }
    // An end-of-track event with delta 0 and an empty payload closes every track. readFile stops
    // there without storing it, so writing and reading back keeps the events.
    body.insert(body.end(), {0, kMetaStatus, kMetaEndOfTrack, 0});
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    // The chunk length is known only once the body is built, which is why each body is assembled
    // apart first.
    appendBig(out, static_cast<uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

bool readFile(std::span<const uint8_t> bytes, File* file, std::string* error) {
  return Reader(bytes, error).read(file);
}

}  // namespace qm::midi
