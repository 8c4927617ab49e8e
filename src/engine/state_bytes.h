// An engine's state as bytes, to keep on disk: a snapshot's device states
// (each already a PackedState with its zero runs left out) and the clock, with
// a hash of the whole so that a truncated or damaged copy is never taken.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/engine.h"

namespace qm {

// The bytes of a snapshot whose devices are all StateCopies (Engine::snapshot
// makes such); empty when one is not.
std::vector<uint8_t> writeEngineState(const EngineSnapshot& snapshot);
// The snapshot the bytes hold, for `engine` (the same image and engine
// build); null when they are not whole, fail their hash or do not match its
// devices.
std::unique_ptr<EngineSnapshot> readEngineState(const Engine& engine, std::span<const uint8_t> bytes);

// FNV-1a, 64 bits: the hash an entry carries and the cache keys are made of.
uint64_t hashBytes(std::span<const uint8_t> bytes, uint64_t seed = 0xcbf29ce484222325ull);

}  // namespace qm
