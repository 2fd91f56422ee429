#pragma once
// How a simulator program waits to be stopped: SIGINT, SIGTERM and SIGHUP are blocked from
// construction on, in the constructing thread and every thread it starts later, and taken by
// wait() instead of ending the program in the middle of a send.
#include <signal.h>

namespace corvid::testing {

class StopSignals {
 public:
  StopSignals();  // construct before starting any thread
  int wait();     // the signal that came

 private:
  sigset_t signals_;
};

}  // namespace corvid::testing
