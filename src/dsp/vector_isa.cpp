#include "dsp/vector_isa.h"

#include <atomic>
#include <cstring>

namespace qm {

namespace {

VectorIsa bestSupported() {
#if QM_HAVE_AVX2_PATH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return VectorIsa::kAvx2;
#endif
  return VectorIsa::kBaseline;
}

VectorIsa best() {
  static const VectorIsa isa = bestSupported();
  return isa;
}

// Read by every render thread, written only between renders. Made on first
// use, so a caller's static initialiser may ask too.
std::atomic<VectorIsa>& chosen() {
  static std::atomic<VectorIsa> isa{best()};
  return isa;
}

}  // namespace

VectorIsa vectorIsa() { return chosen().load(std::memory_order_relaxed); }

bool vectorIsaSupported(VectorIsa isa) { return isa == VectorIsa::kBaseline || best() == VectorIsa::kAvx2; }

bool setVectorIsa(VectorIsa isa) {
  if (!vectorIsaSupported(isa)) return false;
  chosen().store(isa, std::memory_order_relaxed);
  return true;
}

const char* vectorIsaName(VectorIsa isa) { return isa == VectorIsa::kAvx2 ? "avx2" : "baseline"; }

bool vectorIsaNamed(const char* name, VectorIsa* isa) {
  constexpr VectorIsa kEvery[] = {VectorIsa::kBaseline, VectorIsa::kAvx2};
  for (VectorIsa each : kEvery) {
    if (std::strcmp(name, vectorIsaName(each)) == 0) {
      *isa = each;
      return true;
    }
  }
  return false;
}

}  // namespace qm
