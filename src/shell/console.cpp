/*
 * Console text output goes through a replaceable character sink, which by default writes straight
 * to standard output with no buffering. printTextV reads a small printf subset and gathers each
 * call's characters in a PendingText, so standard output gets one write per call, or one per 256
 * characters. Any other sink still receives the characters one at a time. printStatusLine formats
 * milliseconds as a status line ending in a carriage return.
 */
#include "shell/console.h"

#include <unistd.h>

#include <cerrno>

#include <cstdint>

namespace qm {
namespace {

// Unbuffered: the status line and the bar must appear as they are written.
void writeAll(const char* text, size_t length) {
  // Partial writes move the pointer forward and loop again. A write interrupted by a signal is
  // retried, and an error or a zero-byte write drops the rest without reporting it.
  while (length > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void writeStdout(char c, void*) { writeAll(&c, 1); }

CharSink gSink = writeStdout;
void* gSinkUser = nullptr;

}  // namespace

void setConsoleSink(CharSink sink, void* user) {
  // A null sink brings back the default, so putChar and PendingText never call through a null
  // pointer.
  gSink = sink ? sink : writeStdout;
  gSinkUser = user;
}

void putChar(char c) { gSink(c, gSinkUser); }

namespace {

// A printText call's characters, gathered so that standard output takes
// each call's text in one write (the status line is redrawn every few
// milliseconds); another sink still takes them one at a time.
class PendingText {
 public:
  ~PendingText() { flush(); }
  void put(char c) {
    // A full buffer is flushed before the next character goes in, so text longer than 256
    // characters reaches standard output in several writes.
    if (length_ == sizeof text_) flush();
    text_[length_++] = c;
  }
  void flush() {
    if (gSink == writeStdout)
      writeAll(text_, length_);
    else
      for (size_t i = 0; i < length_; ++i) gSink(text_[i], gSinkUser);
    length_ = 0;
  }

 private:
  char text_[256];
  size_t length_ = 0;
};

}  // namespace

int printTextV(const char* format, va_list args) {
  int count = 0;
  PendingText pending;
  auto put = [&](char c) {
    pending.put(c);
    ++count;
  };
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      put(*p++);
      continue;
    }
    ++p;
    if (*p == 0) break;
    if (*p == '%') {
      put('%');
      ++p;
      continue;
    }
    bool left = false, zero = false;
    if (*p == '-') {
      left = true;
      ++p;
    }
    while (*p == '0') {
      zero = true;
      ++p;
    }
    int width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    const char letter = *p;
    if (letter == 0) break;
    ++p;

    char digits[40];
    const char* text = nullptr;
    int length = 0;
    bool negative = false;
    switch (letter) {
      case 'd': case 'u': case 'x': case 'X': {
        uint32_t value = va_arg(args, uint32_t);
        // The argument is read as unsigned and its sign comes from the signed cast: -5 arrives as
        // 0xFFFFFFFB, and 0u - value gives 5.
        if (letter == 'd' && static_cast<int32_t>(value) < 0) {
          negative = true;
          value = 0u - value;  // the magnitude, as unsigned: -2147483648 works
        }
        const uint32_t base = (letter == 'x' || letter == 'X') ? 16 : 10;
        const char* set = letter == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[40];
        int n = 0;
        if (value == 0) reversed[n++] = '0';
        while (value != 0) {
          reversed[n++] = set[value % base];
          value /= base;
        }
        if (negative) {
          // With zero fill the sign goes before the zeros: "%05d" of -42 puts '-' and leaves width
          // 4, giving "-0042". Otherwise the sign joins the digits and spaces go before them:
          // "%5d" gives "  -42".
          if (width > 0 && zero) {
            put('-');
            --width;
          } else {
            reversed[n++] = '-';
          }
        }
        for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
        text = digits;
        length = n;
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        text = s ? s : "(null)";
        while (text[length]) ++length;
        break;
      }
      case 'c':
        digits[0] = static_cast<char>(va_arg(args, int) & 0xFF);
        text = digits;
        length = 1;
        break;
      default:
        continue;  // unknown letter: skipped, no argument taken
    }
    // A width smaller than the text pads nothing and truncates nothing.
    const int fill = width > length ? width - length : 0;
    const char fillChar = zero ? '0' : ' ';
    if (!left)
      for (int i = 0; i < fill; ++i) put(fillChar);
    for (int i = 0; i < length; ++i) put(text[i]);
    if (left)
      for (int i = 0; i < fill; ++i) put(fillChar);
  }
  return count;
}

int printText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = printTextV(format, args);
  va_end(args);
  return n;
}

// For example, 75300 ms prints "   75300 [01:15]\r".
void printStatusLine(int32_t ms) { printText("%8d [%02d:%02d]\r", ms, ms / 60000, (ms / 1000) % 60); }

}  // namespace qm
