#pragma once
// What both listening forms (KiwiSDR and OpenWebRX) do with the events of their connection beside
// their own trace: print what the live decoder found, the same way for either kind of receiver,
// and notice when the connection is over, so that the command can end at once instead of waiting
// out its time.
#include "corvid/util/json.hpp"
#include "listen_wait.hpp"
#include "live_pictures.hpp"

#include <atomic>
#include <optional>
#include <string_view>

namespace corvid::rxbench {

class LiveOutput {
 public:
  // Every event goes here first. The connection thread's last "rx:status" says that it is no
  // longer running (after an "rx:error" when it failed).
  void note(std::string_view name, const util::Json& body);
  bool connection_over() const { return over_.load(); }

  // "rx:text": the text on stdout as it comes; "rx:aprs": one packet line stamped `seconds`, as
  // "aprs" prints a file's packets; "rx:sstv": pictures into files, their progress on stderr after
  // `at`. True when `name` was one of these events.
  bool print_decoded(std::string_view name, const util::Json& body, double seconds, std::string_view at);

  // At the end: writes the picture still coming in; the first write that failed, if any.
  std::optional<LivePictures::Failure> finish_pictures() { return pictures_.finish(); }

 private:
  LivePictures pictures_{std::string(), LivePictures::png_from_environment()};
  std::atomic<bool> over_{false};
};

// How a listening session ended, and the exit status that says so.
struct ListeningEnd {
  int signal = 0;     // a signal cut the time short
  bool lost = false;  // the connection ended by itself (failed, refused, closed) before the time was up

  // "<at> stopped by SIGINT" or "<at> connection ended" on stderr; nothing after a normal end.
  void report(double seconds) const;
  // 128 + the signal; 1 when the connection was lost, however much was received before; else 0.
  int status() const;
};

// Call it before stopping the receiver: stop() ends the connection too.
ListeningEnd listening_end(const WaitOutcome& outcome, const LiveOutput& live);

}  // namespace corvid::rxbench
