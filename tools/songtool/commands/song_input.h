// Reading what the commands are given: a song image file, or a song source
// compiled in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::songtool {

struct SongInput {
  std::vector<uint8_t> image;
  std::string bankPath;                  // the bank to render with (given, or the one the source named)
  std::vector<std::string> deviceNames;  // by device index: the source's names, or the names a dump gives
};

bool readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// Whether the bytes are a song image (they start with the image signature).
bool isSongImage(const std::vector<uint8_t>& bytes);

// An image file as it is, or a song source compiled in memory (its warnings
// are not shown; 'songtool build' shows them). Errors are printed to standard
// error; false then.
bool loadSongInput(const std::string& path, const std::string& bankPath, SongInput* input);

// A device named by --mute / --solo: its name, or its index. -1 when none.
int findDevice(const SongInput& input, const std::string& name);

}  // namespace qm::songtool

namespace qm {
class Engine;
struct PlatformResources;
}

namespace qm::songtool {

// Applies --mute and --solo to a loaded engine: a soloed instrument mutes
// every other instrument; a soloed effect keeps the instruments that send
// into it (directly or through other devices). False, with a message naming
// `command`, when a name is no device of the song.
bool applyMuting(const SongInput& input, Engine& engine, const std::vector<std::string>& muted,
                 const std::vector<std::string>& soloed, const char* command);

// What render and play share before their first row: checks the input's
// image, loads it with the platform's decoder and bank (kept in `resources`,
// which must outlive the engine), applies --mute and --solo, and checks that
// --from lies within the song. Messages name `path` or `command`; false then.
bool prepareEngine(const std::string& path, const SongInput& input, const std::vector<std::string>& muted,
                   const std::vector<std::string>& soloed, int32_t from, const char* command, Engine* engine,
                   PlatformResources* resources);

}  // namespace qm::songtool
