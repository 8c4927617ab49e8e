// Sample conversion: mixdown and format were done by the reader; here the
// rate changes and the values are rounded to 16 bits.
#include "songtool/samples/sample_converter.h"

#include <cmath>

#ifdef QM_HAVE_SOXR
#include <soxr.h>
#endif

namespace qm::song {

namespace {

// The 16-bit range that converted values are clamped to.
constexpr double kMax16 = 32767.0;
constexpr double kMin16 = -32768.0;

#ifndef QM_HAVE_SOXR
#ifdef __EMSCRIPTEN__
constexpr const char* kWithoutResampler =
    "the compiler in the browser has no resampler: convert the file to one of these rates first";
#else
constexpr const char* kWithoutResampler = "this songtool was built without a resampler (QM_RESAMPLE=OFF)";
#endif
#endif

#ifdef QM_HAVE_SOXR
bool resample(const std::vector<double>& in, uint32_t fromRate, uint32_t toRate, std::vector<double>* out,
              std::string* error) {
  const double ratio = static_cast<double>(toRate) / fromRate;
  // Sized from the rate ratio as a first estimate: 1001 samples from 44100 to 22050 Hz give 500.5,
  // rounded to 501; the final size is what soxr reports as made.
  out->resize(static_cast<size_t>(std::llround(static_cast<double>(in.size()) * ratio)));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // One thread: the same bytes whatever machine compiles the song.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  size_t used = 0, made = 0;
  const soxr_error_t failed = soxr_oneshot(fromRate, toRate, 1, in.data(), in.size(), &used, out->data(), out->size(),
                                           &made, &io, &quality, &runtime);
  if (failed) {
    *error = std::string("the resampler failed: ") + failed;
    return false;
  }
  out->resize(made);
  return true;
}
#endif

}  // namespace

bool haveResampler() {
#ifdef QM_HAVE_SOXR
  return true;
#else
  return false;
#endif
}

bool convertSample(const WavSound& sound, uint32_t targetRate, ConvertedSample* out, std::string* error) {
  std::vector<std::string> steps;
  if (sound.channels > 1) steps.push_back("mixed to mono");
  if (!(sound.bits == 16 && !sound.floating)) steps.push_back("converted to 16 bits");
  // Points at the reader's values unless a resample happens, so an unchanged rate copies nothing.
  const std::vector<double>* values = &sound.mono;
  std::vector<double> resampled;
  if (sound.sampleRate != targetRate) {
#ifdef QM_HAVE_SOXR
    if (!resample(sound.mono, sound.sampleRate, targetRate, &resampled, error)) return false;
    values = &resampled;
    steps.push_back("resampled to " + std::to_string(targetRate) + " Hz");
#else
    *error = "sample rate " + std::to_string(sound.sampleRate) + " Hz: the sample player takes " +
             std::to_string(kSampleRateLow) + " or " + std::to_string(kDefaultSampleRate) + " Hz and " +
             kWithoutResampler;
    return false;
#endif
  }
  out->samples.resize(values->size());
  size_t clipped = 0;
  for (size_t i = 0; i < values->size(); ++i) {
    // Rounded to the nearest integer before clamping; 40000.4 becomes 40000, is counted as clipped
    // and stored as 32767.
    const double v = std::nearbyint((*values)[i]);
    if (v > kMax16 || v < kMin16) ++clipped;
    out->samples[i] = static_cast<int16_t>(std::fmin(kMax16, std::fmax(kMin16, v)));
  }
  if (clipped) steps.push_back(std::to_string(clipped) + " samples clipped at full scale");
  out->done.clear();
  for (size_t i = 0; i < steps.size(); ++i)
    out->done += (i == 0 ? "" : i + 1 == steps.size() ? " and " : ", ") + steps[i];
  return true;
}

}  // namespace qm::song
