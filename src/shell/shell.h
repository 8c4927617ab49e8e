// The program shell: the embedded song and the two run modes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/engine.h"

namespace qm {

constexpr const char* kBanner = "\n \"Quillmoor\"\n by Vexlor / Dorvane\n Halvest 2019\n\n";

std::span<const uint8_t> embeddedSong();

// "-render" anywhere in the arguments joined by spaces, program path included.
bool commandLineSelectsRender(int argc, char** argv);

// "--help" or "-h" as one of the arguments: the usage is printed and
// nothing is played or rendered.
bool commandLineAsksForHelp(int argc, char** argv);
void printUsage();

// Loads the embedded song and builds the mix buffers; false with a message on
// standard error when it cannot.
bool initEngine(Engine& engine);

int renderMode();
int realtimeMode();

}  // namespace qm
