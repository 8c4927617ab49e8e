// GSM 06.10 sample decoding (not built yet: samples decode to nothing).
#include "platform/resources.h"

namespace qm {

size_t decodeGsmSample(const uint8_t*, const uint8_t*, size_t, int16_t*, size_t) { return 0; }

}  // namespace qm
