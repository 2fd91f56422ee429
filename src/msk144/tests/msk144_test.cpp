#include "corvid/msk144/frame.hpp"
#include "corvid/msk144/rtd.hpp"
#include "corvid/testing/decoder_rates.hpp"
#include "corvid/testing/fixture_audio.hpp"
#include "corvid/testing/mode_signals.hpp"
#include "corvid/testing/msk144.hpp"
#include "corvid/testing/signal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace corvid::msk144 {
namespace {

namespace sig = corvid::testing;

// Message text -> the reference encoder's frame, from the committed tone table.
std::map<std::string, sig::Msk144Frame> golden_frames() {
  std::map<std::string, sig::Msk144Frame> out;
  std::ifstream in(std::string(CORVID_FIXTURES_DIR) + "/msk144/golden_tones.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto bar = line.find('|');
    std::array<uint8_t, 144> tones{};
    for (int i = 0; i < 144; ++i) tones[i] = line[bar + 1 + i] == '1';
    out[line.substr(0, bar)] = sig::msk144_frame_from_tones(tones);
  }
  return out;
}

// Amplitude of every frame bit, 1 by default.
using BitGains = std::array<float, 144>;
constexpr BitGains kUnitGains = [] {
  BitGains g{};
  for (auto& v : g) v = 1.0f;
  return g;
}();

// The complex baseband of repeated frames as the decoder sees it after mixing down.
std::vector<Cf> baseband(const sig::Msk144Frame& frame, int frames, float phase = 0.3f,
                         const BitGains& gain = kUnitGains) {
  std::vector<Cf> out(static_cast<size_t>(frames) * kFrameLen);
  const Cf rot = std::polar(1.0f, phase);
  for (size_t n = 0; n < out.size(); ++n) {
    const double u = static_cast<double>(n % kFrameLen);
    const int mi = static_cast<int>(u / 12);
    const double uq = std::fmod(u + 6, 864.0);
    const int mq = static_cast<int>(uq / 12);
    const double i = (frame[2 * mi + 1] ? 1 : -1) * gain[2 * mi + 1] *
                     std::sin(std::numbers::pi * (u - 12 * mi) / 12);
    const double q = (frame[2 * mq] ? 1 : -1) * gain[2 * mq] *
                     std::sin(std::numbers::pi * (uq - 12 * mq) / 12);
    out[n] = Cf(static_cast<float>(i), static_cast<float>(q)) * rot;
  }
  return out;
}

TEST(Msk144Code, FramesMatchReferenceEncoder) {
  const auto frames = golden_frames();
  ASSERT_GE(frames.size(), 5u);
  for (const auto& [text, ref] : frames) {
    EXPECT_EQ(sig::msk144_frame(sig::msk144_message(ref)), ref) << text;
    EXPECT_EQ(sig::msk144_frame_from_tones(sig::msk144_tones(ref)), ref) << text;
  }
}

TEST(Msk144Code, CrcIsPolynomialRemainder) {
  // Long division of M(x) x^19 by x^13 + 0x15D7, message bit 0 highest.
  const auto frames = golden_frames();
  for (const auto& [text, ref] : frames) {
    const auto msg = sig::msk144_message(ref);
    std::vector<uint8_t> poly(msg.begin(), msg.end());
    poly.resize(77 + 19, 0);
    for (size_t i = 0; i + 13 < poly.size(); ++i) {
      if (!poly[i]) continue;
      poly[i] = 0;
      for (int b = 0; b < 13; ++b) poly[i + 1 + b] ^= (0x15D7 >> (12 - b)) & 1;
    }
    uint16_t rem = 0;
    for (size_t i = poly.size() - 13; i < poly.size(); ++i) rem = static_cast<uint16_t>((rem << 1) | poly[i]);
    EXPECT_EQ(crc13(msg), rem) << text;
  }
}

std::array<float, 128> llr_of(const sig::Msk144Frame& f, float scale = 4.0f) {
  std::array<float, 128> llr{};
  for (int k = 0; k < 48; ++k) llr[k] = f[8 + k] ? scale : -scale;
  for (int k = 0; k < 80; ++k) llr[48 + k] = f[64 + k] ? scale : -scale;
  return llr;
}

TEST(Msk144Ldpc, DecodesAndCountsHardErrors) {
  const auto ref = golden_frames().at("CQ K1ABC FN42");
  auto llr = llr_of(ref);
  auto got = bpdecode(llr, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 0);
  // Weak wrong values on a few bits are corrected and counted.
  for (int v : {3, 40, 77, 100, 120}) llr[v] = -0.5f * llr[v];
  got = bpdecode(llr, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 5);
  const auto msg = sig::msk144_message(ref);
  for (int i = 0; i < 77; ++i) EXPECT_EQ(got->first[i], msg[i]) << i;
}

TEST(Msk144Ldpc, CodewordWithBadCrcIsRefused) {
  // A code word whose CRC is wrong satisfies every check yet must not be accepted.
  const auto msg = sig::msk144_message(golden_frames().at("CQ K1ABC FN42"));
  std::array<uint8_t, 90> info{};
  std::copy(msg.begin(), msg.end(), info.begin());
  const uint16_t crc = crc13(msg) ^ 0x0040;
  for (int i = 0; i < 13; ++i) info[77 + i] = (crc >> (12 - i)) & 1U;
  EXPECT_FALSE(bpdecode(llr_of(sig::msk144_frame_from_info(info), 6.0f), 10));
  for (int i = 0; i < 13; ++i) info[77 + i] = ((crc ^ 0x0040) >> (12 - i)) & 1U;
  EXPECT_TRUE(bpdecode(llr_of(sig::msk144_frame_from_info(info), 6.0f), 10));
}

TEST(Msk144Frame, DecodesCleanFrameAndChecksSyncWords) {
  const auto ref = golden_frames().at("K1ABC W9XYZ EN37");
  const auto bb = baseband(ref, 1);
  const auto got = decode_frame_bits(bb, sync_reference());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bits, sig::msk144_message(ref));
  EXPECT_EQ(got->hard_errors, 0);
  struct Case {
    std::vector<int> flipped;  // sync bit positions
    bool accepted;
  };
  const Case cases[] = {{{0, 2, 57, 60}, true}, {{0, 2, 5, 57, 60}, false}};
  for (const auto& c : cases) {
    auto bad = ref;
    for (int p : c.flipped) bad[p] ^= 1;
    EXPECT_EQ(decode_frame_bits(baseband(bad, 1), sync_reference()).has_value(), c.accepted)
        << c.flipped.size() << " wrong sync bits";
  }
}

// The frame layer's other two rejections: more than 17 hard errors (weak bits of the wrong sign
// that the LDPC decoder corrects), and a code word whose CRC does not match.
TEST(Msk144Frame, HardErrorLimitAndCrc) {
  const auto ref = golden_frames().at("K1ABC W9XYZ EN37");
  const auto msg = sig::msk144_message(ref);
  struct Case {
    const char* name;
    int weak_errors;  // code bits sent with the wrong sign at a tenth of the amplitude
    bool bad_crc;
    bool accepted;
  };
  const Case cases[] = {
      {"17 hard errors", 17, false, true},
      {"18 hard errors", 18, false, false},
      {"wrong CRC", 0, true, false},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 90> info{};
    std::copy(msg.begin(), msg.end(), info.begin());
    const uint16_t crc = crc13(msg) ^ (c.bad_crc ? 0x0100 : 0);
    for (int i = 0; i < 13; ++i) info[77 + i] = (crc >> (12 - i)) & 1U;
    const auto sent = sig::msk144_frame_from_info(info);
    auto frame = sent;
    BitGains gain = kUnitGains;
    for (int e = 0; e < c.weak_errors; ++e) {
      const int v = (11 * e) % 128;  // code bit, spread over the frame
      const int pos = v < 48 ? 8 + v : 64 + (v - 48);
      frame[pos] ^= 1;
      gain[pos] = 0.1f;
    }
    if (c.weak_errors > 0) {
      // The LDPC decoder itself corrects every one of these patterns.
      auto llr = llr_of(frame);
      for (int k = 0; k < 128; ++k) llr[k] *= gain[k < 48 ? 8 + k : 16 + k];
      const auto bp = bpdecode(llr, 10);
      ASSERT_TRUE(bp) << c.name;
      EXPECT_EQ(bp->second, c.weak_errors) << c.name;
    }
    const auto got = decode_frame_bits(baseband(frame, 1, 0.3f, gain), sync_reference());
    ASSERT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      EXPECT_EQ(got->bits, msg) << c.name;
      EXPECT_EQ(got->hard_errors, c.weak_errors) << c.name;
    }
  }
}

TEST(Msk144Frame, MessageTypeFilter) {
  const auto ref = golden_frames().at("K1ABC W9XYZ EN37");
  struct Case {
    int i3;
    int n3;
    bool accepted;
  };
  const Case cases[] = {{1, 0, true}, {3, 0, false}, {6, 0, false}, {0, 1, false},
                        {0, 0, true}, {0, 5, true},  {0, 6, false}, {4, 0, true}};
  for (const auto& c : cases) {
    auto msg = sig::msk144_message(ref);
    for (int b = 0; b < 3; ++b) {
      msg[74 + b] = (c.i3 >> (2 - b)) & 1;
      msg[71 + b] = (c.n3 >> (2 - b)) & 1;
    }
    const auto got = decode_frame_bits(baseband(sig::msk144_frame(msg), 1), sync_reference());
    EXPECT_EQ(got.has_value(), c.accepted) << "i3 " << c.i3 << " n3 " << c.n3;
  }
}

TEST(Msk144Sync, FindsFrequencyAndFrameStart) {
  const auto ref = golden_frames().at("K1ABC W9XYZ EN37");
  auto bb = baseband(ref, 4);
  // Shift the frame start by 100 samples and put the carrier 4 Hz above 1500.
  std::rotate(bb.begin(), bb.begin() + 100, bb.end());
  for (size_t k = 0; k < bb.size(); ++k) {
    bb[k] *= std::polar(1.0f, static_cast<float>(2 * std::numbers::pi * 1504.0 * (k + 1) / 12000.0));
  }
  const std::array<uint8_t, 3> mask = {1, 1, 1};
  const auto s = sync(std::span<const Cf>(bb).first(3 * kFrameLen), 3, mask, sync_reference(), 8, 2, 1500);
  ASSERT_TRUE(s);
  EXPECT_FLOAT_EQ(s->freq, 1504.0f);
  EXPECT_EQ(s->peaks[0], static_cast<size_t>(kFrameLen - 100));
  EXPECT_GT(std::abs(static_cast<long>(s->peaks[1]) - static_cast<long>(s->peaks[0])), 7);
  std::array<Cf, kFrameLen> ct{};
  for (int k = 0; k < kFrameLen; ++k) ct[k] = s->frame[(k + s->peaks[0]) % kFrameLen];
  const auto got = decode_frame_bits(ct, sync_reference());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bits, sig::msk144_message(ref));
  // Noise alone does not synchronise.
  std::vector<float> noise(3 * kFrameLen * 2, 0.0f);
  sig::add_noise(noise, 12000, 0.0, 1.0, 9);
  std::vector<Cf> cn(3 * kFrameLen);
  for (size_t k = 0; k < cn.size(); ++k) cn[k] = Cf(noise[2 * k], noise[2 * k + 1]);
  EXPECT_FALSE(sync(cn, 3, mask, sync_reference(), 8, 2, 1500));
  const std::array<uint8_t, 3> none = {0, 0, 0};
  EXPECT_FALSE(sync(std::span<const Cf>(bb).first(3 * kFrameLen), 3, none, sync_reference(), 8, 2, 1500));
}

TEST(Msk144Rtd, BlocksAndSilence) {
  Rtd rtd(12000, 1500, 100);
  std::vector<float> silence(7167, 0.0f);
  EXPECT_TRUE(rtd.push(silence).empty());
  EXPECT_EQ(rtd.buffered(), 7167u);
  silence.assign(10752 - 7167, 0.0f);
  EXPECT_TRUE(rtd.push(silence).empty());
  EXPECT_EQ(rtd.buffered(), 3584u);
  EXPECT_LT(rtd.noise_power(), 0.0f);  // silent blocks leave the noise estimate alone
  // 48000 Hz input is reduced to a quarter of the samples, but for the last millisecond: the
  // anti-alias filter holds it until the input after it arrives.
  Rtd fast(48000, 1500, 100);
  fast.push(std::vector<float>(4 * 5000, 0.0f));
  EXPECT_LE(fast.buffered(), 5000u);
  EXPECT_GE(fast.buffered(), 4988u);
  // Noise sets the noise estimate.
  std::vector<float> noise(7168, 0.0f);
  sig::add_noise(noise, 12000, 0.0, 1e-4, 4);
  EXPECT_TRUE(rtd.push(noise).empty());
  EXPECT_GT(rtd.noise_power(), 0.0f);
}

struct Ping {
  double start;
  double seconds;
  double snr;
};

std::vector<MskDecode> run(const std::vector<float>& audio, uint32_t rate, float fc = 1500,
                           size_t chunk = 1024) {
  Rtd rtd(rate, fc, 100);
  std::vector<MskDecode> out;
  for (size_t i = 0; i < audio.size(); i += chunk) {
    const auto n = std::min<size_t>(chunk, audio.size() - i);
    for (auto& d : rtd.push(std::span<const float>(audio).subspan(i, n))) out.push_back(d);
  }
  return out;
}

TEST(Msk144Rtd, DecodesOurPingsAtBothRates) {
  const auto ref = golden_frames().at("K1ABC W9XYZ EN37");
  for (uint32_t rate : {12000u, 48000u}) {
    std::vector<float> audio(static_cast<size_t>(4.0 * rate), 0.0f);
    sig::add_msk144(audio, rate, ref, {1520.0, 1.0, 0.15, 0.1});
    sig::add_noise(audio, rate, 10.0, 0.1 * 0.1 / 2, 11);
    const auto got = run(audio, rate);
    ASSERT_EQ(got.size(), 1u) << rate;
    EXPECT_EQ(got[0].text, "K1ABC W9XYZ EN37");
    EXPECT_NEAR(got[0].freq, 1520.0f, 3.0f);
    EXPECT_GE(got[0].t, 0.9f);
    EXPECT_LE(got[0].t, 1.3f);
    EXPECT_GE(got[0].frames, 1u);  // a 0.15 s ping is two frames: found by the short-ping pass
    EXPECT_LE(got[0].frames, 3u);
  }
}

// A 48 kHz recording whose hiss above 6 kHz is 20 dB stronger than the ping: brought to 12 kHz
// without an anti-alias filter, the hiss would fold onto the ping's band.
TEST(Msk144Rtd, HissAboveTheBandOfAFastRecordingStaysOut) {
  constexpr uint32_t kFast = 48000;
  const auto ref = golden_frames().at("K1ABC W9XYZ EN37");
  std::vector<float> audio(static_cast<size_t>(4.0 * kFast), 0.0f);
  sig::add_msk144(audio, kFast, ref, {1520.0, 1.0, 0.15, 0.1});
  auto hiss = sig::band_noise(kFast, 6500.0, 23500.0, 4.0, false, 1.0, 5);
  hiss.resize(audio.size());
  const double gain = std::sqrt(100.0 * 0.1 * 0.1 / 2 / sig::mean_power(hiss));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] += float(gain * hiss[i]);
  sig::add_noise(audio, kFast, 10.0, 0.1 * 0.1 / 2, 11);
  const auto got = run(audio, kFast);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "K1ABC W9XYZ EN37");
}

TEST(Msk144Rtd, RepeatsWithinTenSecondsAreSuppressed) {
  const auto ref = golden_frames().at("CQ K1ABC FN42");
  std::vector<float> audio(17 * 12000, 0.0f);
  // 1 s; a weaker repeat at 3 s (suppressed); a stronger one at 5 s (emitted); a weak one at
  // 15.5 s, more than 10 s after the last emission (emitted).
  const std::vector<std::pair<double, double>> pings = {{1.0, 0.1}, {3.0, 0.05}, {5.0, 0.4}, {15.5, 0.05}};
  for (const auto& [start, amp] : pings) sig::add_msk144(audio, 12000, ref, {1500.0, start, 0.15, amp});
  sig::add_noise(audio, 12000, 10.0, 0.1 * 0.1 / 2, 12);
  const auto got = run(audio, 12000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0].t, 1.1, 0.3);
  EXPECT_NEAR(got[1].t, 5.1, 0.3);
  EXPECT_GT(got[1].snr, got[0].snr);
  EXPECT_NEAR(got[2].t, 15.6, 0.3);
  for (const auto& d : got) EXPECT_EQ(d.text, "CQ K1ABC FN42");
}

// msk144sim's own file: 16-bit mono PCM at 12000 Hz after a 44-byte header.
std::vector<float> simulator_recording() {
  std::ifstream in(std::string(CORVID_FIXTURES_DIR) + "/msk144/msk144sim_k1abc_w9xyz_en37.wav",
                   std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> audio;
  for (size_t i = 44; i + 1 < raw.size(); i += 2) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
    audio.push_back(v / 32768.0f);
  }
  return audio;
}

TEST(Msk144Rtd, DecodesReferenceSimulator) {
  // Reference simulator output: pings about 0.3 s long every second from 1 s on.
  const auto audio = simulator_recording();
  ASSERT_FALSE(audio.empty());
  const auto got = run(audio, 12000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text, "K1ABC W9XYZ EN37");
  EXPECT_NEAR(got[0].freq, 1500.0f, 5.0f);
  EXPECT_GE(got[0].frames, 1u);
  EXPECT_LE(got[0].frames, 3u);
  EXPECT_GT(got[0].t, 0.8f);
  EXPECT_LT(got[0].t, 1.6f);
}

// msk144sim's pings as it wrote them, and one of them resampled by sox
// (testing/fixtures/msk144/make_resampled.sh). Converting each chunk on its own lost some samples
// per chunk: 1500 Hz read 1504 Hz at 44.1 kHz and decodes depended on how the audio was cut.
TEST(Msk144Rtd, ReferenceSimulatorDecodesAlikeInAnyChunks) {
  struct Recording {
    std::vector<float> audio;
    uint32_t rate;
  };
  const std::vector<Recording> recordings{
      {simulator_recording(), 12000},
      {sig::fixture_u8("msk144/msk144sim_44100.wav"), 44100},
      {sig::fixture_u8("msk144/msk144sim_8000.wav"), 8000},
  };
  for (const auto& [audio, rate] : recordings) {
    ASSERT_GT(audio.size(), rate) << rate;
    const auto first = run(audio, rate, 1500, 1);
    ASSERT_FALSE(first.empty()) << rate;
    EXPECT_EQ(first[0].text, "K1ABC W9XYZ EN37") << rate;
    EXPECT_NEAR(first[0].freq, 1500.0f, 1.0f) << rate;
    for (size_t chunk : {7, 512, 1024, 4096}) {
      const auto got = run(audio, rate, 1500, chunk);
      ASSERT_EQ(got.size(), first.size()) << rate << " " << chunk;
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].text, first[k].text) << rate << " " << chunk;
        EXPECT_EQ(got[k].freq, first[k].freq) << rate << " " << chunk;
        EXPECT_EQ(got[k].t, first[k].t) << rate << " " << chunk;
        EXPECT_EQ(got[k].snr, first[k].snr) << rate << " " << chunk;
        EXPECT_EQ(got[k].frames, first[k].frames) << rate << " " << chunk;
      }
    }
  }
}

// A ping is decoded at every usable rate. Other rates are refused by create(); a decoder built for
// one anyway takes its audio and decodes nothing (at 1 Hz it used to turn 1024 samples into
// twelve million).
TEST(Msk144Rtd, SampleRates) {
  const auto ref = golden_frames().at("K1ABC W9XYZ EN37");
  for (const auto& [rate, usable] : sig::kDecoderRates) {
    SCOPED_TRACE(rate);
    auto created = Rtd::create(rate, 1500, 100);
    ASSERT_EQ(created.has_value(), usable);
    if (!usable) {
      EXPECT_EQ(created.error(),
                "MSK144 decoding needs a sample rate from 6000 to 192000 Hz, not " + std::to_string(rate) + " Hz");
      std::vector<float> noise(4096, 0.0f);
      sig::add_noise(noise, 12000, 0.0, 0.01, 14);
      Rtd rtd(rate, 1500, 100);
      EXPECT_TRUE(rtd.push(noise).empty());
      EXPECT_EQ(rtd.buffered(), 0u);
      continue;
    }
    std::vector<float> audio(static_cast<size_t>(1.5 * rate), 0.0f);
    sig::add_msk144(audio, rate, ref, {1500.0, 0.5, 0.15, 0.1});
    std::vector<MskDecode> got;
    for (size_t i = 0; i < audio.size(); i += 1024) {
      for (auto& d : created->push(std::span<const float>(audio).subspan(i, std::min<size_t>(1024, audio.size() - i)))) {
        got.push_back(d);
      }
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "K1ABC W9XYZ EN37");
  }
}

TEST(Msk144Rtd, SilenceAndNoiseYieldNothing) {
  std::vector<float> audio(5 * 12000, 0.0f);
  EXPECT_TRUE(run(audio, 12000).empty());
  sig::add_noise(audio, 12000, 0.0, 1e-3, 13);
  EXPECT_TRUE(run(audio, 12000).empty());
}

}  // namespace
}  // namespace corvid::msk144
