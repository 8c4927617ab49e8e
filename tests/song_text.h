// A song source compiled in memory, for tests that start from song text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "songtool/language/song_compiler.h"

namespace qm::test {

// The image of `text` (includes and samples read from the file system);
// empty, with a test failure, when it does not build.
inline std::vector<uint8_t> compileSongText(const std::string& text) {
  song::SongSource source;
  song::Diagnostic error;
  EXPECT_TRUE(song::loadSongText("test.song", text, song::readTextFile, &source, &error)) << error.message;
  song::CompiledSong compiled;
  song::CompileReport report;
  EXPECT_TRUE(song::compileSong(source, {}, &compiled, &report));
  return compiled.image;
}

}  // namespace qm::test
