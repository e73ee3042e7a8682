// Device names: UTF-8 to UTF-16 conversion with the name slot's truncation, and the slot
// writer.
#include "ServiceDispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The four UTF-8 bytes of U+1F600, a single code point that needs two UTF-16 units.
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
const std::u16string kGrinning16 = u"\U0001F600";

// The result holds at most 127 UTF-16 units, and a surrogate pair that would not fit whole is
// dropped.
TEST(DeviceNameTest, Utf8ToUtf16NameConvertsAndFitsTheSlot) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string expected;
  };
  // Each bad byte becomes its own U+FFFD. For example, the overlong E0 80 AF gives three
  // replacements, while a sequence cut short before another character gives one. 125 x's plus a
  // pair make exactly 127 units, but 126 x's plus a pair would need 128, so the pair goes.
  const Case cases[] = {
      {"ascii", "Mic", u"Mic"},
      {"two- and three-byte forms", "caf\xC3\xA9 \xE2\x82\xAC \xE8\xA7\x86\xE9\xA2\x91",
       u"caf\u00E9 \u20AC \u89C6\u9891"},
      {"four-byte form", "a" + kGrinning, u"a" + kGrinning16},
      {"200 ascii characters keep 127", std::string(200, 'x'), std::u16string(127, u'x')},
      {"127 units exactly", std::string(125, 'x') + kGrinning,
       std::u16string(125, u'x') + kGrinning16},
      {"pair straddling unit 127 is dropped whole", std::string(126, 'x') + kGrinning,
       std::u16string(126, u'x')},
      {"stray continuation and invalid bytes", "a\x80" "b\xFF" "c\xC0\xAF",
       u"a\uFFFDb\uFFFDc\uFFFD\uFFFD"},
      {"truncated sequences", "\xE2\x82" "x\xF0\x9F\x98", u"\uFFFDx\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"empty", "", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16Name(c.utf8), c.expected) << c.what;
  }
}

// The slot is 256 bytes, or 128 UTF-16 units: the fitted name, then zeros up to the end. The guard
// bytes at each side must keep their 0xEE fill.
TEST(DeviceNameTest, SlotHoldsTheFittedNameAndEndsWithZeros) {
  struct Case {
    const char* what;
    std::u16string name;
    size_t units;  // name units kept
  };
  const Case cases[] = {
      {"short", u"Speakers", 8},
      {"long", std::u16string(300, u'n'), 127},
      {"pair at the end", std::u16string(126, u'n') + kGrinning16, 126},
      {"empty", u"", 0},
  };
  for (const Case& c : cases) {
    // One guard byte on each side, and an odd start so the slot is unaligned.
    std::vector<uint8_t> memory(1 + 256 + 1, 0xEE);
    WriteNameSlot(memory.data() + 1, c.name);
    std::u16string slot(128, u'?');
    // The slot is copied out with memcpy because its start is unaligned for char16_t.
    std::memcpy(slot.data(), memory.data() + 1, 256);
    EXPECT_EQ(slot.substr(0, c.units), c.name.substr(0, c.units)) << c.what;
    // Every unit after the name is zero, so even a 127-unit name is followed by a terminator.
    EXPECT_EQ(slot.substr(c.units), std::u16string(128 - c.units, u'\0')) << c.what;
    EXPECT_EQ(memory.front(), 0xEE) << c.what;
    EXPECT_EQ(memory.back(), 0xEE) << c.what;
  }
}

}  // namespace
