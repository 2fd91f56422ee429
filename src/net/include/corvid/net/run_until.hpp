#pragma once
// Synchronous waiting with a deadline on top of asynchronous operations: the calling thread runs
// the io_context's handlers itself until a condition holds or the time is up. An operation that
// misses the deadline stays outstanding; the caller decides whether to wait again or drop it.
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace corvid::net {

// Returns ready() as it stands when the loop ends.
template <class Ready>
bool run_until(boost::asio::io_context& ioc, Ready ready,
               std::chrono::steady_clock::time_point deadline) {
  while (!ready()) {
    if (ioc.stopped()) ioc.restart();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ioc.poll();
      return ready();
    }
    // No outstanding work means nothing can ever complete; do not spin until the deadline.
    if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) return ready();
  }
  return true;
}

}  // namespace corvid::net
