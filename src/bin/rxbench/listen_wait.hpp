#pragma once
// How the timed listening commands wait out their seconds. SIGINT and SIGTERM are blocked from
// construction on, in the constructing thread and in every thread started after it (the
// receiver's), so that Ctrl-C or a service manager's stop ends the wait instead of the process:
// the command then stops the receiver and writes what it captured as at the normal end.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvid::rxbench {

struct WaitOutcome {
  int signal = 0;      // the signal that ended the wait early, 0 if none did
  bool ended = false;  // `over` said so before the time was up
  bool interrupted() const { return signal != 0; }
};

class ListenWait {
 public:
  ListenWait();  // before any thread that the wait should shield is started

  // Waits `seconds`, less when a signal comes or `over` returns true (it is asked every 100 ms,
  // from this thread). The signals stay blocked afterwards: a second Ctrl-C while the file is being
  // finished must not cut it short, and the program ends soon after.
  WaitOutcome wait(uint64_t seconds, const std::function<bool()>& over);

 private:
  sigset_t signals_;
};

// How long a listening command lingers after stopping its receiver, so that the connection
// threads (which notice the stop within a read time-out of 300 ms) send the server their Close
// frame before the program exits: the server then sees a clean close, not a dropped connection.
inline constexpr std::chrono::milliseconds kCloseLinger{1500};

// The exit status of a command that a signal ended: 128 + the signal (130 for SIGINT, 143 for
// SIGTERM), as shells report it.
inline int signal_exit_status(int signal) { return 128 + signal; }

// "SIGINT", "SIGTERM", or "a signal".
const char* signal_name(int signal);

}  // namespace corvid::rxbench
