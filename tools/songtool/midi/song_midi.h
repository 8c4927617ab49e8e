// A song's notes as a Standard MIDI File and back: what songtool export and
// songtool import do between reading and writing their files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "songtool/midi/smf.h"

namespace qm::song {

// The drum notes the percussion device's three parts are written as, on
// channel 10: tone (a kick), mix (a snare) and noise (a closed hat).
constexpr int kToneDrumKey = 36;
constexpr int kMixDrumKey = 38;
constexpr int kNoiseDrumKey = 42;

// A note byte (octave in the high nibble, semitone 1 to 12 in the low) as a
// key number, C-4 (0x41) being 60; -1 past 0 to 127.
int noteByteToKey(uint8_t note);
// The key's note byte; 0 for keys below C-0 (12).
uint8_t keyToNoteByte(int key);

// Format 1: a tempo track with the master's tempo map, then one track per
// device that plays notes, named after it. A note channel of a device is the
// MIDI channel of the same number, channel 10 skipped (the tenth goes to
// 11); the percussion device's triggers are drum notes on channel 10. The
// resolution is a multiple of every rows per beat the song uses.
bool songToMidi(const std::vector<uint8_t>& image, const std::vector<std::string>& deviceNames, midi::File* file,
                std::string* error);

struct ImportOptions {
  int rowsPerBeat = 0;  // 0: chosen from the notes' timing
  std::string origin;   // the file's name, for the source's first comment
};

struct ImportResult {
  std::string source;  // a song source 'songtool build' compiles
  int rowsPerBeat = 0;
  int devices = 0;
  int notes = 0;                      // notes placed
  std::vector<std::string> problems;  // notes left out, each with its bar
};

// One device per track: a saw synth for its notes on channels other than 10,
// a percussion device for its notes on channel 10. Notes go to the lowest
// free of the device's ten channels; a note that starts between rows, or
// while ten notes sound, is left out and reported with its bar.
bool midiToSong(const midi::File& file, const ImportOptions& options, ImportResult* result, std::string* error);

}  // namespace qm::song
