// printText: the conversions, flags and fill rules, and what standard output gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "shell/console.h"

namespace qm {
namespace {

struct Capture {
  Capture() { setConsoleSink([](char c, void* user) { static_cast<std::string*>(user)->push_back(c); }, &text); }
  ~Capture() { setConsoleSink(nullptr, nullptr); }
  std::string text;
};

TEST(PrintText, StatusLine) {
  Capture out;
  EXPECT_EQ(printText("%8d [%02d:%02d]\r", 75300, 1, 15), 17);
  EXPECT_EQ(out.text, "   75300 [01:15]\r");
}

TEST(PrintText, Conversions) {
  auto run = [](auto... args) {
    Capture out;
    const int n = printText(args...);
    return std::make_pair(out.text, n);
  };
  const std::pair<std::string, int> cases[][2] = {
      {run("%02d", 0), {"00", 2}},
      {run("%8d", 123456789), {"123456789", 9}},
      {run("%s", static_cast<const char*>(nullptr)), {"(null)", 6}},
      {run("%x", 255), {"ff", 2}},
      {run("%X", 255), {"FF", 2}},
      {run("%u", -1), {"4294967295", 10}},
      {run("%d", -2147483647 - 1), {"-2147483648", 11}},
      {run("%05d", -42), {"-0042", 5}},
      {run("%5d", -42), {"  -42", 5}},
      {run("%-5d|", 42), {"42   |", 6}},
      {run("%-4s|", "ab"), {"ab  |", 5}},
      {run("%c%c", 'o', 'k'), {"ok", 2}},
      {run("100%%"), {"100%", 4}},
      {run("ab%"), {"ab", 2}},
      {run("%ld", 5), {"d", 1}},     // l is an unknown letter: skipped, d is plain text
      {run("%0-5d", 7), {"5d", 2}},  // "-" after "0" is the letter
      {run("%3s", "abcdef"), {"abcdef", 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c[0].first, c[1].first);
    EXPECT_EQ(c[0].second, c[1].second) << c[1].first;
  }
}

// Standard output gets the text as the sinks do, a text longer than the
// gathering buffer included.
TEST(PrintText, StandardOutputGetsTheWholeText) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  const std::string longText(600, 'x');
  const int statusCount = printText("%8d [%02d:%02d]\r", 75300, 1, 15);
  const int longCount = printText("<%s>", longText.c_str());
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(statusCount, 17);
  EXPECT_EQ(longCount, 602);
  EXPECT_EQ(got, "   75300 [01:15]\r<" + longText + ">");
}

}  // namespace
}  // namespace qm
