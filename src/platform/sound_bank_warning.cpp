/*
 * Collects the devices that read the bank, then reports only the first problem found: an
 * unreadable bank, no bank found, or devices with no playable wave.
 */
#include "platform/sound_bank_warning.h"

#include <vector>

namespace qm {

std::string soundBankWarning(Engine& engine, const PlatformResources& resources) {
  std::vector<int> readers;
  for (int index = 0; index < engine.deviceCount(); ++index)
    if (const Device* d = engine.device(index); d && d->soundBankUse().reads) readers.push_back(index);
  const std::string silent = readers.empty() ? "" : "; the granular instruments are silent";

  if (!resources.bankError.empty()) {
    // A bank found by the search but unreadable stays quiet when no device reads it; a named one
    // is always reported.
    if (!resources.bankNamed && readers.empty()) return {};
    return "sound bank " + resources.bankPath + " cannot be read: " + resources.bankError + silent;
  }
  if (resources.bankPath.empty())
    return readers.empty() ? std::string() : "no sound bank found (" + defaultSoundBankPlaces() + ")" + silent;

  // The bank was read; the devices tell which found no wave they can play at their offset.
  std::vector<int> mute;
  for (int index : readers)
    if (!engine.device(index)->soundBankUse().playable) mute.push_back(index);
  if (mute.empty()) return {};
  const Device& first = *engine.device(mute[0]);
  const char* kindName = "";
  for (const DeviceRecord& r : engine.layout().devices)
    if (r.index == mute[0]) kindName = kindDescriptor(static_cast<uint8_t>(r.kind)).name;
  std::string text = "sound bank " + resources.bankPath + " holds no wave that " + kindName + " device " +
                     std::to_string(mute[0]) + " can play at byte " + std::to_string(first.soundBankUse().offset);
  // Only the first mute device is described; three mute devices add "nor for 2 more".
  if (mute.size() > 1) return text + " (nor for " + std::to_string(mute.size() - 1) + " more); they are silent";
  return text + "; it is silent";
}

}  // namespace qm
