// Emscripten's C++ library of Debian bookworm predates std::bit_cast; the
// compiler's builtin is the same operation. Included before every source of
// the WebAssembly build, and a no-op where the library has it.
#pragma once

#ifdef __cplusplus
#include <bit>
#include <version>

#ifndef __cpp_lib_bit_cast
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
  return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
#endif
