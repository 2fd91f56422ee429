/*
 * Cuts a recording into consecutive slots, passes each to a decoder and labels it with a time of
 * day. file_start_seconds() finds the start time in the file name, decode_slots() does the
 * buffering and counting for a decoder given as a function, and decode_ft8_file() supplies the one
 * for FT8 and FT4. The buffer and slot index advance together in decode_slot, so a label depends
 * on the slots before it and not on chunk sizes.
 */
#include "slot_files.hpp"

#include "corvid/ft8/ft8.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "progress.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

namespace corvid::rxbench {
namespace {

// The length test comes first, so a position near or past the end gives false instead of reading
// outside the text.
bool digits_at(std::string_view s, std::size_t at, std::size_t n) {
  return at + n <= s.size() &&
         std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                     s.begin() + static_cast<std::ptrdiff_t>(at + n),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The caller must have checked both characters with digits_at(); nothing is tested here.
uint32_t two_digits(std::string_view s, std::size_t at) {
  return static_cast<uint32_t>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

constexpr uint32_t kDaySeconds = 86400;

}  // namespace

std::optional<uint32_t> file_start_seconds(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // 11 is the length of the shorter stamp, "YYMMDD_HHMM". A candidate that fails a test does not
  // end the search; later positions are still tried.
  for (std::size_t i = 0; i + 11 <= name.size(); ++i) {
    // A stamp stands alone: a digit next to it makes it part of some other number.
    if ((i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1])) != 0) ||
        !digits_at(name, i, 6) || name[i + 6] != '_' || !digits_at(name, i + 7, 4)) {
      continue;
    }
    const bool seconds = digits_at(name, i + 11, 2);
    const std::size_t end = i + (seconds ? 13 : 11);
    // Refuses a digit after the stamp: "250101_12305" has one digit too many for minutes and too
    // few for seconds.
    if (digits_at(name, end, 1)) {
      continue;
    }
    const uint32_t h = two_digits(name, i + 7);
    const uint32_t m = two_digits(name, i + 9);
    const uint32_t s = seconds ? two_digits(name, i + 11) : 0;
    // "250101_123015" gives 12 * 3600 + 30 * 60 + 15 = 45015. The date digits are not checked.
    if (h < 24 && m < 60 && s < 60) {
      return h * 3600 + m * 60 + s;
    }
  }
  return std::nullopt;
}

int decode_slots(const Args& args, double slot_seconds, const SlotDecoder& decode, const RateCheck& refuse) {
  const auto path = args.require(2, "WAV file");
  if (!path) {
    return kExitFailure;
  }
  auto input = WavInput::open(*path);
  if (!input) {
    return kExitFailure;
  }
  // An empty std::function throws when called, so the default argument has to be tested for.
  if (refuse) {
    if (const auto why = refuse(input->rate())) {
      return fail(args.str(1, "ft8"), *why);
    }
  }
  print_preamble(*input);
  const uint32_t start = file_start_seconds(*path).value_or(0);
  const auto started = std::chrono::steady_clock::now();
  std::size_t decodes = 0;
  // A fraction of a sample is cut: 7.5 s at 11025 Hz makes 82687 samples, not 82687.5.
  const auto slot = static_cast<std::size_t>(slot_seconds * input->rate());
  // One slot in memory at a time, however long the recording.
  std::vector<float> samples;
  samples.reserve(slot);
  std::size_t index = 0;
  const auto decode_slot = [&] {
    // Multiplying the index avoids adding up rounded slots: at 7.5 s, slots 1, 2 and 3 start at 7,
    // 15 and 22. The remainder below wraps past midnight, so 86385 + 15 becomes 0.
    const auto offset = static_cast<uint32_t>(std::floor(static_cast<double>(index) * slot_seconds));
    hide_progress();
    decodes += decode(samples, input->rate(), (start + offset) % kDaySeconds);
    samples.clear();
    ++index;
  };
  const bool read = input->feed(kChunk, [&](std::span<const float> chunk, double) {
    // With a slot of zero samples nothing would ever be taken from the chunk and the loop below
    // would not end.
    if (slot == 0) return;
    while (!chunk.empty()) {
      // A chunk can straddle a boundary: this takes what the slot still lacks, and the loop puts
      // the rest into the next one.
      const std::size_t take = std::min(chunk.size(), slot - samples.size());
      samples.insert(samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
      chunk = chunk.subspan(take);
      if (samples.size() == slot) decode_slot();
    }
  });
  if (!read) {
    return kExitFailure;
  }
  if (!samples.empty()) decode_slot();  // a shorter remainder is the last slot
  print_decode_count(decodes, started);
  return kExitOk;
}

int decode_ft8_file(const Args& typed, bool ft4) {
  Args args = typed;
  const auto depth_word = args.take("depth");
  if (depth_word && *depth_word != "deep" && *depth_word != "fast") {
    args.refuse(fmt::format("depth= takes deep or fast, not \"{}\"", escaped(*depth_word)));
  }
  // Without a depth word the decoder runs deep.
  const ft8::Depth depth = depth_word == "fast" ? ft8::Depth::Fast : ft8::Depth::Deep;
  return decode_slots(args, ft4 ? 7.5 : 15.0, [ft4, depth](std::span<const float> slot, uint32_t rate,
                                                           uint32_t start_second) {
    // One record serves all messages of the slot: time and mode are set once, the other fields are
    // overwritten for each message.
    receiver::RxDecode d;
    d.utc = fmt::format("{:02}{:02}{:02}", start_second / 3600, start_second / 60 % 60,
                        start_second % 60);
    d.mode = ft4 ? "FT4" : "FT8";
    auto found = ft8::decode(slot, rate, ft4, depth);
    for (auto& one : found) {
      d.text = std::move(one.text);
      d.snr = one.snr;
      d.dt = one.dt;
      d.freq_hz = one.freq;
      fmt::print("{}\n", decode_line(d));
    }
    return found.size();
  }, [ft4](uint32_t rate) { return ft8::rate_error(rate, ft4); });
}

}  // namespace corvid::rxbench
