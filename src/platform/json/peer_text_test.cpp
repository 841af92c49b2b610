#include "platform/json/peer_text.h"

#include <gtest/gtest.h>

namespace vivodareze::json {
namespace {

TEST(PeerTextTest, CutsToTheLimitWithAMarkerAtACharacterBoundary) {
  const std::string fits(kPeerTextBytes, 'a');
  EXPECT_EQ(PeerText(fits), fits);
  EXPECT_EQ(PeerText(std::string(fits)), fits);
  EXPECT_EQ(PeerText(std::string_view()), "");

  const std::string long_text(200 << 20, 'b');
  const std::string cut = PeerText(long_text);
  EXPECT_LE(cut.size(), kPeerTextBytes);
  EXPECT_TRUE(cut.ends_with("... (cut from 209715200 bytes)")) << cut.substr(cut.size() - 40);
  EXPECT_TRUE(cut.starts_with("bbbb"));
  EXPECT_EQ(PeerText(cut), cut);  // a cut text is not cut again

  // "é" (two bytes) all along: whatever the cut, no character is split.
  std::string accents;
  while (accents.size() < kPeerTextBytes + 10) accents += "\xc3\xa9";
  for (std::string text : {accents, "x" + accents}) {
    const std::string kept = PeerText(text);
    const std::string head = kept.substr(0, kept.find("... (cut from"));
    EXPECT_TRUE(text.starts_with(head));
    EXPECT_NE(static_cast<unsigned char>(text[head.size()]) & 0xC0, 0x80) << "a character was split";
  }
}

}  // namespace
}  // namespace vivodareze::json
