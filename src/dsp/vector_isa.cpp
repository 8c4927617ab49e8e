#include "dsp/vector_isa.h"

#include <atomic>

namespace qm {

namespace {

VectorIsa bestSupported() {
#if QM_HAVE_AVX2_PATH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return VectorIsa::kAvx2;
#endif
  return VectorIsa::kBaseline;
}

// Read by every render thread, written only between renders.
std::atomic<VectorIsa> gIsa{bestSupported()};

}  // namespace

VectorIsa vectorIsa() { return gIsa.load(std::memory_order_relaxed); }

bool vectorIsaSupported(VectorIsa isa) {
  if (isa == VectorIsa::kBaseline) return true;
  static const VectorIsa best = bestSupported();
  return best == VectorIsa::kAvx2;
}

bool setVectorIsa(VectorIsa isa) {
  if (!vectorIsaSupported(isa)) return false;
  gIsa.store(isa, std::memory_order_relaxed);
  return true;
}

const char* vectorIsaName(VectorIsa isa) { return isa == VectorIsa::kAvx2 ? "avx2" : "baseline"; }

}  // namespace qm
