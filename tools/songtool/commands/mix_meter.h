// What a mixing engineer reads off a finished render: integrated loudness
// (LUFS, EBU R128), true peak (dBTP) and the samples at full scale, with the
// first row where the mix clips.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qm::songtool {

class MixMeter {
 public:
  // `firstRow` is the song row of the first frames it is given.
  explicit MixMeter(int32_t firstRow);
  ~MixMeter();
  MixMeter(const MixMeter&) = delete;
  MixMeter& operator=(const MixMeter&) = delete;

  // One row's interleaved stereo samples, in order.
  void addRow(const int16_t* pcm, int frames);

  // Whether loudness and true peak are measured in this build (the library
  // that measures them may be left out of a cross build).
  static bool measuresLoudness();
  // Integrated loudness in LUFS (-inf for silence) and true peak in dBTP,
  // the louder channel's; NaN when not measured.
  double integratedLufs() const;
  double truePeakDbtp() const;
  int64_t fullScaleSamples() const { return fullScale_; }
  int32_t firstClippedRow() const { return firstClippedRow_; }  // -1 when none

  // "loudness -14.2 LUFS integrated, true peak -0.8 dBTP, 0 samples at full scale"
  std::string summary() const;

 private:
  struct Loudness;
  std::unique_ptr<Loudness> loudness_;
  int32_t row_;
  int64_t fullScale_ = 0;
  int32_t firstClippedRow_ = -1;
};

}  // namespace qm::songtool
