/*
 * Measures a finished 16-bit stereo render one row at a time. Every row adds its count of
 * full-scale samples and, if the count is nonzero and no clip was seen before, records its row as
 * the first clipped one. When built with libebur128, the same frames also go into an EBU R128
 * state, which gives integrated loudness and true peak. The caller gives the first row's number to
 * the constructor, then calls addRow once per row in order. Without the library, both loudness
 * queries return NaN and summary gives only the full-scale count.
 */
#include "songtool/commands/mix_meter.h"

#include <cmath>
#include <cstdio>
#include <limits>

#ifdef QM_HAVE_EBUR128
#include <ebur128.h>
#endif

#include "dsp/rates.h"
#include "output/full_scale.h"

namespace qm::songtool {

constexpr unsigned kStereo = 2;

#ifdef QM_HAVE_EBUR128
struct MixMeter::Loudness {
  // Set up in integrated and true-peak modes at the engine's sample rate. The state may be null if
  // init fails, so every use below checks it first.
  ebur128_state* state = ebur128_init(kStereo, kSampleRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  ~Loudness() {
    if (state) ebur128_destroy(&state);
  }
};
#else
struct MixMeter::Loudness {};
#endif

// The Loudness holder is created in both builds; without the library it is an empty struct.
MixMeter::MixMeter(int32_t firstRow) : loudness_(std::make_unique<Loudness>()), row_(firstRow) {}
MixMeter::~MixMeter() = default;

bool MixMeter::measuresLoudness() {
#ifdef QM_HAVE_EBUR128
  return true;
#else
  return false;
#endif
}

void MixMeter::addRow(const int16_t* pcm, int frames) {
  // Both channels are counted, because frames times kStereo is the number of interleaved samples:
  // 100 frames gives 200 samples checked.
  const int64_t clipped = countFullScale(pcm, static_cast<size_t>(frames) * kStereo);
  // row_ is read before the increment below, so a clip in the first call records the constructor's
  // firstRow; a clip in the third call records firstRow + 2.
  if (clipped > 0 && firstClippedRow_ < 0) firstClippedRow_ = row_;
  fullScale_ += clipped;
  ++row_;
#ifdef QM_HAVE_EBUR128
  // libebur128 takes a count of frames here, not samples, so the count is passed without the
  // kStereo factor.
  if (loudness_->state) ebur128_add_frames_short(loudness_->state, pcm, static_cast<size_t>(frames));
#endif
}

double MixMeter::integratedLufs() const {
#ifdef QM_HAVE_EBUR128
  double lufs = 0;
  if (loudness_->state && ebur128_loudness_global(loudness_->state, &lufs) == EBUR128_SUCCESS) return lufs;
#endif
  // NaN both when loudness is not measured and when the library reports a failure.
  return std::numeric_limits<double>::quiet_NaN();
}

double MixMeter::truePeakDbtp() const {
#ifdef QM_HAVE_EBUR128
  double peak = 0;
  // Each channel's true peak is a linear ratio, and the louder of the two is kept. A failure on
  // either channel makes the whole result NaN.
  for (unsigned c = 0; c < kStereo; ++c) {
    double channelPeak = 0;
    if (!loudness_->state || ebur128_true_peak(loudness_->state, c, &channelPeak) != EBUR128_SUCCESS)
      return std::numeric_limits<double>::quiet_NaN();
    peak = std::fmax(peak, channelPeak);
  }
  // A peak of 1.0 gives 0 dBTP and a peak of 0.5 gives about -6.0 dBTP.
  return 20.0 * std::log10(peak);  // silence gives -inf
#else
  return std::numeric_limits<double>::quiet_NaN();
#endif
}

std::string MixMeter::summary() const {
  char text[160];
  // Only a count of exactly 1 takes the singular: "1 sample at full scale", but "0 samples at full
  // scale".
  const std::string count = std::to_string(fullScale_) + (fullScale_ == 1 ? " sample" : " samples") + " at full scale";
  if (!measuresLoudness()) return count;
  auto decibels = [](double v) {
    char out[32];
    // Infinities are spelled "-inf" or "inf" here rather than passed to snprintf.
    if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
    std::snprintf(out, sizeof out, "%.1f", v);
    return std::string(out);
  };
  std::snprintf(text, sizeof text, "loudness %s LUFS integrated, true peak %s dBTP, %s",
                decibels(integratedLufs()).c_str(), decibels(truePeakDbtp()).c_str(), count.c_str());
  return text;
}

}  // namespace qm::songtool
