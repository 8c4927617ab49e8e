// The copy of an engine's state that Engine::snapshot makes, made in parts,
// so that the library can spread a kept state over several pulls instead of
// paying for all of it in one (a state of the song in this project packs 13
// to 24 MB of delay lines). The engine must not move between the parts.
//
// It builds the same EngineSnapshot field by field: a field added to
// Engine::snapshot belongs here too (tests/library_api_test.cpp compares the
// two).
#pragma once

#include <cstddef>
#include <memory>

#include "engine/engine.h"
#include "engine/zeroed_alloc.h"

namespace qm {

class StateCopy {
 public:
  enum class Step { Going, Done, Failed };

  bool underWay() const { return state_ != nullptr; }
  void reset() { state_.reset(); }

  // Copies the next of `parts` shares of the devices, beginning a copy when
  // none is under way. Done: take() hands the state out. Failed: a device
  // cannot be copied (Device::clone gives null), and nothing is under way.
  // A failed allocation throws std::bad_alloc; reset() then drops the copy.
  Step copyPart(Engine& engine, int parts) {
    const size_t devices = static_cast<size_t>(engine.deviceCount());
    if (!state_) {
      state_ = std::make_unique<EngineSnapshot>();
      state_->bytes = sizeof(EngineSnapshot);
      state_->devices.resize(devices);
      next_ = 0;
    }
    const size_t perPart = (devices + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
    const size_t& tally = packedBytesTally();
    const size_t tallyBefore = tally;
    for (size_t n = 0; n < perPart && next_ < devices; ++n, ++next_) {
      const Device* device = engine.device(static_cast<int>(next_));
      if (!device) continue;
      state_->devices[next_] = device->clone();
      if (!state_->devices[next_]) {
        state_.reset();
        return Step::Failed;
      }
    }
    state_->bytes += tally - tallyBefore;
    if (next_ < devices) return Step::Going;

    state_->songRow = engine.songRow();
    state_->randomState = engine.context().random.state;
    state_->noisePosition = engine.context().noise.position;
    state_->tempo = engine.tempo();
    state_->rowsPerBeat = engine.rowsPerBeat();
    state_->samplesPerRow = engine.samplesPerRow();
    state_->masterVolume = engine.masterVolume();
    return Step::Done;
  }

  std::unique_ptr<EngineSnapshot> take() { return std::move(state_); }

 private:
  std::unique_ptr<EngineSnapshot> state_;
  size_t next_ = 0;  // the next device to copy
};

}  // namespace qm
