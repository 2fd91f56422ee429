// rxbench classify FILE.wav [MODE]: the signal classifier over a recording, one line per detection
// (about one a second once two seconds have been heard), as the receiver would report them live.
#include "commands.hpp"
#include "corvid/classify/classifier.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/util/clock.hpp"
#include "passband.hpp"
#include "progress.hpp"
#include "slot_files.hpp"

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <string>

namespace corvid::rxbench {

int cmd_classify(const Args& args) {
  const auto path = args.require(2, "WAV file");
  // The receiver's mode tells the classifier what the passband can hold (AM and FM broadcast
  // need their own); a recording of a USB receiver is the usual case.
  const std::string mode = args.word_or(3, "usb");
  const Passband cuts = passband(mode);
  auto input = open_wav_arg(args, 2);
  if (!input) {
    return kExitFailure;
  }
  print_preamble(*input);
  // The file's own time drives the classifier: analyses a second apart in the recording, and
  // slot timing from the UTC start that a WSJT-X file name carries.
  auto clock = std::make_shared<util::ManualClock>(static_cast<double>(file_start_seconds(*path).value_or(0)));
  const uint32_t rate = input->rate();
  auto classifier = classify::Classifier::create(rate, clock);
  if (!classifier) {
    return fail("wav", fmt::format("{} ({})", classifier.error(), input->name()));
  }
  std::size_t detections = 0;
  const bool read = input->feed(kChunk, [&](std::span<const float> chunk, double t) {
    classifier->push(chunk);
    clock->advance_seconds(static_cast<double>(chunk.size()) / static_cast<double>(rate));
    if (const auto d = classifier->maybe_run(mode, cuts.lo_cut, cuts.hi_cut)) {
      ++detections;
      hide_progress();
      fmt::print("{:6.1}s {:<9} conf {:.2}  {:7.1} Hz  width {:7.1} Hz\n", num(t), d->mode, num(d->conf),
                 num(d->freq_hz), num(d->width_hz));
    }
  });
  if (!read) {
    return kExitFailure;
  }
  std::fflush(stdout);
  fmt::print(stderr, "{} detections\n", detections);
  return kExitOk;
}

}  // namespace corvid::rxbench
