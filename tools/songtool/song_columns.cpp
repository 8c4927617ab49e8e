// Column names per kind, note names and kind names of the song language.
#include "songtool/song_columns.h"

#include <cctype>
#include <cstdio>

#include "engine/song_image.h"

namespace qm::song {

namespace {

constexpr ColumnType P = ColumnType::Parameter;

const KindColumns kNone{};

const KindColumns& columnsOf(int kind) {
  static const KindColumns master{{{"volume", P}, {"rowsPerBeat", P}, {"tempo", P}}, {}};
  static const KindColumns percussion{
      {{"sweepPitch", P}, {"basePitch", P}, {"sweepTime", P}, {"sweepShape", P}, {"toneTime", P},
       {"toneShape", P}, {"mixPitch", P}, {"mixBalance", P}, {"mixSweepTime", P}, {"mixSweepShape", P},
       {"mixTime", P}, {"mixShape", P}, {"noiseTime", P}, {"noiseShape", P}, {"toneTrigger", P},
       {"mixTrigger", P}, {"noiseTrigger", P}},
      {}};
  static const KindColumns driveClipper{{{"drive", P}, {"limit", P}}, {}};
  static const KindColumns stereoFilter{{{"mode", P}, {"cutoff", P}, {"resonance", P}}, {}};
  static const KindColumns stereoEcho{{{"dryL", P}, {"dryR", P}, {"echoL", P}, {"echoR", P}, {"lengthL", P},
                                       {"lengthR", P}, {nullptr, P}, {nullptr, P}, {"feedbackL", P},
                                       {"feedbackR", P}},
                                      {}};
  static const KindColumns compressor{{{"threshold", P}, {"ratio", P}, {"outputGain", P}}, {}};
  static const KindColumns modulatedDelay{{{"flangeRate", P}, {"flangeDepth", P}, {"mixMode", P}}, {}};
  static const KindColumns equalizer{{{"lowGain", P}, {"midGain", P}, {"highGain", P}, {"lowCutoff", P},
                                      {"lowResonance", P}, {"midCutoff", P}, {"midResonance", P},
                                      {"highCutoff", P}, {"highResonance", P}},
                                     {}};
  static const KindColumns wavefolder{{{"drive", P}, {"threshold", P}, {"foldScale", P}}, {}};
  static const KindColumns combReverb{{{"dry", P}, {"wet", P}, {"feedback", P}, {"combMix", P}, {nullptr, P}}, {}};
  static const KindColumns sawSynth{{{"tune", P}, {"detune", P}, {"attackTime", P}, {"decayTime", P},
                                     {"sustainLevel", P}, {"holdTime", P}, {"releaseTime", P}, {"filterMode", P},
                                     {"baseCutoff", P}, {"filterResonance", P}, {"sweepDuration", P},
                                     {"sweepCurve", P}, {"sweepAmount", P}},
                                    {{"note", ColumnType::Note}}};
  static const KindColumns samplePlayer{{},
                                        {{"note", ColumnType::Note},
                                         {"slot", ColumnType::Raw},
                                         {"volume", ColumnType::Raw},
                                         {"command", ColumnType::Raw},
                                         {"value", ColumnType::Raw}}};
  static const KindColumns glitch{{{"mode", P}, {"gateLength", P}, {"repeatLength", P}, {"repeatDirection", P},
                                   {"crushBits", P}, {"crushHold", P}, {"stretchSpeed", P}, {"stretchChunk", P}},
                                  {}};
  static const KindColumns unisonSynth{
      {{"unisonCount", P},   {"shape1", P},          {"level1", P},        {"transpose1", P},   {"shape2", P},
       {"level2", P},        {"transpose2", P},      {"shape3", P},        {"level3", P},       {"transpose3", P},
       {"unisonDetune", P},  {"filterType", P},      {"filterCutoff", P},  {"filterQ", P},      {"ampAttack", P},
       {"ampDecay", P},      {"ampSustain", P},      {"ampHold", P},       {"ampRelease", P},   {"filterAttack", P},
       {"filterDecay", P},   {"filterSustain", P},   {"filterHold", P},    {"filterRelease", P},
       {"filterEnvAmount", P}, {"lfoRate", P},       {"lfoAmount", P},     {"glide", P},        {"stereoSpread", P}},
      {{"note", ColumnType::Note}}};
  static const KindColumns stereoReverb{
      {{"dry", P}, {"wet", P}, {"feedback", P}, {"damping", P}, {"allPassFeedback", P}}, {}};
  static const KindColumns granular{
      {{"spawnInterval", P}, {"grainStart", P}, {"positionSpray", P}, {"panCenter", P}, {"panSpread", P},
       {"amplitudeSpray", P}, {"pitchSpray", P}, {"grainAttack", P}, {"grainDecay", P}, {"grainLevel", P},
       {"grainSustain", P}, {"grainRelease", P}, {"voiceAttack", P}, {"voiceDecay", P}, {"voiceLevel", P},
       {"voiceSustain", P}, {"voiceRelease", P}},
      {{"note", ColumnType::Note}}};
  static const KindColumns chorus{{{"dry", P}, {"wet", P}, {"delayTime", P}, {"depth", P}, {"feedback", P},
                                   {"rate", P}, {"stereoPhase", P}, {"voiceCount", P}},
                                  {}};
  switch (kind) {
    case 0: return master;
    case 1: return percussion;
    case 2: return driveClipper;
    case 4: return stereoFilter;
    case 5: return stereoEcho;
    case 6: return compressor;
    case 8: return modulatedDelay;
    case 9: return equalizer;
    case 15: return wavefolder;
    case 16: return combReverb;
    case 17: return sawSynth;
    case 18: return samplePlayer;
    case 19: return glitch;
    case 20: return unisonSynth;
    case 22: return stereoReverb;
    case 23: return granular;
    case 24: return chorus;
    default: return kNone;
  }
}

std::string squash(const std::string& name) {
  std::string out;
  for (char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parseWhole(const std::string& digits, int* value) {
  if (digits.empty() || digits.size() > 5) return false;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

const KindColumns& kindColumns(int kind) { return columnsOf(kind); }

std::string hyphenate(const char* camel) {
  std::string out;
  for (const char* c = camel; *c; ++c) {
    if (*c >= 'A' && *c <= 'Z') {
      // Keep a trailing capital with its word ("dryL" -> "dry-l").
      out += '-';
      out += static_cast<char>(*c - 'A' + 'a');
    } else {
      out += *c;
    }
  }
  return out;
}

bool findColumn(int kind, int columnCount, const std::string& name, Column* column) {
  const KindColumns& kc = columnsOf(kind);
  const std::string key = squash(name);
  const int fixed = static_cast<int>(kc.fixed.size());
  if (key.starts_with("column")) {
    int j = 0;
    if (parseWhole(key.substr(6), &j)) {
      if (j >= columnCount) return false;
      column->index = j;
      column->type = columnType(kind, columnCount, j);
      return true;
    }
  }
  for (int j = 0; j < fixed && j < columnCount; ++j)
    if (kc.fixed[static_cast<size_t>(j)].name && squash(kc.fixed[static_cast<size_t>(j)].name) == key) {
      column->index = j;
      column->type = kc.fixed[static_cast<size_t>(j)].type;
      return true;
    }
  const int per = static_cast<int>(kc.perChannel.size());
  if (per == 0) return false;
  const int channels = (columnCount - fixed) / per;
  for (int k = 0; k < per; ++k) {
    const std::string base = squash(kc.perChannel[static_cast<size_t>(k)].name);
    if (!key.starts_with(base)) continue;
    int channel = 1;
    if (key.size() > base.size() && !parseWhole(key.substr(base.size()), &channel)) continue;
    if (channel < 1 || channel > channels) return false;
    column->index = fixed + (channel - 1) * per + k;
    column->type = kc.perChannel[static_cast<size_t>(k)].type;
    return true;
  }
  return false;
}

ColumnType columnType(int kind, int columnCount, int index) {
  const KindColumns& kc = columnsOf(kind);
  const int fixed = static_cast<int>(kc.fixed.size());
  if (index < fixed) return kc.fixed[static_cast<size_t>(index)].type;
  const int per = static_cast<int>(kc.perChannel.size());
  if (per == 0 || index >= columnCount) return ColumnType::Parameter;
  return kc.perChannel[static_cast<size_t>((index - fixed) % per)].type;
}

std::string columnName(int kind, int columnCount, int index) {
  const KindColumns& kc = columnsOf(kind);
  const int fixed = static_cast<int>(kc.fixed.size());
  if (index < fixed && kc.fixed[static_cast<size_t>(index)].name)
    return hyphenate(kc.fixed[static_cast<size_t>(index)].name);
  const int per = static_cast<int>(kc.perChannel.size());
  if (index >= fixed && per > 0 && index < columnCount)
    return hyphenate(kc.perChannel[static_cast<size_t>((index - fixed) % per)].name) +
           std::to_string((index - fixed) / per + 1);
  return "column" + std::to_string(index);
}

bool parseNoteName(const std::string& text, uint8_t* note) {
  if (text.size() < 3 || text.size() > 4) return false;
  static const char kLetters[] = "CDEFGAB";
  static const int kSemitone[] = {1, 3, 5, 6, 8, 10, 12};
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  int semitone = 0;
  for (int i = 0; i < 7; ++i)
    if (kLetters[i] == letter) semitone = kSemitone[i];
  if (semitone == 0) return false;
  if (text[1] == '#') {
    if (letter == 'E' || letter == 'B') return false;
    ++semitone;
  } else if (text[1] != '-') {
    return false;
  }
  int octave = 0;
  if (!parseWhole(text.substr(2), &octave) || octave > 15) return false;
  const int byte = (octave << 4) | semitone;
  if (byte == 0xFF) return false;
  *note = static_cast<uint8_t>(byte);
  return true;
}

std::string noteName(uint8_t note) {
  static const char* kNames[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
  const int semitone = note & 15;
  if (semitone < 1 || semitone > 12) return {};
  return std::string(kNames[semitone - 1]) + std::to_string(note >> 4);
}

bool parseKindName(const std::string& text, int* kind) {
  for (int k = 0; k < kKindCount; ++k)
    if (text == kindName(k)) {
      *kind = k;
      return true;
    }
  if (text.starts_with("kind-")) {
    int k = 0;
    if (parseWhole(text.substr(5), &k) && k <= 255 && std::to_string(k) == text.substr(5)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace qm::song
