// Console text output: a small printf subset written one character at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace qm {

// Where printText's characters go; standard output unless redirected (tests).
using CharSink = void (*)(char c, void* user);
void setConsoleSink(CharSink sink, void* user);
void putChar(char c);

// Conversions d u x X s c, flags "-" and "0", a width. Returns the number of
// characters written, fill characters included.
int printText(const char* format, ...);
int printTextV(const char* format, va_list args);

// The status line of real-time playback: "%8d [%02d:%02d]\r" with the
// milliseconds, the minutes and the seconds.
void printStatusLine(int32_t ms);

}  // namespace qm
