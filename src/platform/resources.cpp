/*
 * Finds the sound bank, reads it under the input size bound and hands its bytes with the GSM
 * decoder to the engine as load options.
 */
#include "platform/resources.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/gsm_decoder.h"
#include "platform/regular_file.h"

namespace qm {

namespace {
constexpr const char* kBankFileName = "quillmoor.dls";

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
}  // namespace

std::string defaultSoundBankPlaces() {
  return std::string(kBankFileName) + " next to the program or in " + QM_DATA_DIR;
}

std::string defaultSoundBankPath() {
  char self[PATH_MAX];
  // readlink does not terminate the name, hence the string built from its length; a failed or
  // empty result goes on to the installed directory.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      // Keeps the slash, so /usr/bin/player becomes /usr/bin/quillmoor.dls.
      path = path.substr(0, slash + 1) + kBankFileName;
      if (readable(path)) return path;
    }
  }
  const std::string installed = std::string(QM_DATA_DIR) + "/" + kBankFileName;
  if (readable(installed)) return installed;
  return {};
}

LoadOptions platformLoadOptions(const std::string& bankPath, PlatformResources* resources) {
  resources->bankNamed = !bankPath.empty();
  resources->bankPath = bankPath.empty() ? defaultSoundBankPath() : bankPath;
  resources->bank.clear();
  resources->bankError.clear();
  // A failed read is only recorded in bankError for soundBankWarning; the options are built either
  // way.
  if (!resources->bankPath.empty())
    readRegularFile(resources->bankPath, kMaxInputFileBytes, &resources->bank, &resources->bankError);
  LoadOptions options;
  options.decodeSample = decodeGsmSample;
  options.soundBank = resources->bank;
  return options;
}

}  // namespace qm
