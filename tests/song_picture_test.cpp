// The studio's picture of a song: notes with their ends, triggers and moving
// columns, as the image holds them.
#include "web/song_picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "song_text.h"

namespace qm {
namespace {

TEST(SongPicture, NotesEndAtTheirOffTheNextNoteOrTheWindowTriggersAndMovesAreListed) {
  const char* text = R"(
tempo 150
rows-per-beat 4
length 20
device s saw-synth {
  channels 2
  0: C-4
  4: off
  8: note1 E-4 note2 G-4
  10: A-4
  0: base-cutoff 600Hz
  8: base-cutoff 1200Hz
}
device d percussion { 0: tone-trigger 254; 6: tone-trigger 120 }
device e stereo-echo { }
send s -> e 255
send d -> master 200
send e -> master 200
)";
  const std::vector<uint8_t> image = test::compileSongText(text);
  ASSERT_FALSE(image.empty());
  const std::string json = web::songPictureJson(image);
  SCOPED_TRACE(json);
  EXPECT_NE(json.find("\"rows\":20,\"bars\":[0,16],\"sends\":[[1,3,255],[2,0,200],[3,0,200]]"), std::string::npos);
  // C-4 stops at its off; E-4 at channel 1's next note; G-4 (channel 2) at the end.
  EXPECT_NE(json.find("\"kind\":\"saw-synth\",\"role\":\"instrument\",\"first\":0,\"last\":20,"
                      "\"notes\":[[0,4,60,0],[8,10,64,0],[10,20,69,0],[8,20,67,1]]"),
            std::string::npos);
  EXPECT_NE(json.find("\"name\":\"base-cutoff\",\"points\":[[0,"), std::string::npos);
  EXPECT_NE(json.find("\"kind\":\"percussion\",\"role\":\"instrument\""), std::string::npos);
  EXPECT_NE(json.find("\"hits\":[[0,"), std::string::npos);
  EXPECT_NE(json.find(",120]]"), std::string::npos);
  EXPECT_NE(json.find("\"kind\":\"stereo-echo\",\"role\":\"effect\""), std::string::npos);
  EXPECT_EQ(web::songPictureJson(std::vector<uint8_t>{1, 2, 3}), "");
}

}  // namespace
}  // namespace qm
