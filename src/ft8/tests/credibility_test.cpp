/*
 * Checks the filter that decides whether a decoded message is believable. The first three tests
 * take its parts separately: the oddities read from a payload and its text, the prefixes that
 * count as issued, and the limits on the fit. The last one runs the whole decoder over recorded
 * noise, where the parts must together refuse what passed the CRC. The tables are positional, so a
 * new field in a row type means revisiting its rows.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/files.hpp"
#include "credibility.hpp"
#include "kit/message.hpp"

namespace ft8 = corvid::ft8;

namespace {

// One message with the flags expected of it. The two texts differ only where the receiver could
// not resolve a hashed call and wrote <...> instead.
struct Shape {
  const char* packed;    // the message sent
  const char* rendered;  // its text as the receiver rendered it
  bool unknown_hash, suffix, unissued_prefix, rare_type;
};

}  // namespace

// Each row expects at most one flag, so a failure points to a single rule. The early rows with
// 4U1ITU, 3X2A and a resolved <PJ4/K1ABC> guard against flagging calls that are unusual but valid.
TEST(Ft8Credibility, OdditiesOfMessages) {
  const Shape cases[] = {
      {"CQ K1ABC FN42", "CQ K1ABC FN42", false, false, false, false},
      {"K1ABC W9XYZ R-09", "K1ABC W9XYZ R-09", false, false, false, false},
      {"A61AB 4U1ITU RR73", "A61AB 4U1ITU RR73", false, false, false, false},
      {"CQ 3X2A IJ49", "CQ 3X2A IJ49", false, false, false, false},
      {"<PJ4/K1ABC> W9XYZ RR73", "<PJ4/K1ABC> W9XYZ RR73", false, false, false, false},
      {"<PJ4/K1ABC> W9XYZ RR73", "<...> W9XYZ RR73", true, false, false, false},
      {"K1ABC/R W9XYZ EN37", "K1ABC/R W9XYZ EN37", false, true, false, false},
      {"G4ABC PA9XYZ/P JO22", "G4ABC PA9XYZ/P JO22", false, true, false, false},
      {"O72IQH K1ABC FN42", "O72IQH K1ABC FN42", false, false, true, false},
      {"K12ABC W9XYZ FN42", "K12ABC W9XYZ FN42", false, false, true, false},
      {"K1ABC W9XYZ R EN37", "K1ABC W9XYZ R EN37", false, false, false, true},
      {"K1ABC W9XYZ RB32", "K1ABC W9XYZ RB32", false, false, false, true},
      {"TNX BOB 73 GL", "TNX BOB 73 GL", false, false, false, true},
      // A field-day exchange's class and section are no calls.
      {"W9XYZ K1ABC R 12A EMA", "W9XYZ K1ABC R 12A EMA", false, false, false, true},
      {"K1ABC W9XYZ 579 WI", "K1ABC W9XYZ 579 WI", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    const auto payload = ft8::pack77(c.packed);
    // A message that cannot be packed ends the whole test, since the payload is dereferenced
    // below.
    ASSERT_TRUE(payload) << payload.error();
    // Payload and text are both needed: the two PJ4/K1ABC rows share one payload, and only the
    // text <...> shows that the hash was unknown.
    const ft8::Oddities odd = ft8::oddities_of(payload->data(), c.rendered);
    EXPECT_EQ(odd.unknown_hash, c.unknown_hash);
    EXPECT_EQ(odd.suffix, c.suffix);
    EXPECT_EQ(odd.unissued_prefix, c.unissued_prefix);
    EXPECT_EQ(odd.rare_type, c.rare_type);
  }
}

// The pairs show that a leading digit or a digit in second place settles nothing: 1A0KM is issued
// and 1I1WHV is not, S51A is and K12ABC is not.
TEST(Ft8Credibility, IssuedPrefixes) {
  const std::pair<const char*, bool> cases[] = {
      {"K1ABC", true},   {"A61AB", true},   {"S51A", true},   {"Z81D", true},    {"1A0KM", true},
      {"4U1ITU", true},  {"3XY1T", true},   {"2E0ABC", true}, {"O72IQH", false}, {"0Q3ONZ", false},
      {"1I1WHV", false}, {"E91ABC", false}, {"QG7VQP", false}, {"K12ABC", false}, {"X85YRV", false},
  };
  for (const auto& [call, issued] : cases) EXPECT_EQ(ft8::issued_prefix(call), issued) << call;
}

// FT8's odd messages and every FT4 message from the costly steps need a close fit.
TEST(Ft8Credibility, MessagesFromTheCostlyStepsNeedACloseFitWhenOddOrFt4) {
  using corvid::ft8::kit::Fit;
  using corvid::ft8::kit::Protocol;
  using corvid::ft8::kit::Step;
  // The suffix stands in for an oddity here; the other flags stay false.
  const ft8::Oddities plain{}, odd{.suffix = true};
  // A fit lists step, distance, hard errors and sync ratio. Starting from the accepted odd FT8 row
  // 27, 28, 3.2, the next three rows each worsen one value, to 29, 31 or 2.9, and each change
  // alone must refuse the message. The CQ hypothesis rows pass at distance 40, so the limits
  // depend on the step.
  const struct {
    Fit fit;
    ft8::Oddities odd;
    Protocol protocol;
    bool credible;
  } cases[] = {
      {{Step::Belief, 40.0f, 40, 2.1f}, odd, Protocol::Ft8, true},
      {{Step::Belief, 40.0f, 40, 2.1f}, plain, Protocol::Ft4, true},
      {{Step::OrderedStatistics, 35.0f, 35, 2.6f}, plain, Protocol::Ft8, true},
      {{Step::OrderedStatistics, 35.0f, 35, 2.6f}, plain, Protocol::Ft4, false},
      {{Step::OrderedStatistics, 27.0f, 28, 3.2f}, plain, Protocol::Ft4, true},
      {{Step::OrderedStatistics, 27.0f, 28, 3.2f}, odd, Protocol::Ft8, true},
      {{Step::OrderedStatistics, 29.0f, 28, 3.2f}, odd, Protocol::Ft8, false},
      {{Step::OrderedStatistics, 27.0f, 31, 3.2f}, odd, Protocol::Ft8, false},
      {{Step::OrderedStatistics, 27.0f, 28, 2.9f}, odd, Protocol::Ft8, false},
      {{Step::CqHypothesis, 40.0f, 34, 3.5f}, odd, Protocol::Ft8, true},
      {{Step::CqHypothesis, 40.0f, 34, 2.9f}, odd, Protocol::Ft8, false},
      {{Step::CqHypothesis, 40.0f, 34, 2.9f}, plain, Protocol::Ft4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ft8::credible(c.fit, c.odd, c.protocol), c.credible)
        << int(c.fit.step) << " " << c.fit.distance << " " << c.fit.hard_errors << " " << c.fit.sync_ratio << " "
        << (c.protocol == Protocol::Ft4 ? "FT4" : "FT8");
}

// Slots of the noise benchmark (dithered silence, white noise at rms 1000) in which a codeword of
// noise passed the CRC under ordered statistics: "CR8ZAZ/R TV7COU NJ84" (FT8), "UC0TKZ/P MN6YQX R
// JF35" and the plain "SA6YGP VO1EBA FP71" (FT4). None is reported, and the refused texts teach the
// call table nothing.
TEST(Ft8Credibility, NoiseSlotsThatPassedTheCrcGiveNothing) {
  // The call is one from the refused text, used afterwards to probe the call table.
  const struct {
    const char* file;
    bool ft4;
    const char* call;
  } cases[] = {{"noise_ft8_dither.wav", false, "TV7COU"},
               {"noise_ft4_white.wav", true, "MN6YQX"},
               {"noise_ft4_white_plain.wav", true, "VO1EBA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = corvid::rxbench::read_file(std::string(CORVID_FIXTURES_DIR) + "/ft8/" + c.file);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto wav = corvid::rxbench::read_wav(*bytes);
    ASSERT_TRUE(wav) << wav.error();
    // A fresh table for each file, so that a call found in it can only come from this slot.
    ft8::CallTable calls;
    // Every decode is a failure of its own, and the loop goes on, so that the log shows all texts
    // that slipped through.
    for (const auto& d : ft8::decode_with_calls(wav->samples, wav->rate, c.ft4, calls)) ADD_FAILURE() << d.text;
    // One run ages the table only once, too little to forget a call, so a miss here means that the
    // refused text never reached the table.
    EXPECT_FALSE(calls.lookup(22, corvid::ft8::kit::call_hash(c.call, 22)));
  }
}
