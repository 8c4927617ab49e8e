// The player carries exactly the image that the song compiler builds from
// data/quillmoor.song, so both render the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/song_image.h"

namespace qm {
namespace {

std::vector<char> slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(EmbeddedSong, PlayerCarriesTheCompiledImage) {
  const std::vector<char> image = slurp(QM_BINARY_DIR "/quillmoor.img");
  const std::vector<char> player = slurp(QM_BINARY_DIR "/quillmoor");
  ASSERT_GT(image.size(), 12u);
  ASSERT_GT(player.size(), image.size());
  EXPECT_TRUE(checkImage({reinterpret_cast<const uint8_t*>(image.data()), image.size()}).empty());
  EXPECT_NE(std::search(player.begin(), player.end(), image.begin(), image.end()), player.end());
}

}  // namespace
}  // namespace qm
