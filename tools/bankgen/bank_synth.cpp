#include "bankgen/bank_synth.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace qm::bankgen {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRate = kBankSampleRate;
constexpr uint32_t kTail = 256;  // frames after the loop: room for a reader's interpolation

// sin(r) and cos(r) for |r| <= pi/4, Taylor series to well below 16-bit noise.
double sinPoly(double r) {
  const double r2 = r * r;
  return r * (1.0 + r2 * (-1.0 / 6.0 + r2 * (1.0 / 120.0 + r2 * (-1.0 / 5040.0 + r2 * (1.0 / 362880.0 +
              r2 * (-1.0 / 39916800.0 + r2 * (1.0 / 6227020800.0)))))));
}
double cosPoly(double r) {
  const double r2 = r * r;
  return 1.0 + r2 * (-0.5 + r2 * (1.0 / 24.0 + r2 * (-1.0 / 720.0 + r2 * (1.0 / 40320.0 + r2 * (-1.0 / 3628800.0 +
               r2 * (1.0 / 479001600.0 + r2 * (-1.0 / 87178291200.0)))))));
}

double sineQuadrant(double x, int shift) {
  const double q = std::nearbyint(4.0 * x);  // whole quarter cycles: exact
  const double r = (x - 0.25 * q) * kTwoPi;
  switch ((static_cast<int64_t>(q) + shift) & 3) {
    case 0: return sinPoly(r);
    case 1: return cosPoly(r);
    case 2: return -sinPoly(r);
    default: return -cosPoly(r);
  }
}

// A fixed 64-bit linear congruential source; the top bits give the values.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  double unit() {  // [0, 1)
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
  }
  double signedUnit() { return 2.0 * unit() - 1.0; }  // [-1, 1)

 private:
  uint64_t state_;
};

// A tone whose frequencies are whole numbers of cycles per loop, so that it
// repeats exactly after loopLength frames.
struct Oscillator {
  int64_t cycles = 0;  // fundamental, per loop
  int64_t vibratoCycles = 0;
  double vibratoDepth = 0;  // phase deviation, in cycles
  double vibratoPhase = 0;
  int64_t tremoloCycles = 0;
  double tremoloDepth = 0;
  double tremoloPhase = 0;
  double strike = 1;  // level at the first frame relative to the sustain; reached at loop start
  int strikePower = 2;
  // Per harmonic h = 1.., amplitude a and phase p as a cos p, a sin p.
  std::vector<double> sinPart, cosPart;
};

struct NoiseBand {
  double frequency;
  double q;
  double gain;
};

struct WaveDesign {
  std::string name;
  int rootKey = 60;
  uint32_t loopLength = 0;
  uint32_t attack = 0;  // frames before the loop: the onset and any strike
  uint32_t fadeIn = 0;  // frames of the rising half-cosine at the start (<= attack)
  std::vector<Oscillator> oscillators;
  std::vector<NoiseBand> noise;
  double noiseLevel = 0;  // RMS against the tone's RMS over the loop
  uint64_t noiseSeed = 1;
};

// The loop length in [lo, hi] whose whole-cycle fundamental comes closest to f.
uint32_t loopLengthFor(double frequency, uint32_t lo, uint32_t hi) {
  uint32_t best = lo;
  double bestError = 1e9;
  for (uint32_t n = lo; n <= hi; ++n) {
    const double cycles = std::nearbyint(frequency * n / kRate);
    const double error = std::fabs(cycles * kRate / n - frequency);
    if (error < bestError) {
      bestError = error;
      best = n;
    }
  }
  return best;
}

int64_t cyclesFor(double frequency, uint32_t loopLength) {
  return static_cast<int64_t>(std::nearbyint(frequency * loopLength / kRate));
}

double loopFraction(int64_t cycles, int64_t t, uint32_t loopLength) {
  const int64_t n = loopLength;
  return static_cast<double>(((cycles * t) % n + n) % n) / static_cast<double>(n);
}

// A harmonic tone: amplitudes from a spectral shape, a little random jitter
// and random phases.
template <typename Shape>
Oscillator harmonicTone(double frequency, uint32_t loopLength, double maxFrequency, Shape shape, double jitter,
                        Lcg& random) {
  Oscillator o;
  o.cycles = cyclesFor(frequency, loopLength);
  const double f0 = static_cast<double>(o.cycles) * kRate / loopLength;
  for (int h = 1; h * f0 <= maxFrequency; ++h) {
    const double a = shape(h * f0) / h * (1.0 + jitter * random.signedUnit());
    const double p = random.unit();
    o.sinPart.push_back(a * cosCycles(p));
    o.cosPart.push_back(a * sinCycles(p));
  }
  return o;
}

void setVibrato(Oscillator& o, double rateHz, double depth, uint32_t loopLength, Lcg& random) {
  o.vibratoCycles = cyclesFor(rateHz, loopLength);
  const double f0 = static_cast<double>(o.cycles) * kRate / loopLength;
  const double rate = static_cast<double>(o.vibratoCycles) * kRate / loopLength;
  o.vibratoDepth = depth * f0 / (kTwoPi * rate);  // peak frequency deviation depth x f0
  o.vibratoPhase = random.unit();
}

void setTremolo(Oscillator& o, int64_t cyclesPerLoop, double depth, Lcg& random) {
  o.tremoloCycles = cyclesPerLoop;
  o.tremoloDepth = depth;
  o.tremoloPhase = random.unit();
}

// Response of a resonance of centre f and bandwidth b, as amplitude.
double peak(double f, double centre, double bandwidth) {
  const double x = (f - centre) / (0.5 * bandwidth);
  return 1.0 / std::sqrt(1.0 + x * x);
}
double lowpass4(double f, double corner) {
  const double x = f / corner;
  return 1.0 / (1.0 + x * x * x * x);
}

// White noise shaped by parallel band-passes, run around the loop until the
// filters' state repeats, so the result loops as seamlessly as the tone.
std::vector<double> loopedNoise(const WaveDesign& d) {
  const size_t n = d.loopLength;
  Lcg random(d.noiseSeed);
  std::vector<double> white(n), out(n, 0.0);
  for (double& w : white) w = random.signedUnit();
  for (const NoiseBand& band : d.noise) {
    const double w0 = band.frequency / kRate;
    const double alpha = sinCycles(w0) / (2.0 * band.q);
    const double a0 = 1.0 + alpha, a1 = -2.0 * cosCycles(w0), a2 = 1.0 - alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, c1 = a1 / a0, c2 = a2 / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int pass = 0; pass < 3; ++pass) {
      for (size_t i = 0; i < n; ++i) {
        const double x = white[i];
        const double y = b0 * x + b2 * x2 - c1 * y1 - c2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        if (pass == 2) out[i] += band.gain * y;
      }
    }
  }
  return out;
}

SynthWave render(const WaveDesign& d) {
  const uint32_t length = d.attack + d.loopLength + kTail;
  std::vector<double> tone(length, 0.0);
  for (const Oscillator& o : d.oscillators) {
    const size_t harmonics = o.sinPart.size();
    for (uint32_t t = 0; t < length; ++t) {
      double phase = loopFraction(o.cycles, t, d.loopLength);
      if (o.vibratoDepth != 0)
        phase += o.vibratoDepth * sinCycles(loopFraction(o.vibratoCycles, t, d.loopLength) + o.vibratoPhase);
      const double zr = cosCycles(phase), zi = sinCycles(phase);
      double wr = zr, wi = zi, sum = 0;
      for (size_t h = 0; h < harmonics; ++h) {
        sum += o.sinPart[h] * wi + o.cosPart[h] * wr;
        const double r = wr * zr - wi * zi;
        wi = wr * zi + wi * zr;
        wr = r;
      }
      double level = 1.0;
      if (o.tremoloDepth != 0)
        level += o.tremoloDepth * sinCycles(loopFraction(o.tremoloCycles, t, d.loopLength) + o.tremoloPhase);
      if (t < d.attack && o.strike != 1.0) {
        const double x = static_cast<double>(d.attack - t) / d.attack;
        double curve = 1.0;
        for (int i = 0; i < o.strikePower; ++i) curve *= x;
        level *= 1.0 + (o.strike - 1.0) * curve;
      }
      tone[t] += level * sum;
    }
  }

  std::vector<double> noise;
  if (!d.noise.empty()) {
    noise = loopedNoise(d);
    double toneEnergy = 0, noiseEnergy = 0;
    for (uint32_t i = 0; i < d.loopLength; ++i) {
      toneEnergy += tone[d.attack + i] * tone[d.attack + i];
      noiseEnergy += noise[i] * noise[i];
    }
    const double scale = noiseEnergy > 0 ? d.noiseLevel * std::sqrt(toneEnergy / noiseEnergy) : 0.0;
    for (double& v : noise) v *= scale;
  }

  std::vector<double> mixed(length);
  double peakValue = 0;
  for (uint32_t t = 0; t < length; ++t) {
    double v = tone[t];
    if (!noise.empty()) v += noise[t % d.loopLength];
    if (t < d.fadeIn) {
      const double s = sinCycles(0.25 * t / d.fadeIn);
      v *= s * s;
    }
    mixed[t] = v;
    peakValue = std::max(peakValue, std::fabs(v));
  }

  SynthWave w;
  w.name = d.name;
  w.rootKey = d.rootKey;
  w.loopStart = d.attack;
  w.loopLength = d.loopLength;
  w.samples.resize(length);
  const double scale = peakValue > 0 ? 0.891 * 32767.0 / peakValue : 0.0;  // peak at -1 dBFS
  for (uint32_t t = 0; t < length; ++t)
    w.samples[t] = static_cast<int16_t>(std::clamp(std::nearbyint(mixed[t] * scale), -32767.0, 32767.0));
  return w;
}

// A choir of six singing "ah": a glottal source through five vowel formants,
// each singer slightly detuned with a vibrato of its own, and some breath.
WaveDesign choir() {
  WaveDesign d;
  d.name = "choir-aah";
  d.rootKey = 57;
  const double f0 = 220.0;
  d.loopLength = loopLengthFor(f0, 64000, 68000);
  d.attack = 11025;
  d.fadeIn = 11025;
  Lcg random(0x43686f6972ull);
  struct Formant {
    double centre, bandwidth, gain;
  };
  const Formant formants[] = {
      {800, 130, 1.0}, {1150, 145, 0.631}, {2800, 190, 0.1}, {3500, 210, 0.0158}, {4950, 225, 0.001}};
  auto vowel = [&](double f) {
    double a = 0.004;
    for (const Formant& fm : formants) a += fm.gain * peak(f, fm.centre, fm.bandwidth);
    return a * lowpass4(f, 5000);
  };
  const int offsets[] = {-2, -1, 0, 0, 1, 2};
  const double vibratoRates[] = {4.8, 5.3, 5.1, 5.6, 4.9, 5.4};
  for (int s = 0; s < 6; ++s) {
    const double f = (static_cast<double>(cyclesFor(f0, d.loopLength) + offsets[s])) * kRate / d.loopLength;
    Oscillator o = harmonicTone(f, d.loopLength, 7000, vowel, 0.15, random);
    setVibrato(o, vibratoRates[s], 0.0030 + 0.0008 * random.unit(), d.loopLength, random);
    setTremolo(o, 1 + s % 2, 0.12, random);
    d.oscillators.push_back(std::move(o));
  }
  d.noise = {{800, 2.0, 1.0}, {1150, 2.0, 0.7}, {2800, 2.5, 0.35}, {6000, 0.8, 0.25}};
  d.noiseLevel = 0.06;
  d.noiseSeed = 0x4272656174ull;
  return d;
}

// A bowed string section: six players of a bright sawtooth-like spectrum
// through body resonances, each with its own tuning and vibrato, and bow noise.
WaveDesign strings() {
  WaveDesign d;
  d.name = "string-ensemble";
  d.rootKey = 48;
  const double f0 = 130.8127826502993;
  d.loopLength = loopLengthFor(f0, 86000, 90000);
  d.attack = 13230;
  d.fadeIn = 13230;
  Lcg random(0x537472696e67ull);
  auto body = [](double f) {
    const double b = 0.45 + 1.0 * peak(f, 280, 70) + 0.8 * peak(f, 460, 110) + 0.6 * peak(f, 1100, 450) +
                     0.9 * peak(f, 2700, 1300);
    return b * lowpass4(f, 6000);
  };
  const int offsets[] = {-2, -1, 0, 0, 1, 2};
  const double vibratoRates[] = {5.2, 5.8, 5.5, 6.1, 5.0, 5.6};
  for (int p = 0; p < 6; ++p) {
    const double f = (static_cast<double>(cyclesFor(f0, d.loopLength) + offsets[p])) * kRate / d.loopLength;
    Oscillator o = harmonicTone(f, d.loopLength, 8000, body, 0.25, random);
    setVibrato(o, vibratoRates[p], 0.0030 + 0.0015 * random.unit(), d.loopLength, random);
    setTremolo(o, 1 + p % 3, 0.08, random);
    d.oscillators.push_back(std::move(o));
  }
  d.noise = {{2500, 0.7, 1.0}, {6000, 0.7, 0.6}};
  d.noiseLevel = 0.035;
  d.noiseSeed = 0x426f77ull;
  return d;
}

// A breathy flute: a nearly pure tone with a few soft harmonics, vibrato in
// pitch and level, a faint second player, and a good deal of breath.
WaveDesign flute() {
  WaveDesign d;
  d.name = "breathy-flute";
  d.rootKey = 72;
  const double f0 = 523.2511306011972;
  d.loopLength = loopLengthFor(f0, 64000, 68000);
  d.attack = 5292;
  d.fadeIn = 5292;
  Lcg random(0x466c757465ull);
  const double spectrum[] = {1.0, 0.42, 0.16, 0.09, 0.05, 0.025, 0.012, 0.006};
  auto shape = [&](double f) {
    const int h = static_cast<int>(std::nearbyint(f / f0));
    return h >= 1 && h <= 8 ? spectrum[h - 1] * h : 0.0;  // harmonicTone divides by h
  };
  Oscillator lead = harmonicTone(f0, d.loopLength, 4400, shape, 0.05, random);
  setVibrato(lead, 5.0, 0.0025, d.loopLength, random);
  lead.tremoloCycles = lead.vibratoCycles;
  lead.tremoloDepth = 0.12;
  lead.tremoloPhase = lead.vibratoPhase + 0.2;
  d.oscillators.push_back(std::move(lead));
  const double f1 = (static_cast<double>(cyclesFor(f0, d.loopLength) + 1)) * kRate / d.loopLength;
  Oscillator second = harmonicTone(f1, d.loopLength, 4400, [&](double f) { return 0.3 * shape(f * f0 / f1); }, 0.05,
                                   random);
  setVibrato(second, 5.4, 0.002, d.loopLength, random);
  d.oscillators.push_back(std::move(second));
  d.noise = {{2000, 0.9, 1.0}, {4500, 0.9, 0.7}, {f0, 8.0, 0.8}, {2 * f0, 8.0, 0.4}};
  d.noiseLevel = 0.2;
  d.noiseSeed = 0x416972ull;
  return d;
}

// A low drone: a resonant sawtooth with a slowly phasing double, a detuned
// octave and twelfth, and a little rumble.
WaveDesign drone() {
  WaveDesign d;
  d.name = "low-drone";
  d.rootKey = 36;
  const double f0 = 65.40639132514966;
  d.loopLength = loopLengthFor(f0, 64000, 68000);
  d.attack = 11025;
  d.fadeIn = 11025;
  Lcg random(0x44726f6e65ull);
  auto resonant = [](double f) {
    const double x = f / 500.0;
    const double re = 1.0 - x * x, im = x / 3.0;
    return lowpass4(f, 4000) / std::sqrt(re * re + im * im);
  };
  const int64_t k = cyclesFor(f0, d.loopLength);
  const struct {
    int64_t cycles;
    double level;
  } voices[] = {{k, 1.0}, {k + 1, 0.5}, {2 * k + 1, 0.4}, {3 * k - 1, 0.22}};
  for (const auto& v : voices) {
    const double f = static_cast<double>(v.cycles) * kRate / d.loopLength;
    Oscillator o = harmonicTone(f, d.loopLength, 4500, [&](double x) { return v.level * resonant(x); }, 0.1, random);
    setTremolo(o, 1, 0.1, random);
    d.oscillators.push_back(std::move(o));
  }
  d.noise = {{150, 1.0, 1.0}};
  d.noiseLevel = 0.03;
  d.noiseSeed = 0x52756d626c65ull;
  return d;
}

// A struck glass bell that rings on: inharmonic partials, each a close pair
// that beats slowly, bright at the strike and settling into the loop.
WaveDesign glassBell() {
  WaveDesign d;
  d.name = "glass-bell";
  d.rootKey = 69;
  const double f0 = 440.0;
  d.loopLength = loopLengthFor(f0, 64000, 68000);
  d.attack = 19845;
  d.fadeIn = 220;
  Lcg random(0x42656c6cull);
  const int64_t k = cyclesFor(f0, d.loopLength);
  const double ratios[] = {1.0, 2.0, 2.756, 4.07, 5.404, 6.8};
  const double levels[] = {1.0, 0.45, 0.4, 0.2, 0.15, 0.07};
  for (int p = 0; p < 6; ++p) {
    const int64_t cycles = static_cast<int64_t>(std::nearbyint(ratios[p] * static_cast<double>(k)));
    for (int pair = 0; pair < 2; ++pair) {
      Oscillator o;
      o.cycles = cycles + pair;
      const double a = levels[p] * (pair == 0 ? 0.6 : 0.4), phase = random.unit();
      o.sinPart = {a * cosCycles(phase)};
      o.cosPart = {a * sinCycles(phase)};
      o.strike = 1.5 + 1.2 * p;
      o.strikePower = 3;
      d.oscillators.push_back(std::move(o));
    }
  }
  return d;
}

}  // namespace

double sinCycles(double x) { return sineQuadrant(x, 0); }
double cosCycles(double x) { return sineQuadrant(x, 1); }

std::vector<SynthWave> synthesizeBankWaves() {
  std::vector<SynthWave> waves;
  for (const WaveDesign& d : {choir(), strings(), flute(), drone(), glassBell()}) waves.push_back(render(d));
  return waves;
}

}  // namespace qm::bankgen
