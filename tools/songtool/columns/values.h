// A column's value in its unit: printed for people ("1.2kHz", "250ms",
// "-6.02dB", "+7st", "40%") and found back from a value a song writes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/kind.h"

namespace qm::song {

// The value of a byte in the column's unit, as the column's value function
// gives it (decibels for dB, a percentage for %); the byte itself when the
// column has no value function.
double valueInUnit(const ColumnInfo& column, uint8_t byte);

// The value of a byte as a musician reads it, in the form the song language
// writes values: Hz (kHz from 1000 Hz on), ms (s from 1000 ms on), s (ms
// below 1 s), dB ("-infdB" for silence), st and dB with their sign, %, ratios
// as "2.5x". A column without a value function prints the byte. 255 is
// "keep" in a parameter or trigger column and "off" in a note column.
std::string formatValue(const ColumnInfo& column, uint8_t byte);

// The unit's name as the tables print it ("Hz", "dB", "st", "-" for none).
const char* unitName(Unit unit);

// The byte, 0 to 254, whose value lies nearest to `valueInUnit` (given in the
// column's unit, as valueInUnit returns it). Nearness is measured on the
// engine's own value, so a level in dB is compared as a gain and "-inf" dB
// finds silence. Ties go to the lowest byte, so a mapping that reaches a
// value more than once (not monotone) gives its first byte. A value beyond
// the mapping's range gives the byte of its nearest end. `reached`, when
// given, receives the chosen byte's value in the unit.
uint8_t nearestByte(const ColumnInfo& column, double valueInUnit, double* reached);

// A value written in `unit` (as the song language's values name units: Hz,
// ms, s, dB, st, %) in the column's own unit: ms and s convert into each
// other. False when the column has no value in a unit, or another one.
bool toColumnUnit(const ColumnInfo& column, double amount, const std::string& unit, double* inColumnUnit);

// The byte as a value in the column's unit that the compiler turns back into
// exactly this byte ("246.7ms"); empty when there is none (no unit, a ratio,
// -inf dB, or a byte that a neighbour with the same printed value hides).
std::string exactUnitText(const ColumnInfo& column, uint8_t byte);

}  // namespace qm::song
