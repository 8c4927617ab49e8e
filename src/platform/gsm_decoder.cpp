// GSM 06.10 sample decoding over libgsm in its 65-byte block mode.
#include "platform/gsm_decoder.h"

#include <gsm.h>

#include <cstring>

#include "engine/song_image.h"

namespace qm {

namespace {
constexpr uint16_t kGsmFormatTag = 0x0031;
constexpr size_t kBlockBytes = 65;       // two frames: 33 then 32 bytes
constexpr size_t kFirstFrameBytes = 33;
constexpr size_t kBlockSamples = 320;
constexpr size_t kBlockPcmBytes = 2 * kBlockSamples;
}  // namespace

size_t decodeGsmSample(const uint8_t* format, const uint8_t* data, size_t length, int16_t* out,
                       size_t capacityBytes) {
  if (!format || !out || (length > 0 && !data)) return 0;
  if (readU16(format) != kGsmFormatTag || readU16(format + 2) != 1 || readU16(format + 12) != kBlockBytes) return 0;
  gsm decoder = gsm_create();
  if (!decoder) return 0;
  int wav49 = 1;
  gsm_option(decoder, GSM_OPT_WAV49, &wav49);

  // Whole blocks only, and never more than the capacity: a block that does
  // not fit is not decoded.
  size_t written = 0;
  bool failed = false;
  gsm_byte block[kBlockBytes];
  gsm_signal pcm[kBlockSamples];
  for (size_t at = 0; at + kBlockBytes <= length && written + kBlockPcmBytes <= capacityBytes; at += kBlockBytes) {
    std::memcpy(block, data + at, kBlockBytes);
    if (gsm_decode(decoder, block, pcm) != 0 || gsm_decode(decoder, block + kFirstFrameBytes, pcm + 160) != 0) {
      failed = true;
      break;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(out) + written, pcm, kBlockPcmBytes);
    written += kBlockPcmBytes;
  }
  gsm_destroy(decoder);
  if (failed) {
    std::memset(out, 0, written);
    return 0;
  }
  return written;
}

}  // namespace qm
