// The factory table: kind number to maker.
#include "devices/device_makers.h"

namespace qm {

// Maps a kind number to the function that builds that device; numbers missing from the switch,
// such as 3, 7, 10 to 14 and 21, have no maker.
DeviceMaker deviceMaker(int kind) {
  switch (kind) {
    case 1: return makePercussionSynth;
    case 2: return makeDriveClipper;
    case 4: return makeStereoFilter;
    case 5: return makeStereoEcho;
    case 6: return makeCompressor;
    case 8: return makeModulatedDelay;
    case 9: return makeEqualizer;
    case 15: return makeWavefolder;
    case 16: return makeCombReverb;
    case 17: return makeSawSynth;
    case 18: return makeSamplePlayer;
    case 19: return makeGlitch;
    case 20: return makeUnisonSynth;
    case 22: return makeStereoReverb;
    case 23: return makeGranularSampler;
    case 24: return makeChorus;
    // Any other kind, zero and negative numbers included, yields a null maker, which must not be
    // called.
    default: return nullptr;
  }
}

}  // namespace qm
