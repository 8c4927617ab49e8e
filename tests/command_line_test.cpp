// Which command lines select render mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qm {
namespace {

// The cases show the test for render mode is whether "-render" appears, with that exact case and
// spelling, anywhere on the command line, the program's own path included: "x-renderer" and
// "/opt/my-render/quillmoor" select it, while "-RENDER", "/render" and a lone "render" do not.
TEST(CommandLine, RenderIsAPlainCaseSensitiveSubstring) {
  struct Case {
    std::vector<std::string> args;
    bool render;
  } cases[] = {
      {{"./quillmoor"}, false},
      {{"./quillmoor", "-render"}, true},
      {{"./quillmoor", "x-renderer"}, true},
      {{"./quillmoor", "-render2"}, true},
      {{"/opt/my-render/quillmoor"}, true},
      {{"./quillmoor", "-RENDER"}, false},
      {{"./quillmoor", "/render"}, false},
      {{"./quillmoor", "-", "render"}, false},
      {{"./quillmoor-", "render"}, false},  // joined by a space, not adjacent
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // argv points into the strings of c.args, so they must outlive the call; the const_cast only
    // fits the char** signature.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(commandLineSelectsRender(static_cast<int>(argv.size()), argv.data()), c.render) << c.args.back();
  }
}

TEST(CommandLine, HelpIsAWholeArgumentAndPrintsUsageWithoutSound) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"./quillmoor", "--help"}, true}, {{"./quillmoor", "-render", "-h"}, true}, {{"./quillmoor"}, false},
      {{"./quillmoor", "-help"}, false}, {{"/opt/-h/quillmoor"}, false},           {{"./quillmoor", "--helper"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // Only a whole argument equal to "--help" or "-h" asks for help, as "-help", "--helper" and a
    // path holding "-h" all show.
    EXPECT_EQ(commandLineAsksForHelp(static_cast<int>(argv.size()), argv.data()), c.help) << c.args.back();
  }

  // With a sound driver that does not exist, anything that opened a device
  // would fail; the usage comes out and the exit code is 0.
  for (const char* option : {"--help", "-h"}) {
    // The built binary runs through the shell with an audio driver that does not exist and stderr
    // merged into the pipe, so any attempt to open a device would show as a failing exit or as
    // error text.
    FILE* pipe =
        popen((std::string("SDL_AUDIODRIVER=none-such " QM_BINARY_DIR "/quillmoor ") + option + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose returns the child's wait status, which is 0 only when it exited normally with code 0.
    EXPECT_EQ(pclose(pipe), 0) << option << ": " << out;
    // rfind from position 0 only tests whether the output starts with the usage text.
    EXPECT_EQ(out.rfind("usage: quillmoor", 0), 0u) << option << ": " << out;
  }
}

}  // namespace
}  // namespace qm
