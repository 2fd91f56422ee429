// Tests of module openwebrx.

// ---- codecs, server model and addresses: suites ImaAdpcm, Decimator4, Waterfall, ServerModel,
// ProfileChoice, WsUrl

#include "corvid/openwebrx/connection.hpp"
#include "corvid/openwebrx/decimator4.hpp"
#include "corvid/openwebrx/ima_adpcm.hpp"
#include "corvid/openwebrx/server.hpp"
#include "corvid/openwebrx/waterfall.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/env_var.hpp"
#include "corvid/testing/fixture_audio.hpp"
#include "corvid/util/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace corvid::openwebrx;
using corvid::receiver::SharedStatus;
using corvid::util::Json;

const std::string kOwrxFixtures = std::string(CORVID_FIXTURES_DIR) + "/openwebrx/";

// ---------------------------------------------------------------------------------------------
// ImaAdpcm

// The 16-bit samples of a fixture WAV's data chunk, as sox wrote them.
std::vector<int16_t> fixture_samples(const std::string& name) {
  auto bytes = corvid::rxbench::read_file(kOwrxFixtures + name);
  EXPECT_TRUE(bytes) << bytes.error();
  if (!bytes) return {};
  auto wav = corvid::rxbench::read_wav(*bytes);
  EXPECT_TRUE(wav) << wav.error();
  if (!wav) return {};
  std::vector<int16_t> out;
  for (float v : wav->samples) out.push_back(static_cast<int16_t>(std::lround(v * 32768.0f)));
  return out;
}

// The data chunk of a fixture WAV as the bytes it holds (IMA ADPCM blocks are not 16-bit PCM).
std::string fixture_data_bytes(const std::string& name) {
  const auto bytes = corvid::testing::fixture_data("openwebrx/" + name);
  return {bytes.begin(), bytes.end()};
}

void put_i16le(std::string& out, int v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// sox's IMA ADPCM WAV blocks (mono, 256 bytes: predictor, index, 0, 252 bytes of nibbles)
// re-framed as OpenWebRX audio: "SYNC", index, predictor, then 1000 data bytes, of which only
// the first 252 come from sox (the rest fills the block and is left out of the comparison).
struct SoxFixture {
  static constexpr std::size_t kBlockAlign = 256;
  static constexpr std::size_t kDataBytes = kBlockAlign - 4;
  static constexpr std::size_t kSamplesPerBlock = 2 * kDataBytes + 1;
  static constexpr std::size_t kOwrxBlock = 4 + 4 + 1000;

  std::string wav_blocks = fixture_data_bytes("sox_ima.wav");
  std::vector<int16_t> sox_decoded = fixture_samples("sox_ima_dec.wav");

  std::size_t blocks() const { return wav_blocks.size() / kBlockAlign; }
  std::string_view block(std::size_t b) const {
    return std::string_view(wav_blocks).substr(b * kBlockAlign, kBlockAlign);
  }
  int predictor(std::size_t b) const {
    return static_cast<int16_t>(static_cast<uint8_t>(block(b)[0]) |
                                static_cast<uint8_t>(block(b)[1]) << 8);
  }
  int index(std::size_t b) const { return static_cast<uint8_t>(block(b)[2]); }
  std::string_view nibbles(std::size_t b) const { return block(b).substr(4); }

  std::string owrx_stream() const {
    std::string out;
    for (std::size_t b = 0; b < blocks(); ++b) {
      out += "SYNC";
      put_i16le(out, index(b));
      put_i16le(out, predictor(b));
      out += nibbles(b);
      out.append(1000 - kDataBytes, '\x5A');  // filler
    }
    return out;
  }
};

// Our samples of block b that sox also decoded: the first 504 of each 2000.
std::vector<int16_t> comparable(const std::vector<int16_t>& ours, std::size_t b) {
  const auto at = ours.begin() + static_cast<std::ptrdiff_t>(b * 2000);
  return {at, at + 2 * SoxFixture::kDataBytes};
}
std::vector<int16_t> sox_block(const SoxFixture& fx, std::size_t b) {
  const auto at = fx.sox_decoded.begin() + static_cast<std::ptrdiff_t>(b * SoxFixture::kSamplesPerBlock);
  return {at + 1, at + SoxFixture::kSamplesPerBlock};  // sox's first sample is the header's predictor
}

TEST(ImaAdpcm, FixtureIsWhatTheTestAssumes) {
  const SoxFixture fx;
  ASSERT_GE(fx.blocks(), 3u);
  EXPECT_EQ(fx.wav_blocks.size() % SoxFixture::kBlockAlign, 0u);
  EXPECT_EQ(fx.sox_decoded.size(), fx.blocks() * SoxFixture::kSamplesPerBlock);
  for (std::size_t b = 0; b < fx.blocks(); ++b) {
    EXPECT_EQ(fx.block(b)[3], '\0');
    EXPECT_LE(fx.index(b), 88);
    EXPECT_EQ(fx.sox_decoded[b * SoxFixture::kSamplesPerBlock], fx.predictor(b));
  }
}

TEST(ImaAdpcm, PlainDecodeMatchesSox) {
  const SoxFixture fx;
  for (std::size_t b = 0; b < fx.blocks(); ++b) {
    ImaAdpcm state;
    state.step_index = fx.index(b);
    state.predictor = fx.predictor(b);
    EXPECT_EQ(state.decode(fx.nibbles(b)), sox_block(fx, b)) << "block " << b;
  }
}

TEST(ImaAdpcm, SyncFramedStreamMatchesSox) {
  const SoxFixture fx;
  ImaAdpcm state;
  // Bytes before the first marker, including a broken one, give nothing.
  const auto ours = state.decode_with_sync("SYN\x01\x02" + fx.owrx_stream());
  ASSERT_EQ(ours.size(), fx.blocks() * 2000);
  for (std::size_t b = 0; b < fx.blocks(); ++b) {
    EXPECT_EQ(comparable(ours, b), sox_block(fx, b)) << "block " << b;
  }
  EXPECT_EQ(state.skip, 0u);
}

TEST(ImaAdpcm, SyncHeaderCutAtEveryByteAcrossTwoMessages) {
  const SoxFixture fx;
  const std::string stream = fx.owrx_stream();
  ImaAdpcm whole_state;
  const auto whole = whole_state.decode_with_sync(stream);
  const std::size_t second = SoxFixture::kOwrxBlock;  // where block 1's "SYNC" starts
  // State at the end of block 0, which goes on when block 1's header is not used.
  ImaAdpcm end_of_block0;
  end_of_block0.decode_with_sync(std::string_view(stream).substr(0, second));

  for (std::size_t cut = second; cut <= second + 9; ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut - second) + " of the header");
    ImaAdpcm state;
    auto got = state.decode_with_sync(std::string_view(stream).substr(0, cut));
    const uint32_t skip = state.skip;
    const auto rest = state.decode_with_sync(std::string_view(stream).substr(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), whole.size());
    EXPECT_EQ(skip, cut >= second + 4 && cut < second + 8 ? second + 8 - cut : 0u);
    // "SYNC" completed in the first message with no data byte after the header there: the
    // header is skipped and the decoder goes on from its own state.
    const bool header_used = cut < second + 4 || cut > second + 8;
    if (header_used) {
      EXPECT_EQ(got, whole);
    } else {
      ImaAdpcm carried = end_of_block0;
      std::vector<int16_t> expected(whole.begin(), whole.begin() + 2000);
      const auto block1 = carried.decode(std::string_view(stream).substr(second + 8, 1000));
      expected.insert(expected.end(), block1.begin(), block1.end());
      expected.insert(expected.end(), whole.begin() + 4000, whole.end());
      EXPECT_EQ(got, expected);
    }
    // Block 2 onwards are in step again either way.
    EXPECT_EQ(comparable(got, 2), sox_block(fx, 2));
  }
}

TEST(ImaAdpcm, SmallCases) {
  ImaAdpcm zero;
  EXPECT_EQ(zero.decode(std::string_view("\x00", 1)), (std::vector<int16_t>{0, 0}));
  EXPECT_EQ(zero.step_index, 0);

  ImaAdpcm up;
  const auto rising = up.decode("\x77");
  ASSERT_EQ(rising.size(), 2u);
  EXPECT_GT(rising[0], 0);
  EXPECT_GT(rising[1], rising[0]);
  EXPECT_EQ(up.step_index, 16);

  // "SY" in one message, "NC", the header and 4 data bytes in the next.
  ImaAdpcm split;
  EXPECT_TRUE(split.decode_with_sync("SY").empty());
  std::string next = "NC";
  put_i16le(next, 20);
  put_i16le(next, -1000);
  next += "\x11\x22\x33\x44";
  EXPECT_EQ(split.decode_with_sync(next).size(), 8u);

  // After 1000 data bytes only a new marker brings samples.
  ImaAdpcm block;
  std::string one_block = "SYNC";
  put_i16le(one_block, 0);
  put_i16le(one_block, 0);
  one_block.append(1000, '\x12');
  EXPECT_EQ(block.decode_with_sync(one_block + std::string(300, '\x12')).size(), 2000u);
  EXPECT_TRUE(block.decode_with_sync(std::string(300, '\x12')).empty());

  // A step index beyond the table from the wire is held at its end, not used to index it.
  ImaAdpcm wild;
  std::string bad = "SYNC";
  put_i16le(bad, 30000);
  put_i16le(bad, 0);
  bad += "\x07";
  const auto loud = wild.decode_with_sync(bad);
  EXPECT_EQ(loud, (std::vector<int16_t>{32767, 32767}));
  EXPECT_EQ(wild.step_index, 87);  // 88, then one down for the second nibble
}

TEST(ImaAdpcm, RawAndAdpcmAudioPayloads) {
  ImaAdpcm state;
  std::vector<int16_t> out;
  decode_audio_payload(std::string("\x01\x00\xff\x7f\x00\x80\x05", 7), false, state, out);
  EXPECT_EQ(out, (std::vector<int16_t>{1, 32767, -32768}));  // trailing odd byte ignored

  std::string framed = "SYNC";
  put_i16le(framed, 0);
  put_i16le(framed, 0);
  framed += "\x77";
  out.clear();
  decode_audio_payload(framed, true, state, out);
  EXPECT_EQ(out, ImaAdpcm{}.decode("\x77"));
}

// ---------------------------------------------------------------------------------------------
// Decimator4

// Gain in dB of filter and decimation for a 48 kHz tone: sine and cosine inputs together give the
// amplitude whatever frequency the tone aliases to after decimation.
double gain_db(double freq_hz) {
  constexpr double amplitude = 16384.0;
  constexpr std::size_t n = 48000;
  std::vector<int16_t> sine(n), cosine(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2.0 * std::numbers::pi * freq_hz * double(i) / 48000.0;
    sine[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
    cosine[i] = static_cast<int16_t>(std::lround(amplitude * std::cos(phase)));
  }
  Decimator4 a, b;
  std::vector<float> out_sin, out_cos;
  a.process(sine, out_sin);
  b.process(cosine, out_cos);
  double power = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 100; i < out_sin.size(); ++i, ++count) {  // past the filter's start
    power += double(out_sin[i]) * out_sin[i] + double(out_cos[i]) * out_cos[i];
  }
  return 10.0 * std::log10(power / double(count)) - 20.0 * std::log10(amplitude / 32768.0);
}

TEST(Decimator4, TapsAreANormalisedSymmetricLowPass) {
  const Decimator4 filter;
  const auto& taps = filter.taps();
  ASSERT_EQ(taps.size(), 47u);
  float sum = 0.0f;
  for (float t : taps) sum += t;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  // Symmetric up to the rounding of the window's single-precision argument 2*pi*n/46.
  for (std::size_t k = 0; k < taps.size(); ++k) EXPECT_NEAR(taps[k], taps[46 - k], 1e-7f) << k;
  EXPECT_EQ(taps[0], 0.0f);  // the window's ends
  EXPECT_GT(taps[23], taps[22]);
}

TEST(Decimator4, MeasuredResponse) {
  // Flat to 4 kHz, half amplitude at the 5200 Hz cut-off; what aliases into the decoders' band
  // (inputs from 7 kHz up) is well below.
  for (double f : {100.0, 1000.0, 2000.0, 3000.0, 3500.0, 4000.0}) {
    EXPECT_NEAR(gain_db(f), 0.0, 0.6) << f << " Hz";
  }
  EXPECT_NEAR(gain_db(5000.0), -4.5, 0.5);
  EXPECT_NEAR(gain_db(5200.0), -6.0, 0.5);
  EXPECT_LT(gain_db(6000.0), -15.0);
  for (double f = 7000.0; f <= 24000.0; f += 250.0) EXPECT_LT(gain_db(f), -43.0) << f << " Hz";
  for (double f = 8000.0; f <= 24000.0; f += 250.0) EXPECT_LT(gain_db(f), -54.0) << f << " Hz";
}

TEST(Decimator4, FourInOneOutAcrossMessages) {
  Decimator4 filter;
  std::vector<float> out;
  const std::vector<int16_t> full(3, 32767);
  filter.process(full, out);
  EXPECT_TRUE(out.empty());
  filter.process(std::vector<int16_t>{32767}, out);
  EXPECT_EQ(out.size(), 1u);

  // Chunked input gives the same output as one run: the history carries over.
  std::vector<int16_t> noise(4001);
  uint32_t seed = 1;
  for (auto& v : noise) v = static_cast<int16_t>((seed = seed * 1664525u + 1013904223u) >> 16);
  Decimator4 whole, pieces;
  std::vector<float> a, b;
  whole.process(noise, a);
  for (std::size_t at = 0; at < noise.size(); at += 37) {
    pieces.process(std::span(noise).subspan(at, std::min<std::size_t>(37, noise.size() - at)), b);
  }
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------------------------
// Waterfall

std::string f32le(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    const auto bits = std::bit_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  }
  return out;
}

TEST(Waterfall, RawPayloads) {
  EXPECT_EQ(decode_waterfall_payload(f32le({-80.0f, -75.5f}) + "\x01\x02", 0, false),
            (std::vector<float>{-80.0f, -75.5f}));
  // Two lines of 2 bins at once: the last one; a length that is no whole multiple is used whole.
  EXPECT_EQ(decode_waterfall_payload(f32le({1, 2, 3, 4}), 2, false), (std::vector<float>{3, 4}));
  EXPECT_EQ(decode_waterfall_payload(f32le({1, 2, 3}), 2, false), (std::vector<float>{1, 2, 3}));
}

TEST(Waterfall, AdpcmPayloads) {
  // fft_size 1024: one line is (1024 + 10) / 2 = 517 bytes.
  std::string first(517, '\x13'), second(517, '\x71');
  const auto expected = [](const std::string& line) {
    const auto samples = ImaAdpcm{}.decode(line);
    std::vector<float> values;
    for (std::size_t i = 10; i < samples.size(); ++i) values.push_back(float(samples[i]) / 100.0f);
    return values;
  };
  const auto one = decode_waterfall_payload(first, 1024, true);
  EXPECT_EQ(one.size(), 1024u);
  EXPECT_EQ(one, expected(first));
  EXPECT_EQ(decode_waterfall_payload(first + second, 1024, true), expected(second));
  // Fewer than 11 samples give nothing; 11 give one value.
  EXPECT_TRUE(decode_waterfall_payload("\x77\x77\x77\x77\x77", 0, true).empty());
  EXPECT_EQ(decode_waterfall_payload("\x77\x77\x77\x77\x77\x77", 0, true).size(), 2u);
}

// Server band 7000 ... 7200 kHz (centre 7.1 MHz, 200 kHz sampled) in 1024 bins.
constexpr double kCentre = 7.1e6, kRate = 200e3;

TEST(Waterfall, ColumnsOutsideTheReceiverAreBlack) {
  std::vector<float> flat(1024, -80.0f);
  WfSmoothing smoothing;
  // Shown: 6900 ... 7100 kHz; the left half lies below the receiver's 7000 kHz edge.
  const auto line = wf_frame(kCentre, kRate, 7000.0, 200.0, flat, smoothing);
  for (std::size_t k = 0; k < 512; ++k) ASSERT_EQ(line[k], 0) << k;
  for (std::size_t k = 512; k < 1024; ++k) ASSERT_EQ(line[k], 155) << k;
  EXPECT_TRUE(smoothing.valid);
  EXPECT_FLOAT_EQ(smoothing.reference_db, -80.0f);
}

TEST(Waterfall, ReferenceLevelLandsAt155AndFollowsSlowly) {
  WfSmoothing smoothing;
  std::vector<float> line(1024, -80.0f);
  EXPECT_EQ(wf_frame(kCentre, kRate, 7100.0, 200.0, line, smoothing)[300], 155);
  // 10 dB up: the reference moves a tenth of the way, so the line shows 9 dB brighter.
  std::fill(line.begin(), line.end(), -70.0f);
  EXPECT_EQ(wf_frame(kCentre, kRate, 7100.0, 200.0, line, smoothing)[300], 164);
  EXPECT_FLOAT_EQ(smoothing.reference_db, -79.0f);
  // More than 40 dB away: a new picture, taken as the reference at once.
  std::fill(line.begin(), line.end(), -20.0f);
  EXPECT_EQ(wf_frame(kCentre, kRate, 7100.0, 200.0, line, smoothing)[300], 155);
  // Nothing finite at all: the reference stays, every column is black.
  std::fill(line.begin(), line.end(), std::numeric_limits<float>::quiet_NaN());
  const auto dark = wf_frame(kCentre, kRate, 7100.0, 200.0, line, smoothing);
  EXPECT_EQ(dark[300], 0);
  EXPECT_FLOAT_EQ(smoothing.reference_db, -20.0f);
  // No values at all: a black line and still no reference.
  WfSmoothing none;
  EXPECT_EQ(wf_frame(kCentre, kRate, 7100.0, 200.0, {}, none)[0], 0);
  EXPECT_FALSE(none.valid);
}

TEST(Waterfall, ColumnsShowTheStrongestBinTheySpan) {
  // 8192 bins under 1024 columns: a one-bin carrier must stay visible, NaN bins are ignored.
  std::vector<float> bins(8192, -100.0f);
  bins[4100] = -40.0f;
  bins[4101] = std::numeric_limits<float>::quiet_NaN();
  WfSmoothing smoothing;
  const auto line = wf_frame(kCentre, kRate, 7100.0, 200.0, bins, smoothing);
  EXPECT_EQ(line[512], 215);  // 60 dB above the reference
  EXPECT_EQ(line[100], 155);
}

TEST(Waterfall, FineSpectrumOfTheAudio) {
  EXPECT_FALSE(fine_spectrum(std::vector<float>(8191, 0.1f)));
  // 1500 Hz is bin 256 exactly; older samples beyond the newest 8192 are not used.
  std::vector<float> history(10000, 0.9f);
  for (std::size_t i = 0; i < 8192; ++i) {
    history[history.size() - 8192 + i] =
        0.5f * float(std::sin(2.0 * std::numbers::pi * 1500.0 * double(i) / 48000.0));
  }
  const auto spectrum = fine_spectrum(history);
  ASSERT_TRUE(spectrum);
  ASSERT_EQ(spectrum->size(), 4097u);
  const auto peak = std::max_element(spectrum->begin(), spectrum->end()) - spectrum->begin();
  EXPECT_EQ(peak, 256);
  // Hann: the main lobe is 2 bins wide each side; 0.5 amplitude * 8192 / 4 = 1024 → 60.2 dB.
  EXPECT_NEAR((*spectrum)[256], 60.2f, 0.1f);
  EXPECT_LT((*spectrum)[0], -60.0f);  // no trace of the older, constant samples
  EXPECT_LT((*spectrum)[300], (*spectrum)[256] - 80.0f);
}

TEST(Waterfall, FineOverlayDrawsThePassbandLevelMatched) {
  // Zoomed to 3 kHz around 7100 kHz: ~2.9 Hz per column. The coarse line is flat at -90 dB; the
  // audio spectrum has its noise at -30 dB and a tone 1000 Hz above the tuned frequency.
  std::vector<float> coarse(1024, -90.0f);
  FineSpectrum fine(4097, -30.0f);
  fine[171] = 10.0f;  // 1000 Hz / 5.859375 Hz = 170.7
  const FineOverlay overlay{fine, 7100.0, 200, 3000};
  WfSmoothing smoothing;
  const auto line = wf_frame(kCentre, kRate, 7100.0, 3.0, coarse, smoothing, overlay);
  // Column k shows 7098.5 + 3 (k + 0.5) / 1024 kHz: the tone is near column 853.
  const auto brightest = std::max_element(line.begin(), line.end()) - line.begin();
  EXPECT_NEAR(double(brightest), 853.0, 2.0);
  EXPECT_EQ(line[brightest], 195);  // 40 dB above the floor, which stays at 155
  EXPECT_EQ(line[800], 155);
  EXPECT_EQ(line[100], 155);        // below the tuned frequency: no audio, coarse line

  // Passband edges closer than 300 Hz: no overlay.
  WfSmoothing plain;
  const FineOverlay narrow{fine, 7100.0, 900, 1150};
  const auto untouched = wf_frame(kCentre, kRate, 7100.0, 3.0, coarse, plain, narrow);
  EXPECT_EQ(*std::max_element(untouched.begin(), untouched.end()), 155);
}

// Found by owrx_payload_fuzz: numbers a server may announce can make the bins a column spans run
// far beyond any index, which must be limited before they become one.
TEST(Waterfall, SpansBeyondAnyIndex) {
  // A centre so large that the span rounds away: every column sits on the tuned frequency and
  // spans more fine bins than a size_t holds. Nothing of the receiver's band is in view.
  const std::vector<float> coarse(1024, -90.0f);
  const FineSpectrum fine(4097, -30.0f);
  const double far_khz = -8.177276902376936e+143;
  WfSmoothing smoothing;
  const auto line = wf_frame(kCentre, kRate, far_khz, 3.042676187764759e+25, coarse, smoothing,
                             FineOverlay{fine, far_khz, -1976, 1920});
  EXPECT_EQ(*std::max_element(line.begin(), line.end()), 0);

  // A vanishing sample rate: a column on the band's edge spans all 64 bins and far more; those
  // columns show the band at the reference level.
  WfSmoothing edge;
  const auto at_edge = wf_frame(7.1e6, 1e-300, 7100.0, 1e-10, std::vector<float>(64, -90.0f), edge);
  EXPECT_EQ(*std::max_element(at_edge.begin(), at_edge.end()), 155);
}

// ---------------------------------------------------------------------------------------------
// ServerModel

struct Recorded {
  std::vector<std::pair<std::string, Json>> events;
  corvid::receiver::EventCallback callback() {
    return corvid::receiver::make_event_callback(
        [this](std::string_view name, const Json& body) { events.emplace_back(name, body); });
  }
};

std::expected<bool, std::string> apply(Server& server, SharedStatus& status, const char* text,
                                       const corvid::receiver::EventCallback& on_event = {}) {
  return apply_json(server, Json::parse(text), status, on_event);
}

TEST(ServerModel, SmeterLevels) {
  const std::vector<std::pair<const char*, float>> cases = {
      {"0", -127.0f}, {"-3", -127.0f}, {"1", 0.0f}, {"1e-20", -127.0f}, {"2", 0.0f},
      {"0.01", -20.0f}, {"1e-5", -50.0f}};
  for (const auto& [value, db] : cases) {
    Server server;
    SharedStatus status;
    status.status.smeter_db = 5.0f;
    const auto got = apply(server, status,
                           (std::string(R"({"type":"smeter","value":)") + value + "}").c_str());
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_FLOAT_EQ(status.status.smeter_db, db) << value;
  }
  Server server;
  SharedStatus status;
  apply(server, status, R"({"type":"smeter","value":"-20"})");
  EXPECT_EQ(status.status.smeter_db, -127.0f);  // the default, untouched
}

TEST(ServerModel, Messages) {
  struct Case {
    const char* name;
    std::vector<const char*> messages;  // applied in order; the result of the last is checked
    std::expected<bool, std::string> result;
    std::function<void(const Server&, const corvid::receiver::RxStatus&,
                       const std::vector<std::pair<std::string, Json>>&)>
        check;
  };
  const std::vector<Case> cases = {
      {"config gives the band, seen once however often",
       {R"({"type":"config","value":{"center_freq":14100000,"samp_rate":2400000}})",
        R"({"type":"config","value":{"center_freq":14100000.0,"samp_rate":2400000}})"},
       true,
       [](const Server& s, const auto& st, const auto&) {
         EXPECT_EQ(s.seen_ranges, (std::vector<RangeKhz>{{12900.0, 15300.0}}));
         EXPECT_EQ(st.ranges_khz, (std::vector<RangeKhz>{{12900.0, 15300.0}}));
         EXPECT_EQ(st.max_freq_khz, 30000.0);
         EXPECT_TRUE(s.covers(12900.0) && s.covers(15300.0) && !s.covers(15300.1));
       }},
      {"a band above 30 MHz raises max_freq_khz; bands within 1 kHz are one",
       {R"({"type":"config","value":{"center_freq":7100000,"samp_rate":200000}})",
        R"({"type":"config","value":{"center_freq":7100400,"samp_rate":200000}})",
        R"({"type":"config","value":{"center_freq":145000000,"samp_rate":2400000}})"},
       true,
       [](const Server& s, const auto& st, const auto&) {
         EXPECT_EQ(s.seen_ranges, (std::vector<RangeKhz>{{7000.0, 7200.0}, {143800.0, 146200.0}}));
         EXPECT_EQ(st.max_freq_khz, 146200.0);
       }},
      {"config without centre frequency: false; codecs, fft size and the current key",
       {R"({"type":"config","value":{"samp_rate":48000,"fft_size":2048,"audio_compression":"adpcm",)"
        R"("fft_compression":"none","sdr_id":"rtl","profile_id":"40m"}})"},
       false,
       [](const Server& s, const auto&, const auto&) {
         EXPECT_EQ(s.fft_size, 2048u);
         EXPECT_TRUE(s.audio_adpcm);
         EXPECT_FALSE(s.fft_adpcm);
         EXPECT_EQ(s.current, "rtl|40m");
       }},
      {"sdr id alone; bad members ignored member by member",
       {R"({"type":"config","value":{"fft_size":1024,"audio_compression":"adpcm"}})",
        R"({"type":"config","value":{"center_freq":"7","samp_rate":null,"fft_size":-5,)"
        R"("audio_compression":1,"sdr_id":"sdr"}})"},
       false,
       [](const Server& s, const auto& st, const auto&) {
         EXPECT_EQ(s.current, "sdr|");
         EXPECT_EQ(s.fft_size, 1024u);
         EXPECT_TRUE(s.audio_adpcm);
         EXPECT_EQ(s.center_freq, 0.0);
         EXPECT_TRUE(st.ranges_khz.empty());
         EXPECT_EQ(st.max_freq_khz, 30000.0);
       }},
      {"profiles: the active one learns its band and keeps it over a new list",
       {R"({"type":"profiles","value":[{"id":"s|a","name":"40m"},{"id":"s|b","name":"20m"},{"id":3}]})",
        R"({"type":"config","value":{"center_freq":7100000,"samp_rate":200000,"sdr_id":"s","profile_id":"a"}})",
        R"({"type":"profiles","value":[{"id":"s|b","name":"20m"},{"id":"s|a","name":"40 m"}]})"},
       false,
       [](const Server& s, const auto&, const auto&) {
         ASSERT_EQ(s.profiles.size(), 2u);
         EXPECT_EQ(s.profiles[0].id, "s|b");
         EXPECT_FALSE(s.profiles[0].range);
         EXPECT_EQ(s.profiles[1].name, "40 m");
         EXPECT_EQ(s.profiles[1].range, (RangeKhz{7000.0, 7200.0}));
       }},
      {"profiles that are no list empty the list",
       {R"({"type":"profiles","value":[{"id":"a","name":"x"}]})", R"({"type":"profiles","value":{}})"},
       false, [](const Server& s, const auto&, const auto&) { EXPECT_TRUE(s.profiles.empty()); }},
      {"receiver details: the locator when the location is empty",
       {R"({"type":"receiver_details","value":{"receiver_name":"Twente","receiver_location":"","locator":"JO32kf"}})"},
       false,
       [](const Server& s, const auto&, const auto&) {
         EXPECT_EQ(s.name, "Twente");
         EXPECT_EQ(s.location, "JO32kf");
       }},
      {"receiver details: the location first",
       {R"({"type":"receiver_details","value":{"receiver_location":"Enschede","locator":"JO32kf"}})"},
       false,
       [](const Server& s, const auto&, const auto&) {
         EXPECT_EQ(s.name, "");
         EXPECT_EQ(s.location, "Enschede");
       }},
      {"a log message is passed on", {R"({"type":"log_message","value":"Welcome"})"}, false,
       [](const Server&, const auto&, const auto& events) {
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0].first, "rx:msg");
         EXPECT_EQ(events[0].second, Json("Welcome"));
       }},
      {"a ban in capitals is a refusal", {R"({"type":"log_message","value":"You are BANNED"})"},
       std::unexpected("OpenWebRX refused: You are BANNED"),
       [](const Server&, const auto&, const auto& events) { EXPECT_EQ(events.size(), 1u); }},
      {"a refusal in Russian", {R"({"type":"demodulator_error","value":"Доступ ЗАПРЕЩЁН"})"},
       std::unexpected("OpenWebRX refused: Доступ ЗАПРЕЩЁН"), nullptr},
      {"a back-off without value gives its reason",
       {R"({"type":"backoff","reason":"too many users"})"},
       std::unexpected("OpenWebRX: too many users"), nullptr},
      {"a back-off whose value is no text has none",
       {R"({"type":"backoff","value":null,"reason":"ignored"})"},
       std::unexpected("OpenWebRX: "), nullptr},
      {"an SDR error", {R"({"type":"sdr_error","value":"device gone"})"},
       std::unexpected("OpenWebRX: device gone"), nullptr},
      {"a demodulator error only informs", {R"({"type":"demodulator_error","value":"no such mode"})"},
       false, nullptr},
      {"no type, another type, no object: nothing",
       {R"({"value":{"center_freq":1}})", R"({"type":7,"value":1})", R"([1,2])",
        R"({"type":"cpuusage","value":0.5})"},
       false,
       [](const Server& s, const auto& st, const auto& events) {
         EXPECT_EQ(s.center_freq, 0.0);
         EXPECT_TRUE(events.empty());
         EXPECT_EQ(st.smeter_db, -127.0f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    SharedStatus status;
    Recorded recorded;
    const auto on_event = recorded.callback();
    std::expected<bool, std::string> last = false;
    for (const char* message : c.messages) last = apply(server, status, message, on_event);
    EXPECT_EQ(last, c.result);
    if (c.check) c.check(server, status.status, recorded.events);
  }
}

TEST(ServerModel, DebugTraceOfIncomingMessages) {
  Server server;
  SharedStatus status;
  std::string cyrillic;
  for (int i = 0; i < 400; ++i) cyrillic += "ж";
  const Json notice = {{"type", "log_message"}, {"value", cyrillic}};
  const Json smeter = {{"type", "smeter"}, {"value", 0.5}};
  {
    corvid::testing::EnvVar debug("OWRX_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    (void)apply_json(server, notice, status, {});
    (void)apply_json(server, smeter, status, {});
    // The first 300 characters, not bytes: 31 of the JSON around the text, 269 of "ж".
    std::string expected = R"(owrx <- {"type":"log_message","value":")";
    for (int i = 0; i < 269; ++i) expected += "ж";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "\n");
  }
  corvid::testing::EnvVar quiet("OWRX_DEBUG", nullptr);
  ::testing::internal::CaptureStderr();
  (void)apply_json(server, notice, status, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ServerModel, KnownBandsSortedWithoutNearCopies) {
  Server server;
  server.profiles = {{RangeKhz{14000.0, 14350.0}, "s|20", "20m"},
                     {std::nullopt, "s|x", "x"},
                     {RangeKhz{7000.0, 7200.0}, "s|40", "40m"}};
  server.seen_ranges = {{7000.5, 7200.5}, {3500.0, 3800.0}, {7100.0, 7300.0}};
  server.center_freq = 14175000.0;
  server.samp_rate = 350000.0;  // the current band 14000 ... 14350 once more
  EXPECT_EQ(server.ranges_khz(), (std::vector<RangeKhz>{{3500.0, 3800.0},
                                                        {7000.0, 7200.0},
                                                        {7100.0, 7300.0},
                                                        {14000.0, 14350.0}}));
}

TEST(ServerModel, DspParamsExactText) {
  struct Case {
    const char* mode;
    int32_t lo, hi;
    double center_hz, freq_khz;
    float squelch;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"am", -4000, 3000, 14e6, 14074.5, -150.0f,
       R"({"params":{"high_cut":4000,"low_cut":-4000,"mod":"am","offset_freq":74500,"squelch_level":-150.0},"type":"dspcontrol"})"},
      {"usb", 300, 2700, 7.1e6, 7074.0, -150.0f,
       R"({"params":{"high_cut":2700,"low_cut":300,"mod":"usb","offset_freq":-26000,"squelch_level":-150.0},"type":"dspcontrol"})"},
      {"lsb", -2700, -300, 7e6, 7000.0, -62.5f,
       R"({"params":{"high_cut":-300,"low_cut":-2700,"mod":"lsb","offset_freq":0,"squelch_level":-63.0},"type":"dspcontrol"})"},
      {"nbfm", -5000, 6000, 145e6, 145500.0, 12.5f,
       R"({"params":{"high_cut":6000,"low_cut":-6000,"mod":"nfm","offset_freq":500000,"squelch_level":13.0},"type":"dspcontrol"})"},
      {"cw", 400, 1000, 6999999.5, 7000.0, 0.0f,
       R"({"params":{"high_cut":1000,"low_cut":400,"mod":"cw","offset_freq":1,"squelch_level":0.0},"type":"dspcontrol"})"},
      {"wfm", -75000, 75000, 100000000.5, 100000.0, -150.0f,
       R"({"params":{"high_cut":75000,"low_cut":-75000,"mod":"wfm","offset_freq":-1,"squelch_level":-150.0},"type":"dspcontrol"})"},
      {"sam", 0, std::numeric_limits<int32_t>::min(), 0.0, 1.0, -150.0f,
       R"({"params":{"high_cut":2147483648,"low_cut":-2147483648,"mod":"am","offset_freq":1000,"squelch_level":-150.0},"type":"dspcontrol"})"},
      {"drm", 100, 200, 0.0, 1.0, -150.0f,
       R"({"params":{"high_cut":200,"low_cut":100,"mod":"usb","offset_freq":1000,"squelch_level":-150.0},"type":"dspcontrol"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corvid::util::to_text(dsp_params(c.mode, c.lo, c.hi, c.center_hz, c.freq_khz, c.squelch)),
              c.json)
        << c.mode;
  }
}

// ---------------------------------------------------------------------------------------------
// ProfileChoice

TEST(ProfileChoice, NameTokens) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"40m 7.0-7.2 MHz", {"40m", "7.0", "7.2mhz"}},
      {"2m/70cm", {"2m", "70cm"}},
      {"Air Band", {"air", "band"}},
      {"20 m FT8", {"20m", "ft8"}},
      {"...7.2... kHz,", {"7.2khz"}},
      {"КВ 3,5-30 МГц", {"кв", "3,5", "30мгц"}},
      {"40М (7 мгц)", {"40м", "7мгц"}},
      {"Ü-Band 2", {"ü", "band", "2"}},
      {"7 m2 mhz", {"7", "m2", "mhz"}},
      {" ,. -- ", {}},
      {"", {}},
  };
  for (const auto& [name, tokens] : cases) EXPECT_EQ(band_tokens(name), tokens) << name;
}

TEST(ProfileChoice, Scores) {
  const std::vector<std::tuple<const char*, double, int>> cases = {
      {"40m 7.0-7.2 MHz", 7100.0, 2},    // band name and range
      {"40m 7.0-7.2 MHz", 14074.0, 0},   // another band: mismatches
      {"7.0-7.2 MHz", 7450.0, 2},        // 300 kHz of slack past a range
      {"7.0-7.2 MHz", 7700.0, 0},         // ... and past 2 % + 300 kHz of 7.2 MHz
      {"Shortwave", 9500.0, 1},
      {"Shortwave", 145000.0, 0},
      {"20m FT8", 7074.0, 0},            // a band designation that is not this band
      {"20m FT8", 14074.0, 2},
      {"Air Band", 125000.0, 1},
      {"Air Band", 145000.0, 0},
      {"2m/70cm", 145000.0, 2},
      {"2m/70cm", 433000.0, 2},
      {"14.2 MHz", 14200.0, 2},          // a frequency with unit, within 2 % + 300 kHz
      {"7100", 7074.0, 2},               // bare: kHz
      {"7100000", 7074.0, 2},            // bare: Hz
      {"7.1", 7074.0, 0},                // bare below 10 is no frequency
      {"HF 0-30 MHz", 7100.0, 2},        // a range from 0
      {"КВ", 9500.0, 1},
      {"Авиа", 120000.0, 1},
      {"CB", 27000.0, 1},
      {"CB 27 MHz", 27000.0, 2},
      {"HF 20m", 7100.0, 0},             // a weak match spoilt by a mismatch
      {"КВ 3,5-30 МГц", 7100.0, 0},      // 3.5 and 30 MHz are too far apart for a range
      {"1.8-30 MHz", 14074.0, 2},        // ... unless the low end is below 2 MHz
      {"Band 4", 14074.0, 0},
  };
  for (const auto& [name, f, score] : cases) {
    EXPECT_EQ(tokens_score(band_tokens(name), f), score) << name << " at " << f << " kHz";
  }
}

TEST(ProfileChoice, CandidateOrder) {
  // Known bands first in the server's order, then name guesses by score (ties in server order),
  // never the current profile.
  Server server;
  server.profiles = {
      {std::nullopt, "s|sw", "Shortwave"},
      {std::nullopt, "s|40", "40m 7.0-7.2 MHz"},
      {RangeKhz{14000.0, 14350.0}, "s|20", "20m"},
      {RangeKhz{6900.0, 7300.0}, "s|wide", "Other"},
      {std::nullopt, "s|2m", "2m"},
      {std::nullopt, "s|7", "7 MHz"},
      {RangeKhz{6990.0, 7150.0}, "s|narrow", "Narrow"},
  };
  struct Case {
    const char* current;
    double f;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", 7100.0, {"s|wide", "s|narrow", "s|40", "s|7", "s|sw"}},
      {"s|wide", 7100.0, {"s|narrow", "s|40", "s|7", "s|sw"}},
      {"s|40", 7250.0, {"s|wide", "s|7", "s|sw"}},
      {"", 145000.0, {"s|2m"}},
      {"", 9500.0, {"s|sw"}},
      {"s|sw", 9500.0, {}},
      {"", 14200.0, {"s|20", "s|sw"}},
  };
  for (const Case& c : cases) {
    server.current = c.current;
    EXPECT_EQ(tune_profile(server, c.f), c.ids) << c.current << " at " << c.f;
  }
}

TEST(ProfileChoice, BandSwitchLearnsTheBand) {
  // After a switch the server announces the new band; from then on the profile is chosen by its
  // band, not its name, and a guess that proved wrong is no longer offered for that frequency.
  Server server;
  SharedStatus status;
  apply(server, status,
        R"({"type":"profiles","value":[{"id":"s|a","name":"Band A"},{"id":"s|b","name":"40m"},)"
        R"({"id":"s|c","name":"7 MHz"}]})");
  apply(server, status,
        R"({"type":"config","value":{"center_freq":3650000,"samp_rate":300000,"sdr_id":"s","profile_id":"a"}})");
  EXPECT_EQ(tune_profile(server, 3600.0), std::vector<std::string>{});  // already there
  EXPECT_EQ(tune_profile(server, 7100.0), (std::vector<std::string>{"s|b", "s|c"}));
  // The switch to the "40m" profile lands on 7.0 ... 7.2 MHz.
  ASSERT_EQ(apply(server, status,
                  R"({"type":"config","value":{"center_freq":7100000,"samp_rate":200000,"sdr_id":"s","profile_id":"b"}})"),
            true);
  EXPECT_TRUE(server.covers(7100.0));
  EXPECT_EQ(tune_profile(server, 3600.0), (std::vector<std::string>{"s|a"}));
  EXPECT_EQ(tune_profile(server, 7250.0), (std::vector<std::string>{"s|c"}));
  EXPECT_EQ(status.status.ranges_khz, (std::vector<RangeKhz>{{3500.0, 3800.0}, {7000.0, 7200.0}}));
}

TEST(WsUrl, AddressForms) {
  struct Case {
    std::string address;
    std::string url;
    std::string host;
    uint16_t port;
    bool tls;
    std::string display;
  };
  const Case cases[] = {
      {"sdr.example.org", "ws://sdr.example.org:80/ws/", "sdr.example.org", 80, false, "sdr.example.org"},
      {"  https://sdr.example.org:8443/sdr?band=40m#top\n", "wss://sdr.example.org:8443/sdr/ws/",
       "sdr.example.org", 8443, true, "sdr.example.org:8443"},
      {"https://sdr.example.org", "wss://sdr.example.org:443/ws/", "sdr.example.org", 443, true,
       "sdr.example.org"},
      {"wss://sdr.example.org:443/", "wss://sdr.example.org:443/ws/", "sdr.example.org", 443, true,
       "sdr.example.org"},
      {"https://sdr.example.org:80", "wss://sdr.example.org:80/ws/", "sdr.example.org", 80, true,
       "sdr.example.org:80"},
      {"ws://10.0.0.5:8073/owrx", "ws://10.0.0.5:8073/owrx/ws/", "10.0.0.5", 8073, false, "10.0.0.5:8073"},
      {"http://sdr.example.org:8073/owrx/", "ws://sdr.example.org:8073/owrx/ws/", "sdr.example.org", 8073,
       false, "sdr.example.org:8073"},
      // A port beyond 16 bits falls back to the default; the digits still leave the host.
      {"http://sdr.example.org:99999/", "ws://sdr.example.org:80/ws/", "sdr.example.org", 80, false,
       "sdr.example.org"},
      // A trailing colon with no digits stays in the host.
      {"sdr.example.org:", "ws://sdr.example.org::80/ws/", "sdr.example.org:", 80, false, "sdr.example.org:"},
      // Schemes are not recognised in capitals: "WS:" is the host, the rest the path.
      {"WS://sdr.example.org", "ws://WS::80//sdr.example.org/ws/", "WS:", 80, false, "WS:"},
      {"[::1]:8073", "ws://[::1]:8073/ws/", "[::1]", 8073, false, "[::1]:8073"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = ws_url(c.address);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->url, c.url);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->display_name, c.display);
  }
  for (const std::string address : {"http://:8073", "   ", "", "https:///owrx/"}) {
    EXPECT_EQ(ws_url(address), std::unexpected("empty host")) << address;
  }
}

}  // namespace
