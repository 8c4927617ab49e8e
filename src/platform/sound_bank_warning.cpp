#include "platform/sound_bank_warning.h"

#include <vector>

#include "devices/instruments/granular_sampler.h"

namespace qm {

namespace {
constexpr int kGranularKind = 23;
}  // namespace

std::string soundBankWarning(Engine& engine, const PlatformResources& resources) {
  std::vector<int> granular;
  for (const DeviceRecord& r : engine.layout().devices)
    if (r.kind == kGranularKind) granular.push_back(r.index);
  const std::string silent = granular.empty() ? "" : "; the granular instruments are silent";

  if (!resources.bankError.empty()) {
    if (!resources.bankNamed && granular.empty()) return {};
    return "sound bank " + resources.bankPath + " cannot be read: " + resources.bankError + silent;
  }
  if (resources.bankPath.empty())
    return granular.empty() ? std::string() : "no sound bank found (" + defaultSoundBankPlaces() + ")" + silent;

  // The bank was read; the devices tell which found no wave they can play at their offset.
  std::vector<int> mute;
  for (int index : granular)
    if (const auto* g = static_cast<const GranularSampler*>(engine.device(index)); g && !g->hasWaveform())
      mute.push_back(index);
  if (mute.empty()) return {};
  const auto* first = static_cast<const GranularSampler*>(engine.device(mute[0]));
  std::string text = "sound bank " + resources.bankPath + " holds no wave that granular device " +
                     std::to_string(mute[0]) + " can play at byte " + std::to_string(first->bankOffset);
  if (mute.size() > 1) return text + " (nor for " + std::to_string(mute.size() - 1) + " more); they are silent";
  return text + "; it is silent";
}

}  // namespace qm
