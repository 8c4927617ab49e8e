// The one line a player or tool prints when the granular instruments of a
// loaded song will be silent for want of a usable sound bank. The silence
// itself is how the engine behaves without a bank; the line says why.
#pragma once

#include <string>

#include "engine/engine.h"
#include "platform/resources.h"

namespace qm {

// Empty when the bank serves every granular instrument of the song, or when
// the song has none and no bank was named. Otherwise the reason, naming the
// file: a named bank that cannot be read, no bank found for a song that needs
// one, or a bank without a wave that a granular device can play.
std::string soundBankWarning(Engine& engine, const PlatformResources& resources);

}  // namespace qm
