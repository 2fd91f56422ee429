// What the KiwiSDR client makes of the server's MSG texts, and the tuning command it sends.
#include "corvid/receiver/kiwi.hpp"
#include "corvid/receiver/kiwi_loops.hpp"

#include <gtest/gtest.h>

namespace corvid::receiver {
namespace {

// Tokens are matched whole, not by prefix: badp=1 and badp=2 yield an error, while badp=10 and
// down=11 pass. An unknown token such as foo=1 is stepped over, and the scan goes on to the next
// one.
TEST(HandleMsg, TerminatingTokensAndBandwidth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"badp=0", nullptr},
      {"badp=1", "KiwiSDR: wrong password"},
      {"foo=1 badp=2", "KiwiSDR: wrong password"},
      {"badp=3", nullptr},
      {"badp=10", nullptr},
      {"down=1", "KiwiSDR: receiver is offline"},
      {"down=0 down=11", nullptr},
      {"too_busy=0",
       "KiwiSDR: this receiver does not allow API clients (owner set 0 API channels); pick "
       "another one"},
      {"too_busy=1", "KiwiSDR: receiver is full (all channels busy)"},
      {"too_busy=", "KiwiSDR: receiver is full (all channels busy)"},
      {"redirect=http://kiwi2.example:8074", "KiwiSDR: redirect=http://kiwi2.example:8074"},
      {"BADP=1 Down=1", nullptr},  // case-sensitive
      {"down=1 badp=1", "KiwiSDR: receiver is offline"},  // the first terminating token wins
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SharedStatus status;
    auto got = handle_msg(c.text, status);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error();
    } else {
      // An ASSERT, because error() may not be read from a result that holds a value.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(HandleMsg, BandwidthSetsMaxFrequencyOnlyWhenItParses) {
  struct Case {
    const char* text;
    double max_freq_khz;
  };
  // The server gives the bandwidth in Hz and the status keeps kHz, so 1e7 becomes 10000.0. Text
  // that is not a number is no error and leaves the default of 30000.0 in place.
  const Case cases[] = {{"badp=0 bandwidth=30000000", 30000.0},
                        {"bandwidth=32000000.5", 32000.0005},
                        {"bandwidth=abc", 30000.0},
                        {"bandwidth=", 30000.0},
                        {"bandwidth=1e7", 10000.0}};
  for (const auto& c : cases) {
    SharedStatus status;
    ASSERT_TRUE(handle_msg(c.text, status).has_value()) << c.text;
    EXPECT_DOUBLE_EQ(status.status.max_freq_khz, c.max_freq_khz) << c.text;
  }
}

TEST(KiwiMsgText, IsLossyUtf8AndTrimmed) {
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD when
  // encoded; the blanks and the newline at the ends go.
  EXPECT_EQ(kiwi_msg_text(" badp=0\xFF \n"), "badp=0\xEF\xBF\xBD");
}

TEST(TuneCmd, PrintsThreeDecimals) {
  EXPECT_EQ(tune_cmd("usb", 200, 3000, 14074.0), "SET mod=usb low_cut=200 high_cut=3000 freq=14074.000");
  // The frequency is cut to whole hertz: 7030.12345 kHz goes out as 7030.123.
  EXPECT_EQ(tune_cmd("cw", 300, 700, 7030.12345), "SET mod=cw low_cut=300 high_cut=700 freq=7030.123");
}

}  // namespace
}  // namespace corvid::receiver
