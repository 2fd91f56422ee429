#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"
#include "corvid/ft8/wrapper.hpp"
#include "corvid/testing/ft8.hpp"
#include "kit/ftx.hpp"

namespace ft8 = corvid::ft8;
using corvid::testing::Ft8Signal;
using corvid::testing::ft8_slot;

namespace {

const std::string kFixtures = CORVID_FIXTURES;

struct Golden {
  std::string text, rendered, type, bits, crc, ft8_tones, ft4_tones;
};

std::vector<Golden> golden_table() {
  std::ifstream in(kFixtures + "/ft8/messages.txt");
  std::vector<Golden> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '|')) f.push_back(part);
    if (f.size() == 7) rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return rows;
}

std::string bits_of(const ft8::Payload& p) {
  std::string s;
  for (int i = 0; i < 77; ++i) s += ((p[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

ft8::Payload payload_of(const std::string& bits) {
  ft8::Payload p{};
  for (int i = 0; i < 77; ++i)
    if (bits[size_t(i)] == '1') p[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  return p;
}

std::string tones_text(const std::vector<uint8_t>& t) {
  std::string s;
  for (auto v : t) s += char('0' + v);
  return s;
}

// Remembers the calls written in angle brackets so that hashed fields resolve.
void learn_bracketed_calls(const std::string& text) {
  std::lock_guard lock(ft8::DECODER_LOCK);
  size_t a = 0;
  while ((a = text.find('<', a)) != std::string::npos) {
    size_t b = text.find('>', a);
    std::string call = text.substr(a + 1, b - a - 1);
    hashtable_add(call.c_str(), ft8::call_hash(call, 22));
    a = b;
  }
}

}  // namespace

TEST(Ft8Message, PackingAndTonesMatchTheReferenceEncoders) {
  auto rows = golden_table();
  ASSERT_GE(rows.size(), 50u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto p = ft8::pack77(row.text);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(bits_of(*p), row.bits);
    EXPECT_EQ(tones_text(ft8::payload_tones(*p, ft8::Protocol::Ft8)), row.ft8_tones);
    EXPECT_EQ(tones_text(ft8::payload_tones(*p, ft8::Protocol::Ft4)), row.ft4_tones);
  }
}

TEST(Ft8Message, RenderingMatchesTheReference) {
  for (const auto& row : golden_table()) {
    SCOPED_TRACE(row.text);
    learn_bracketed_calls(row.text);
    auto text = ft8::unpack77(payload_of(row.bits));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, row.rendered);
  }
}

TEST(Ft8Message, UnknownHashesRenderAsEllipsis) {
  auto p = ft8::pack77("<ZZ9ZZZ> W9XYZ -11");
  ASSERT_TRUE(p);
  EXPECT_EQ(ft8::unpack77(*p).value(), "<...> W9XYZ -11");
}

TEST(Ft8Message, UnusedTypesAndFieldsAreNotRendered) {
  const std::vector<std::string> bad = {
      // i3 = 0, n3 = 7: unused
      std::string(71, '0') + "111" + "000",
      // i3 = 7: unused
      std::string(74, '0') + "111",
      // standard message whose first call lies in the unused token range
      "0000000011110100001001000000" + std::string(1, '0') + "0000100110111101111000110101" + "0" + "0" +
          "111111010010001" + "001",
      // field day with section 0
      "0000100110111101111000110101000011000010100100111011100000101000" + std::string(7, '0') + "011000",
  };
  for (const auto& bits : bad) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(bits.size(), 77u);
    EXPECT_FALSE(ft8::unpack77(payload_of(bits)).has_value());
  }
}

TEST(Ft8Message, TextsThatFitNoTypeAreRejected) {
  EXPECT_FALSE(ft8::pack77("THIS TEXT IS FAR TOO LONG").has_value());
  EXPECT_FALSE(ft8::pack77("").has_value());
  EXPECT_FALSE(ft8::pack77("K1ABC W9XYZ EN37 EXTRA WORDS").has_value());
}

namespace {

struct Expect {
  std::string text;
  double freq, dt;
};

void expect_decodes(const std::vector<ft8::Ft8Decode>& got, const std::vector<Ft8Signal>& want) {
  for (const auto& w : want) {
    SCOPED_TRACE(w.text);
    int found = 0;
    for (const auto& d : got)
      if (d.text == w.text) {
        ++found;
        EXPECT_NEAR(d.freq, w.freq_hz, 1.0);
        EXPECT_NEAR(d.dt, w.dt, 0.05);
      }
    EXPECT_EQ(found, 1);
  }
}

}  // namespace

TEST(Ft8Decode, CleanAndNoisyFt8Slots) {
  const std::vector<Ft8Signal> sigs = {
      {"CQ K1ABC FN42", 612.5, 0.0, -8},     {"W9XYZ K1ABC -11", 1003.1, 0.31, -12},
      {"K1ABC W9XYZ R-09", 1507.8, -0.22, -15}, {"CQ DX PA9XYZ JO22", 2210.0, 1.1, -17},
      {"TNX BOB 73 GL", 2801.0, 0.05, -10},
  };
  auto noisy = ft8_slot(ft8::Protocol::Ft8, sigs, 7);
  auto got = ft8::decode(noisy, 12000, false);
  expect_decodes(got, sigs);
  EXPECT_EQ(got.size(), sigs.size());
}
