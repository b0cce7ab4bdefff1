// base64 against the test vectors of RFC 4648 §10, and bytes beyond ASCII;
// the debug form of texts.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

TEST(Base64, EncodesTheVectorsOfItsRfc) {
  struct Case {
    std::string bytes;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const Case& c : cases) EXPECT_EQ(base64(c.bytes), c.encoded) << c.bytes;
}

// Long texts are scanned a block at a time: whatever is escaped is found at
// any place of a block, and escaped as it is on its own.
TEST(DebugText, EscapesFoundAtEveryPlaceOfALongText) {
  const std::string kSpecials[] = {"\n", "\x01",     "\x7f",     "\"",
                                   "\\", "\xc2\x85", "\xc3\xa9", "\xff"};
  auto quoted = [](std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
  };
  auto controls_escaped = [](std::string text) {
    escape_controls(text);
    return text;
  };
  for (const std::string& special : kSpecials) {
    const std::string alone = quoted(special);
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(special) << " at " << at);
      const std::string before(at, 'a');
      const std::string after(40 - at, 'b');
      const std::string text = before + special + after;
      EXPECT_EQ(quoted(text), '"' + before + inner + after + '"');
      EXPECT_EQ(controls_escaped(text), before + controls_escaped(special) + after);
    }
  }
}

}  // namespace
}  // namespace veltrane
