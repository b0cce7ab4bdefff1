// base64 against the test vectors of RFC 4648 §10, and bytes beyond ASCII.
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

}  // namespace
}  // namespace veltrane
