// The platform's GSM 06.10 decoder: libgsm in its 65-byte block mode (two
// frames, 320 samples a block), the engine's SampleDecoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm {

// Decodes one compressed sample entry (its 20-byte format record and data)
// into at most capacityBytes bytes of 16-bit PCM; returns the bytes written,
// 0 for a format it cannot decode.
size_t decodeGsmSample(const uint8_t* format, const uint8_t* data, size_t length, int16_t* out, size_t capacityBytes);

}  // namespace qm
