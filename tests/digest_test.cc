// The digest that tells a backup of the old text from a planted file: the
// published SHA-256 examples, and every length around the block's edges
// against sha256sum.
#include "reflow/file/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "metadata.h"

namespace reflow::testing {
namespace {

TEST(Digest, GivesThePublishedExamples) {
  EXPECT_EQ(sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The padding takes one block or two, as the rest of the text falls.
TEST(Digest, EveryLengthAroundTheBlocksIsSha256sums) {
  std::string text;
  for (std::size_t length = 0; length <= 200; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(sha256_hex(text), sha256_of(text));
    text += static_cast<char>('A' + length * 7 % 53);
  }
}

}  // namespace
}  // namespace reflow::testing
