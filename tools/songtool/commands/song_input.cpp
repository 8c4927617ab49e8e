/*
 * Turns a path into a SongInput, then readies an engine for it. An image is taken as read, text is
 * parsed and compiled in memory, and anything else is refused. findDevice resolves --mute and
 * --solo names. applyMuting uses it to mute devices on a loaded engine. prepareEngine runs the
 * shared order: check the image, load it with the bank, apply muting, then check --from against
 * the song's length. Each step prints its own message and returns false, so callers need only
 * stop.
 */
#include "songtool/commands/song_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "platform/regular_file.h"
#include "platform/resources.h"
#include "platform/sound_bank_warning.h"
#include "songtool/language/song_compiler.h"
#include "songtool/language/song_dumper.h"
#include "songtool/language/suggest.h"

namespace qm::songtool {

bool readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  // The reader's error gains the path as a prefix, so the message names the file; input past
  // kMaxInputFileBytes fails here.
  if (readRegularFile(path, kMaxInputFileBytes, bytes, error)) return true;
  *error = path + ": " + *error;
  return false;
}

bool isSongImage(const std::vector<uint8_t>& bytes) {
  // Fewer than four bytes can never match, so such input falls through to the text check.
  return bytes.size() >= 4 && bytes[0] == 'M' && bytes[1] == 'V' && bytes[2] == 'M' && bytes[3] == 0;
}

namespace {

// Text, as a song source is: no NUL and no control byte but tabs, line and
// page ends (a sound file, an archive or a truncated image has some soon).
bool looksLikeText(const std::vector<uint8_t>& bytes) {
  // Bytes at 0x80 and above pass, so UTF-8 text is accepted; an empty file counts as text and goes
  // on to be parsed.
  for (const uint8_t b : bytes)
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v') return false;
  return true;
}

}  // namespace

bool loadSongInput(const std::string& path, const std::string& bankPath, SongInput* input) {
  std::string error;
  std::vector<uint8_t> bytes;
  if (!readFile(path, &bytes, &error)) {
    std::fprintf(stderr, "songtool: %s\n", error.c_str());
    return false;
  }
  // Set first so an image keeps the given path even when empty; a compiled source may fill it
  // later.
  input->bankPath = bankPath;
  if (isSongImage(bytes)) {
    input->image = std::move(bytes);
    // An image carries no source names, so they come from a dump of the image.
    input->deviceNames = song::dumpDeviceNames(input->image);
    return true;
  }
  if (!looksLikeText(bytes)) {
    std::fprintf(stderr, "songtool: %s: not a song image, nor a song source (it holds binary data)\n", path.c_str());
    return false;
  }
  song::SongSource source;
  song::CompiledSong compiled;
  song::CompileReport report;
  song::CompileOptions options;
  options.bankPath = bankPath;
  options.defaultBankPath = defaultSoundBankPath();
  const std::string text(bytes.begin(), bytes.end());
  song::Diagnostic parseError;
  if (!song::loadSongText(path, text, song::readTextFile, &source, &parseError)) {
    std::fprintf(stderr, "%s\n", song::formatDiagnostic(source, parseError, "error").c_str());
    return false;
  }
  if (!song::compileSong(source, options, &compiled, &report)) {
    for (const song::Diagnostic& d : report.errors)
      std::fprintf(stderr, "%s\n", song::formatDiagnostic(source, d, "error").c_str());
    return false;
  }
  input->image = std::move(compiled.image);
  input->deviceNames = std::move(compiled.deviceNames);
  // A given --bank wins; otherwise the bank the source named is used.
  if (input->bankPath.empty()) input->bankPath = compiled.bankPath;
  return true;
}

int findDevice(const SongInput& input, const std::string& name) {
  for (size_t i = 0; i < input.deviceNames.size(); ++i)
    if (input.deviceNames[i] == name) return static_cast<int>(i);
  // The index fallback runs only after no name matched, so a device named "2" wins over index 2.
  // At most three digits keeps stoi in range: "007" gives 7, accepted only if there are more than
  // 7 devices.
  if (!name.empty() && name.size() <= 3 && name.find_first_not_of("0123456789") == std::string::npos) {
    const int index = std::stoi(name);
    if (static_cast<size_t>(index) < input.deviceNames.size()) return index;
  }
  return -1;
}

}  // namespace qm::songtool

namespace qm::songtool {

bool applyMuting(const SongInput& input, Engine& engine, const std::vector<std::string>& muted,
                 const std::vector<std::string>& soloed, const char* command) {
  const SongLayout& layout = engine.layout();
  const size_t n = static_cast<size_t>(layout.deviceCount);
  // On failure the message lists every device name and a close match, if the suggester finds one.
  auto lookup = [&](const std::string& name, int* index) {
    *index = findDevice(input, name);
    if (*index >= 0) return true;
    std::string names;
    for (const std::string& d : input.deviceNames) names += " " + d;
    std::fprintf(stderr, "%s: no device named '%s'%s (devices:%s)\n", command, name.c_str(),
                 song::didYouMean(name, input.deviceNames).c_str(), names.c_str());
    return false;
  };
  if (!soloed.empty()) {
    // Keep the soloed devices and everything upstream of them.
    std::vector<char> keep(n, 0);
    for (const std::string& name : soloed) {
      int index = 0;
      if (!lookup(name, &index)) return false;
      keep[static_cast<size_t>(index)] = 1;
    }
    // Passes over the sends repeat until one adds nothing, so each pass can climb one more hop
    // upstream. With A sending to bus B and B to a soloed R, B is kept first and A after. Sends
    // into a window-gated device are not followed.
    for (bool grew = true; grew;) {
      grew = false;
      for (const SendRecord& send : layout.sends) {
        const uint8_t source = send.source, destination = send.destination;
        if (source < n && destination < n && keep[destination] && !keep[source] && kindDescriptor(static_cast<uint8_t>(layout.devices[destination].kind)).gate != Gate::Window) {
          keep[source] = 1;
          grew = true;
        }
      }
    }
    // Only window-gated devices are muted; effects left out of `keep` stay live.
    for (size_t i = 0; i < n; ++i)
      if (!keep[i] && kindDescriptor(static_cast<uint8_t>(layout.devices[i].kind)).gate == Gate::Window) engine.setMuted(static_cast<int>(i), true);
  }
  // Applied after soloing, so --mute can also silence a device that a solo kept.
  for (const std::string& name : muted) {
    int index = 0;
    if (!lookup(name, &index)) return false;
    engine.setMuted(index, true);
  }
  return true;
}

bool prepareEngine(const std::string& path, const SongInput& input, const std::vector<std::string>& muted,
                   const std::vector<std::string>& soloed, int32_t from, const char* command, Engine* engine,
                   PlatformResources* resources) {
  // Checked before loading so faults are reported with their byte offsets.
  const auto faults = checkImage(input.image);
  if (!faults.empty()) {
    for (const ImageError& f : faults)
      std::fprintf(stderr, "%s: byte %zu: %s\n", path.c_str(), f.offset, f.message.c_str());
    return false;
  }
  const LoadOptions options = platformLoadOptions(input.bankPath, resources);
  std::string error;
  if (!engine->load(input.image, options, &error)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  // A bank mismatch only warns; loading goes on.
  if (const std::string warning = soundBankWarning(*engine, *resources); !warning.empty())
    std::fprintf(stderr, "%s: warning: %s\n", command, warning.c_str());
  if (!applyMuting(input, *engine, muted, soloed, command)) return false;
  // A --from equal to the song's row count passes and leaves zero rows to play.
  if (from > engine->songRows()) {
    std::fprintf(stderr, "%s: --from %d is past the song's %d rows\n", command, from, engine->songRows());
    return false;
  }
  return true;
}

}  // namespace qm::songtool
