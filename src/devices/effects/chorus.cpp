// Kind 24: multi-voice chorus, up to six modulated feedback delays per channel.
#include "devices/effects/chorus.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstddef>
#include <limits>

#include "dsp/fast_sine.h"
#include "dsp/rates.h"
#include "dsp/vector_isa.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

constexpr double kMaxBaseDelaySamples = 14112.0;  // 0.32 s: voice 0's base delay at byte 255
constexpr double kVoiceDelayDivisor = 100.0;      // voice j starts j / 100 of the maximum shorter
constexpr double kMaxRate = 10.0;                 // radians per second at byte 255
constexpr double kPi = 3.141592653589793;
// Frames each voice runs through on its own before the next voice takes them.
constexpr int kStretchFrames = 256;
static_assert(kStretchFrames <= SineIntervalRun::kMaxFrames);
// The per-frame passes over a stretch run in whole groups of this many frames.
constexpr int kGroupFrames = SineIntervalRun::kGroup;
static_assert(kStretchFrames % kGroupFrames == 0 && kGroupFrames % 2 == 0);
// The longest tap: a base delay of kMaxBaseDelaySamples swept by a depth of
// 100 %, plus the frame every tap adds. Taps never reach round the line into
// the frames a stretch writes.
constexpr double kLongestTap = 2.0 * kMaxBaseDelaySamples + 1.0;
static_assert(kLongestTap + 1.0 + kStretchFrames < Chorus::kLineLength);
// A tap reads at most this many writes back: the delay's whole frames and
// the frame before them.
constexpr int32_t kTapReach = static_cast<int32_t>(kLongestTap) + 1;

float unitShare(uint8_t b) { return toFloat(b / 255.0); }
// Voice 0's base delay in samples; voice j's is j × 141.12 samples shorter.
float baseDelaySamples(float delayTime, int voice) {
  return toFloat((static_cast<double>(delayTime) - voice / kVoiceDelayDivisor) * kMaxBaseDelaySamples);
}
// Phase step of the voices' sine, in radians per sample.
float rateStep(uint8_t b) { return toFloat(unitShare(b) / static_cast<double>(kSampleRate) * kMaxRate); }
// 3.14 as written, not pi.
float stereoOffset(uint8_t b) { return toFloat((b - 1) / 255.0 * 3.14 * 0.5); }
int voiceCount(uint8_t b) { return std::min<int>(b, Chorus::kVoicesPerChannel); }

// What a render works with, from the column bytes.
struct WorkingValues {
  float dry, wet, feedback;
  float rate;         // radians per sample
  float rightOffset;  // radians the right channel's sine runs ahead
  int activeVoices;
  // Voice j's base delay and how far its sine sweeps it, in samples.
  std::array<float, Chorus::kVoicesPerChannel> base{};
  std::array<float, Chorus::kVoicesPerChannel> span{};
};

WorkingValues workingValues(const std::array<uint8_t, Chorus::kColumns>& params) {
  WorkingValues v;
  v.dry = unitShare(params[Chorus::kDry]);
  v.wet = unitShare(params[Chorus::kWet]);
  const float delayTime = unitShare(params[Chorus::kDelayTime]);
  const float depth = unitShare(params[Chorus::kDepth]);
  v.feedback = unitShare(params[Chorus::kFeedback]);
  v.rate = rateStep(params[Chorus::kRate]);
  v.rightOffset = stereoOffset(params[Chorus::kStereoPhase]);
  v.activeVoices = voiceCount(params[Chorus::kVoiceCount]);
  for (int j = 0; j < v.activeVoices; ++j) {
    v.base[j] = baseDelaySamples(delayTime, j);
    v.span[j] = toFloat(static_cast<double>(v.base[j]) * depth);
  }
  return v;
}

// What one channel's voices work on during a stretch; frames from n up to the
// next whole group hold values that are computed and never used.
struct Stretch {
  float input[kStretchFrames];
  double dryPart[kStretchFrames];
  SineIntervalRun sines;        // the voices' sine at each frame
  double sinesFrom;             // the phase the sines were stepped from
  double sinesTo;               // and the phase after the stretch
  float delay[kStretchFrames];  // one voice's delay at each frame
  float sum[kStretchFrames];    // the voices' outputs added so far
  // One voice's taps: the two line positions its delay reads and the
  // fraction between them.
  int32_t tapA[kStretchFrames];
  int32_t tapB[kStretchFrames];
  float frac[kStretchFrames];
  int32_t shortestDelay;  // whole frames, over the stretch
  // The line's values at the taps, and what the voice writes into its line.
  float lineA[kStretchFrames];
  float lineB[kStretchFrames];
  float fed[kStretchFrames];
};

// Steps a phase through n frames into phase[0, padded), the frames past n
// repeating the last; returns the phase after frame n - 1.
double stepPhases(double start, float rate, int n, int padded, double* phase) {
  double p = start;
  for (int k = 0; k < n; ++k) {
    p += static_cast<double>(rate);
    phase[k] = p;
  }
  for (int k = n; k < padded; ++k) phase[k] = phase[n - 1];
  return p;
}

// The line positions one voice's delays read and the fraction between them,
// from the write position at the start of the stretch.
void voiceTaps(int32_t writePos, int padded, Stretch& s) {
  int32_t shortest = INT32_MAX;
  for (int k = 0; k < padded; ++k) {
    // The delay lies in [1, kLongestTap]: truncation is the floor.
    const int32_t v = static_cast<int32_t>(s.delay[k]);
    s.frac[k] = toFloat(static_cast<double>(s.delay[k]) - v);
    int32_t at = writePos + k;
    at -= at >= Chorus::kLineLength ? Chorus::kLineLength : 0;
    int32_t a = at - v;
    a += a < 0 ? Chorus::kLineLength : 0;
    int32_t b = a - 1;
    b += b < 0 ? Chorus::kLineLength : 0;
    s.tapA[k] = a;
    s.tapB[k] = b;
    shortest = std::min(shortest, v);
  }
  s.shortestDelay = shortest;
}

// Runs one voice through the stretch: its output interpolated from the
// taps, fed back into its line, and added to the channel's sum. Returns
// the write position after the stretch.
int32_t runVoice(Stretch& s, float* line, int32_t writePos, int n, int padded, float wet, float feedback) {
  if (s.shortestDelay < n) {
    // A tap may read a frame written earlier in this stretch: frame by frame.
    for (int k = 0; k < n; ++k) {
      const double a = line[s.tapA[k]];
      const double b = line[s.tapB[k]];
      const float out = toFloat(s.dryPart[k] + wet * (a + (b - a) * s.frac[k]));
      s.fed[k] = toFloat(s.input[k] + static_cast<double>(feedback) * out);
      line[writePos] = s.fed[k];
      s.sum[k] = toFloat(static_cast<double>(s.sum[k]) + out);
      writePos = writePos + 1 == Chorus::kLineLength ? 0 : writePos + 1;
    }
    return writePos;
  }
  // Every tap reads a frame from before the stretch (frame k reads k - delay
  // and the frame before it, and every delay is at least n > k), so the reads
  // may all come before the writes.
  for (int k = 0; k < padded; ++k) {
    s.lineA[k] = line[s.tapA[k]];
    s.lineB[k] = line[s.tapB[k]];
  }
  for (int g = 0; g < padded; g += kGroupFrames) {
    for (int l = 0; l < kGroupFrames; ++l) {
      const int k = g + l;
      const double a = s.lineA[k];
      const double b = s.lineB[k];
      const float out = toFloat(s.dryPart[k] + wet * (a + (b - a) * s.frac[k]));
      s.fed[k] = toFloat(s.input[k] + static_cast<double>(feedback) * out);
      s.sum[k] = toFloat(static_cast<double>(s.sum[k]) + out);
    }
  }
  const int beforeWrap = std::min(n, Chorus::kLineLength - writePos);
  std::copy_n(s.fed, beforeWrap, line + writePos);
  std::copy_n(s.fed + beforeWrap, n - beforeWrap, line);
  writePos += n;
  return writePos >= Chorus::kLineLength ? writePos - Chorus::kLineLength : writePos;
}

// Counts a stretch's writes (fed[0, n)) into the voice's run of +0 writes.
void countQuietWrites(Chorus::DelayVoice& r, const float* fed, int n) {
  int trailing = 0;
  while (trailing < n && std::bit_cast<uint32_t>(fed[n - 1 - trailing]) == 0) ++trailing;
  r.quietWrites = trailing < n ? trailing : std::min(r.quietWrites + n, Chorus::kLineLength);
}

}  // namespace

Chorus::Chorus(const DeviceInit& init) {
  for (DelayVoice& v : voices) ready_ = v.line.allocate(kLineLength) && ready_;
  copyRows(init);
}

void Chorus::tick() {
  if (const uint8_t* row = nextRow()) applyColumns(row, params.data(), kColumns);
}

QM_ALWAYS_INLINE int Chorus::renderBlock(float* buffer, int frames) {
  if (!ready_) return 0;
  const WorkingValues v = workingValues(params);
  const float dry = v.dry, wet = v.wet, feedback = v.feedback, rate = v.rate, rightOffset = v.rightOffset;
  const int activeVoices = v.activeVoices;

  if (activeVoices == 0) {
    std::fill_n(buffer, 2 * static_cast<size_t>(frames), 0.0f);
    return 1;
  }
  // Silence into lines that hold only +0 as far back as a tap reaches: every
  // tap reads +0, so every output, write and sum is +0 (dry and wet are not
  // negative) and the block stays as it is.
  bool quiet = isSilence(buffer, 2 * frames);
  for (int r = 0; quiet && r < 2 * activeVoices; ++r) quiet = voices[static_cast<size_t>(r)].quietWrites >= kTapReach;
  if (quiet) {
    passSilence(frames, rate, activeVoices);
    return 1;
  }
  // Each voice runs through a stretch of frames on its own (its line, write
  // position and phase are its own); the channel's sum still adds the voices
  // in order for every sample, so each sum rounds as in a sample-by-sample loop.
  Stretch channels[2];
  double phase[kStretchFrames];
  // No phase equals it, not even itself.
  const double kNoPhase = std::numeric_limits<double>::quiet_NaN();
  for (int first = 0; first < frames; first += kStretchFrames) {
    const int n = std::min(kStretchFrames, frames - first);
    // The per-frame passes run over whole groups of kGroupFrames; the frames
    // past n are computed and never used.
    const int padded = (n + kGroupFrames - 1) / kGroupFrames * kGroupFrames;
    float* stretch = buffer + 2 * static_cast<ptrdiff_t>(first);
    for (int ch = 0; ch < 2; ++ch) {
      Stretch& w = channels[ch];
      for (int k = 0; k < n; ++k) w.input[k] = stretch[2 * k + ch];
      for (int k = n; k < padded; ++k) w.input[k] = 0.0f;
      for (int k = 0; k < padded; ++k) {
        w.dryPart[k] = static_cast<double>(w.input[k]) * dry;
        w.sum[k] = 0.0f;
      }
      w.sinesFrom = kNoPhase;
    }
    // Records whose phase starts the stretch equal step through equal phases
    // (the same rate is added to each), so they share one run of sines: a
    // channel's voices usually all do, and the two channels of a voice too.
    for (int j = 0; j < activeVoices; ++j) {
      for (int ch = 0; ch < 2; ++ch) {
        DelayVoice& r = voices[static_cast<size_t>(2 * j + ch)];
        Stretch& w = channels[ch];
        if (!(r.lfoPhase == w.sinesFrom)) {
          const double start = r.lfoPhase;
          const double end = stepPhases(start, rate, n, padded, phase);
          if (ch == 0 && voices[static_cast<size_t>(2 * j + 1)].lfoPhase == start) {
            SineIntervalRun::fillPair(phase, rightOffset, padded, channels[0].sines, channels[1].sines);
            for (Stretch& both : channels) both.sinesFrom = start, both.sinesTo = end;
          } else {
            const double offset = ch ? static_cast<double>(rightOffset) : 0.0;
            for (int k = 0; k < padded; ++k) w.sines.angle[k] = phase[k] + offset;
            w.sines.fill(padded);
            w.sinesFrom = start;
            w.sinesTo = end;
          }
        }
        r.lfoPhase = w.sinesTo;
        const auto tapDelay = [span = v.span[j], base = v.base[j]](double sine) {
          return chorusTapDelay(sine, span, base);
        };
        w.sines.applyMonotone(padded, tapDelay, w.delay);
        voiceTaps(r.writePos, padded, w);
        r.writePos = runVoice(w, r.line.data(), r.writePos, n, padded, wet, feedback);
        countQuietWrites(r, w.fed, n);
      }
    }
    for (int ch = 0; ch < 2; ++ch)
      for (int k = 0; k < n; ++k) stretch[2 * k + ch] = channels[ch].sum[k];
  }
  return 1;
}

int Chorus::render(float* buffer, int frames) {
  return withVectorIsa([&] { return renderBlock(buffer, frames); });
}

int Chorus::renderReference(float* buffer, int frames) {
  if (!ready_) return 0;
  const WorkingValues v = workingValues(params);
  for (int n = 0; n < frames; ++n) {
    for (int ch = 0; ch < 2; ++ch) {
      float& sample = buffer[2 * static_cast<ptrdiff_t>(n) + ch];
      const float input = sample;
      const double dryPart = static_cast<double>(input) * static_cast<double>(v.dry);
      // No voices leave the sum at +0.
      float sum = 0.0f;
      for (int j = 0; j < v.activeVoices; ++j) {
        DelayVoice& r = voices[static_cast<size_t>(2 * j + ch)];
        r.lfoPhase = r.lfoPhase + static_cast<double>(v.rate);
        const double angle = r.lfoPhase + (ch ? static_cast<double>(v.rightOffset) : 0.0);
        const float t = chorusTapDelay(sinD(angle), v.span[j], v.base[j]);
        // t lies in [1, kLongestTap]: truncation is the floor. The tap reads
        // the write whole frames back and the one before it.
        const int32_t whole = static_cast<int32_t>(t);
        const float frac = toFloat(static_cast<double>(t) - whole);
        const int32_t at = (r.writePos - whole + kLineLength) % kLineLength;
        const double a = r.line[static_cast<size_t>(at)];
        const double b = r.line[static_cast<size_t>((at - 1 + kLineLength) % kLineLength)];
        const float out = toFloat(dryPart + static_cast<double>(v.wet) * (a + (b - a) * static_cast<double>(frac)));
        const float fed = toFloat(static_cast<double>(input) + static_cast<double>(v.feedback) * out);
        r.line[static_cast<size_t>(r.writePos)] = fed;
        r.quietWrites = std::bit_cast<uint32_t>(fed) == 0 ? std::min(r.quietWrites + 1, kLineLength) : 0;
        r.writePos = (r.writePos + 1) % kLineLength;
        sum = toFloat(static_cast<double>(sum) + static_cast<double>(out));
      }
      sample = sum;
    }
  }
  return 1;
}

void Chorus::passSilence(int frames, float rate, int activeVoices) {
  // Records whose phases are equal step to equal phases: one chain of
  // additions each, as the stretches step them.
  double from = std::numeric_limits<double>::quiet_NaN(), to = 0.0;
  for (int k = 0; k < 2 * activeVoices; ++k) {
    DelayVoice& r = voices[static_cast<size_t>(k)];
    if (!(r.lfoPhase == from)) {
      from = r.lfoPhase;
      to = from;
      for (int i = 0; i < frames; ++i) to += static_cast<double>(rate);
    }
    r.lfoPhase = to;
    // The frames written are +0 (those past a whole line written again).
    const int written = std::min(frames, kLineLength);
    const int beforeWrap = std::min(written, kLineLength - r.writePos);
    std::fill_n(r.line.data() + r.writePos, beforeWrap, 0.0f);
    std::fill_n(r.line.data(), written - beforeWrap, 0.0f);
    r.writePos = static_cast<int32_t>((r.writePos + static_cast<int64_t>(frames)) % kLineLength);
    r.quietWrites = std::min(r.quietWrites + frames, kLineLength);
  }
}

template <typename S, typename Self>
void Chorus::state(S& s, Self& d) {
  s.value(d.params);
  for (auto& v : d.voices) {
    s.value(v.writePos);
    s.value(v.lfoPhase);
    s.value(v.quietWrites);
    s.ringTail(v.line, v.writePos, kTapReach);
  }
}
bool Chorus::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool Chorus::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeChorus(const DeviceInit& init) { return std::make_unique<Chorus>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"dry",
     "level of the input in each voice's output, -inf to 0 dB; every voice adds its own copy, so the dry sound "
     "comes out voice-count times this",
     ColumnRole::Parameter, Unit::Db, [](uint8_t b) { return gainToDb(unitShare(b)); }, 85},
    {"wet", "level of each voice's delayed sound, -inf to 0 dB; the voices add up", ColumnRole::Parameter, Unit::Db,
     [](uint8_t b) { return gainToDb(unitShare(b)); }, 64},
    {"delay-time",
     "base delay of the first voice, 0 ms to 319 ms (chorus around 10 to 30 ms); each further voice is 3.2 ms "
     "shorter",
     ColumnRole::Parameter, Unit::Ms, [](uint8_t b) { return samplesToMs(baseDelaySamples(unitShare(b), 0)); }, 16},
    {"depth", "how far the sine sweeps each voice's delay, 0 to 100 % of its base delay either way",
     ColumnRole::Parameter, Unit::Percent, [](uint8_t b) { return 100.0 * unitShare(b); }, 26},
    {"feedback", "share of each voice's output fed back into its delay, 0 to 100 %", ColumnRole::Parameter,
     Unit::Percent, [](uint8_t b) { return 100.0 * unitShare(b); }, 0},
    {"rate", "speed of the sweep, 0 Hz to 1.6 Hz", ColumnRole::Parameter, Unit::Hz,
     [](uint8_t b) { return rateStep(b) * kSampleRateD / (2 * kPi); }, 80},
    {"stereo-phase",
     "how far the right channel's sweep runs ahead of the left, in radians: 1 none, 254 a quarter turn (1.56)",
     ColumnRole::Parameter, Unit::None, [](uint8_t b) -> double { return stereoOffset(b); }, 254},
    {"voice-count", "delay voices per channel, 0 to 6 (0 silences the device; above 6 counts as 6)",
     ColumnRole::Parameter, Unit::None, [](uint8_t b) -> double { return voiceCount(b); }, 3},
};
}  // namespace

const KindDescriptor kChorusKind{
    .kind = 24,
    .name = "chorus",
    .summary = "Multi-voice chorus: up to six modulated delay voices per channel",
    .role = KindRole::Effect,
    .gate = Gate::Input,
    .fixedColumns = 8,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeChorus,
};

}  // namespace qm
