// Where two song images start to sound different: what a reload needs to know
// to keep the state it already has for the rows before.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace qm {

constexpr int32_t kImagesAgree = std::numeric_limits<int32_t>::max();

// The first song row at which an engine playing `b` can render anything other
// than one playing `a`: the first row any device's (or the master table's)
// pattern rows differ at, a row count change counting from the shorter end.
// 0 when anything else differs (header, devices, their windows, voices and
// extra blocks such as samples, render order, sends) or an image does not
// walk; kImagesAgree when the two play the same.
int32_t firstDifferingRow(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace qm
