#include "platform/resources.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

namespace qm {

namespace {
constexpr const char* kBankFileName = "quillmoor.dls";

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool readAll(const std::string& path, std::vector<uint8_t>* bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes->clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) bytes->clear();
  return ok;
}
}  // namespace

std::string defaultSoundBankPath() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      path = path.substr(0, slash + 1) + kBankFileName;
      if (readable(path)) return path;
    }
  }
  const std::string installed = std::string(QM_DATA_DIR) + "/" + kBankFileName;
  if (readable(installed)) return installed;
  return {};
}

LoadOptions platformLoadOptions(const std::string& bankPath, PlatformResources* resources) {
  resources->bankPath = bankPath.empty() ? defaultSoundBankPath() : bankPath;
  resources->bank.clear();
  if (!resources->bankPath.empty()) readAll(resources->bankPath, &resources->bank);
  LoadOptions options;
  options.decodeSample = decodeGsmSample;
  options.soundBank = resources->bank;
  return options;
}

}  // namespace qm
