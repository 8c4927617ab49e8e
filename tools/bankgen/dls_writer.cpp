/*
 * Serialises synthesised waves as a RIFF "DLS " form. Each chunk is built bottom-up as its own
 * byte vector, and finished children are appended to their parent. Every wave yields an
 * instrument, whose program number and wave link are the wave's index, and an entry in the wave
 * pool. The pool table locates the same entry by that index, so the instrument list and the pool
 * must keep the same order. All integers are written little-endian.
 */
#include "bankgen/dls_writer.h"

#include <cstring>

namespace qm::bankgen {

namespace {

using Bytes = std::vector<uint8_t>;

// put16 keeps only the low 16 bits of v. put32 writes four bytes, lowest first, so 0x12345678
// becomes 78 56 34 12.
void put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putId(Bytes& out, const char* id) { out.insert(out.end(), id, id + 4); }

Bytes chunk(const char* id, const Bytes& payload) {
  Bytes out;
  putId(out, id);
  put32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // RIFF chunks start on even offsets. The size field holds the unpadded length, and odd payloads
  // get a pad byte after them: a 5-byte payload takes 8+5+1 = 14 bytes.
  if (payload.size() & 1) out.push_back(0);
  return out;
}

Bytes list(const char* type, const std::vector<Bytes>& children) {
  Bytes payload;
  putId(payload, type);
  for (const Bytes& c : children) payload.insert(payload.end(), c.begin(), c.end());
  return chunk("LIST", payload);
}

Bytes infoName(const std::string& name) {
  Bytes text(name.begin(), name.end());
  text.push_back(0);
  return list("INFO", {chunk("INAM", text)});
}

// Unity note and one forward loop, or none.
Bytes sampleChunk(const SynthWave& w) {
  Bytes b;
  put32(b, 20);  // header size
  put16(b, static_cast<uint32_t>(w.rootKey));
  put16(b, 0);  // fine tune
  put32(b, 0);  // attenuation
  put32(b, 0);  // options
  put32(b, w.loopLength > 0 ? 1 : 0);  // loops
  if (w.loopLength > 0) {
    put32(b, 16);
    put32(b, 0);  // forward loop
    put32(b, w.loopStart);
    put32(b, w.loopLength);
  }
  return chunk("wsmp", b);
}

Bytes waveList(const SynthWave& w) {
  Bytes format;
  put16(format, 1);  // PCM
  put16(format, 1);  // mono
  put32(format, w.sampleRate);
  // For 16-bit mono each frame is two bytes, so bytes per second is twice the rate and the block
  // alignment is 2.
  put32(format, w.sampleRate * 2);
  put16(format, 2);
  put16(format, 16);
  Bytes data;
  // The cast keeps the two's-complement bit pattern, so a negative sample is stored as its 16-bit
  // little-endian form.
  for (int16_t s : w.samples) put16(data, static_cast<uint16_t>(s));
  return list("wave", {chunk("fmt ", format), sampleChunk(w), chunk("data", data), infoName(w.name)});
}

Bytes instrument(const SynthWave& w, uint32_t index) {
  Bytes header;
  put32(header, 1);      // regions
  put32(header, 0);      // bank
  put32(header, index);  // program
  Bytes range;
  put16(range, 0);
  put16(range, 127);  // keys
  put16(range, 0);
  put16(range, 127);  // velocities
  put16(range, 0);    // options
  put16(range, 0);    // key group
  Bytes link;
  put16(link, 0);  // options
  put16(link, 0);  // phase group
  put32(link, 1);  // left channel
  // This is the pool-table cue to link, the same index as this instrument, so each instrument
  // plays the wave at its own position.
  put32(link, index);
  const Bytes region = list("rgn ", {chunk("rgnh", range), sampleChunk(w), chunk("wlnk", link)});
  return list("ins ", {chunk("insh", header), list("lrgn", {region}), infoName(w.name)});
}

}  // namespace

std::vector<uint8_t> writeDls(const std::vector<SynthWave>& waves, const std::string& bankName) {
  const uint32_t n = static_cast<uint32_t>(waves.size());
  Bytes version;
  // Version 1.0 is packed with the major number in the high 16 bits.
  put32(version, 1u << 16);
  put32(version, 0);
  Bytes collection;
  put32(collection, n);

  std::vector<Bytes> instruments, pool;
  Bytes cues;
  put32(cues, 8);
  put32(cues, n);
  // Each cue is the running sum of the sizes of the earlier wave lists, pad bytes included because
  // chunk() pads each one. The first cue is 0.
  uint32_t poolOffset = 0;  // from the byte after the pool's list type
  for (uint32_t i = 0; i < n; ++i) {
    instruments.push_back(instrument(waves[i], i));
    pool.push_back(waveList(waves[i]));
    put32(cues, poolOffset);
    poolOffset += static_cast<uint32_t>(pool.back().size());
  }

  Bytes form;
  putId(form, "DLS ");
  // Children go into the form in this order: vers, colh, lins, ptbl, wvpl, then the bank's INFO
  // name.
  for (const Bytes& c : {chunk("vers", version), chunk("colh", collection), list("lins", instruments),
                         chunk("ptbl", cues), list("wvpl", pool), infoName(bankName)})
    form.insert(form.end(), c.begin(), c.end());
  return chunk("RIFF", form);
}

std::vector<uint8_t> generateSoundBank() { return writeDls(synthesizeBankWaves(), "Quillmoor Sound Bank"); }

}  // namespace qm::bankgen
