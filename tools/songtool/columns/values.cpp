// A column's value in its unit, printed and found back.
#include "songtool/columns/values.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "dsp/rates.h"
#include "songtool/language/song_lexer.h"

namespace qm::song {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kThousand = 1000.0;  // Hz to kHz, ms to s

// The engine's value of a byte (the byte itself without a value function).
double mappedValue(const ColumnInfo& column, uint8_t byte) {
  return column.value ? column.value(byte) : static_cast<double>(byte);
}

// Where nearness is measured: decibels as the gain they stand for (so that
// -inf dB finds silence, and a step near silence is not far from it), every
// other unit on the value itself.
double nearnessScale(Unit unit, double inUnit) {
  return unit == Unit::Db ? std::pow(10.0, inUnit / 20.0) : inUnit;  // -inf dB gives 0
}

// `v` with at most `significant` significant digits, or `decimals` places
// when that is given instead; never in exponent form, trailing zeros and a
// negative zero dropped.
std::string number(double v, int significant, int decimals = -1) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (decimals < 0) {
    const int magnitude = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
    decimals = significant - 1 - magnitude;
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  std::string s = text;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// A sign before a positive value, for offsets around zero (dB, semitones).
std::string signedNumber(double v, int decimals) {
  const std::string s = number(v, 0, decimals);
  return v > 0 && s != "0" ? "+" + s : s;
}

constexpr int kSignificant = 4;         // Hz, ms, s, ratios and plain numbers
constexpr int kPercentSignificant = 3;  // 50.2%, 0.392%
constexpr int kOffsetDecimals = 2;      // dB and semitones: -6.02dB, +0.1st

}  // namespace

double valueInUnit(const ColumnInfo& column, uint8_t byte) { return mappedValue(column, byte); }

std::string formatValue(const ColumnInfo& column, uint8_t byte) {
  if (byte == kKeepByte) {
    if (column.role == ColumnRole::Parameter || column.role == ColumnRole::Trigger) return "keep";
    if (column.role == ColumnRole::Note) return "off";
  }
  if (!column.value) return std::to_string(byte);
  const double v = mappedValue(column, byte);
  switch (column.unit) {
    case Unit::None:
      return number(v, kSignificant);
    case Unit::Hz:
      if (std::fabs(v) >= kThousand) return number(v / kThousand, kSignificant) + "kHz";
      return number(v, kSignificant) + "Hz";
    case Unit::Ms:
      if (std::fabs(v) >= kThousand) return number(v / kThousand, kSignificant) + "s";
      return number(v, kSignificant) + "ms";
    case Unit::Seconds:
      if (v != 0 && std::fabs(v) < 1) return number(v * kThousand, kSignificant) + "ms";
      return number(v, kSignificant) + "s";
    case Unit::Db:
      return signedNumber(v, kOffsetDecimals) + "dB";
    case Unit::Semitones:
      return signedNumber(v, kOffsetDecimals) + "st";
    case Unit::Percent:
      return number(v, kPercentSignificant) + "%";
    case Unit::Ratio:
      return number(v, kSignificant) + "x";
  }
  return number(v, kSignificant);
}

const char* unitName(Unit unit) {
  switch (unit) {
    case Unit::None:
      return "-";
    case Unit::Hz:
      return "Hz";
    case Unit::Ms:
      return "ms";
    case Unit::Seconds:
      return "s";
    case Unit::Db:
      return "dB";
    case Unit::Semitones:
      return "st";
    case Unit::Percent:
      return "%";
    case Unit::Ratio:
      return "ratio";
  }
  return "-";
}

uint8_t nearestByte(const ColumnInfo& column, double value, double* reached) {
  constexpr int kLastByte = 254;  // 255 keeps; it is no value
  const Unit unit = column.value ? column.unit : Unit::None;
  const double target = nearnessScale(unit, value);
  std::array<double, kLastByte + 1> scaled{};
  int lowest = 0, highest = 0;  // the first byte of the smallest and of the largest value
  for (int b = 0; b <= kLastByte; ++b) {
    scaled[static_cast<size_t>(b)] = nearnessScale(unit, mappedValue(column, static_cast<uint8_t>(b)));
    if (scaled[static_cast<size_t>(b)] < scaled[static_cast<size_t>(lowest)]) lowest = b;
    if (scaled[static_cast<size_t>(b)] > scaled[static_cast<size_t>(highest)]) highest = b;
  }
  // Beyond the range the nearest end is taken as such: far enough out (1e20
  // ms from an echo's lengths) every distance rounds to the same double and
  // would leave the choice to the first byte.
  int best = 0;
  if (target >= scaled[static_cast<size_t>(highest)]) {
    best = highest;
  } else if (target <= scaled[static_cast<size_t>(lowest)]) {
    best = lowest;
  } else {
    double bestDistance = kInfinity;
    for (int b = 0; b <= kLastByte; ++b) {
      const double distance = std::fabs(scaled[static_cast<size_t>(b)] - target);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = b;
      }
    }
  }
  if (reached) *reached = valueInUnit(column, static_cast<uint8_t>(best));
  return static_cast<uint8_t>(best);
}

bool toColumnUnit(const ColumnInfo& column, double amount, const std::string& unit, double* inColumnUnit) {
  if (!column.value || column.unit == Unit::None || column.unit == Unit::Ratio) return false;
  if (column.unit == Unit::Ms && unit == "s") {
    *inColumnUnit = amount * kThousand;
  } else if (column.unit == Unit::Seconds && unit == "ms") {
    *inColumnUnit = amount / kThousand;
  } else if (unit == unitName(column.unit)) {
    *inColumnUnit = amount;
  } else {
    return false;
  }
  return true;
}

std::string exactUnitText(const ColumnInfo& column, uint8_t byte) {
  if (byte == kKeepByte || !column.value || column.unit == Unit::None || column.unit == Unit::Ratio) return {};
  const std::string text = formatValue(column, byte);
  size_t at = 0;
  double amount = 0, inUnit = 0;
  std::string unit;
  if (!readMeasure(text, &at, &amount, &unit) || at != text.size() || !toColumnUnit(column, amount, unit, &inUnit))
    return {};
  return nearestByte(column, inUnit, nullptr) == byte ? text : std::string();
}

}  // namespace qm::song
