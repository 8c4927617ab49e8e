// The maker of each device kind, one unit per kind.
#pragma once

#include <memory>

#include "engine/device.h"

namespace qm {

std::unique_ptr<Device> makePercussionSynth(const DeviceInit& init);  // kind 1
std::unique_ptr<Device> makeDriveClipper(const DeviceInit& init);  // kind 2
std::unique_ptr<Device> makeStereoFilter(const DeviceInit& init);  // kind 4
std::unique_ptr<Device> makeStereoEcho(const DeviceInit& init);  // kind 5
std::unique_ptr<Device> makeCompressor(const DeviceInit& init);  // kind 6
std::unique_ptr<Device> makeModulatedDelay(const DeviceInit& init);  // kind 8
std::unique_ptr<Device> makeEqualizer(const DeviceInit& init);  // kind 9
std::unique_ptr<Device> makeWavefolder(const DeviceInit& init);  // kind 15
std::unique_ptr<Device> makeCombReverb(const DeviceInit& init);  // kind 16
std::unique_ptr<Device> makeSawSynth(const DeviceInit& init);  // kind 17
std::unique_ptr<Device> makeSamplePlayer(const DeviceInit& init);  // kind 18
std::unique_ptr<Device> makeGlitch(const DeviceInit& init);  // kind 19
std::unique_ptr<Device> makeUnisonSynth(const DeviceInit& init);  // kind 20
std::unique_ptr<Device> makeStereoReverb(const DeviceInit& init);  // kind 22
std::unique_ptr<Device> makeGranularSampler(const DeviceInit& init);  // kind 23
std::unique_ptr<Device> makeChorus(const DeviceInit& init);  // kind 24

}  // namespace qm
