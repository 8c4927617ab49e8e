// Which command lines select render mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell.h"

namespace qm {
namespace {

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
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(commandLineSelectsRender(static_cast<int>(argv.size()), argv.data()), c.render) << c.args.back();
  }
}

}  // namespace
}  // namespace qm
