#include "audio/DeviceNames.h"

#include <gtest/gtest.h>

namespace platform::audio {
namespace {

TEST(DeviceIdTest, IsTheSha256PrefixOfTheName) {
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 ...
  EXPECT_EQ(DeviceIdHex(DeviceIdFromName("abc")), "ba7816bf8f01cfea414140de5dae2223");
  // SHA-256("") = e3b0c442 98fc1c14 9afbf4c8 996fb924 ...
  EXPECT_EQ(DeviceIdHex(DeviceIdFromName("")), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_NE(DeviceIdFromName("sink.a"), DeviceIdFromName("sink.b"));
}

TEST(SanitizeUtf8Test, KeepsValidTextAndReplacesEveryBadSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Built-in Audio", "Built-in Audio"},
      {"\xE9\xBA\xA6\xE5\x85\x8B\xE9\xA3\x8E", "\xE9\xBA\xA6\xE5\x85\x8B\xE9\xA3\x8E"},  // CJK
      {"\xF0\x9F\x8E\xA4 mic", "\xF0\x9F\x8E\xA4 mic"},  // four-byte sequence
      {"a\xFF" "b", "a" + r + "b"},                       // invalid byte
      {"a\x80" "b", "a" + r + "b"},                       // stray continuation
      {"\xC3", r},                                        // cut at the end
      {"\xE4\xB8" "x", r + "x"},                          // cut before a plain byte
      {"\xC0\xAF", r},                                    // overlong '/'
      {"\xED\xA0\x80", r},                                // surrogate
      {"\xF4\x90\x80\x80", r},                            // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform::audio
