// The hottest render loops are compiled twice: for the x86-64 baseline
// (SSE2) and for AVX2, and the processor's abilities choose between them once
// per process. Both give the same bits: they run the same IEEE operations in
// the same order, and the build forbids contraction into fused multiply-adds,
// so wider registers change only how many lanes go at a time.
//
// A unit opts in by running its hot body through withVectorIsa (below): the
// body and everything it calls that is defined in its file are inlined into
// one wrapper per instruction set and compiled for it; what it calls in other
// files stays the baseline code, which is always safe. The body itself is
// best marked QM_ALWAYS_INLINE, so that no out-of-line baseline copy of it is
// what both wrappers call.
#pragma once

namespace qm {

enum class VectorIsa { kBaseline, kAvx2 };

// The instruction set the hot loops take: AVX2 where the processor has it and
// the build has the path, the baseline otherwise.
VectorIsa vectorIsa();
bool vectorIsaSupported(VectorIsa isa);
// Tests and benchmarks compare the paths in one process: takes `isa` when the
// processor supports it (the baseline always) and returns whether it did.
// Set it between renders, not during one.
bool setVectorIsa(VectorIsa isa);
const char* vectorIsaName(VectorIsa isa);
// The instruction set vectorIsaName calls `name`; false for any other name.
bool vectorIsaNamed(const char* name, VectorIsa* isa);

// setVectorIsa for a scope, the previous choice back at its end.
class ScopedVectorIsa {
 public:
  explicit ScopedVectorIsa(VectorIsa isa) : saved_(vectorIsa()), taken_(setVectorIsa(isa)) {}
  ~ScopedVectorIsa() { setVectorIsa(saved_); }
  ScopedVectorIsa(const ScopedVectorIsa&) = delete;
  ScopedVectorIsa& operator=(const ScopedVectorIsa&) = delete;
  bool taken() const { return taken_; }

 private:
  VectorIsa saved_;
  bool taken_;
};

}  // namespace qm

#define QM_FLATTEN __attribute__((flatten))
#define QM_ALWAYS_INLINE inline __attribute__((always_inline))
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QM_HAVE_AVX2_PATH 1
#define QM_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QM_HAVE_AVX2_PATH 0
#define QM_TARGET_AVX2
#endif

namespace qm {
namespace vector_isa_detail {
template <typename Body>
QM_FLATTEN decltype(auto) runBaseline(Body& body) {
  return body();
}
#if QM_HAVE_AVX2_PATH
template <typename Body>
QM_FLATTEN QM_TARGET_AVX2 decltype(auto) runAvx2(Body& body) {
  return body();
}
#endif
}  // namespace vector_isa_detail

// Runs body() in the build of the instruction set vectorIsa() chose. A
// lambda over the unit's always-inline body is the usual argument:
//   return withVectorIsa([&] { return renderBlock(buffer, frames); });
template <typename Body>
QM_ALWAYS_INLINE decltype(auto) withVectorIsa(Body&& body) {
#if QM_HAVE_AVX2_PATH
  if (vectorIsa() == VectorIsa::kAvx2) return vector_isa_detail::runAvx2(body);
#endif
  return vector_isa_detail::runBaseline(body);
}

}  // namespace qm
