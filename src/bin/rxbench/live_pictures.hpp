#pragma once
// Pictures of a live session ("rx:sstv" events) written as files: SSTV in
// colour as sstv.<n>.ppm, weather fax in grey as fax.<n>.pgm, <n> counting the pictures from 1 as
// they start (as "fax" numbers the pictures of a file), or as PNG files (sstv.<n>.png, fax.<n>.png).
// A picture is written when it is done, when the next one starts before that, or when the session
// ends while it is still coming in. Every file is created new: a name already taken (by an earlier
// session, or by a symbolic link planted in the folder) is left alone and the next free number used.
#include "corvid/util/json.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::rxbench {

class LivePictures {
 public:
  // Files go to `folder`, the working folder when it is empty.
  explicit LivePictures(std::string folder = {}, bool png = false) : folder_(std::move(folder)), png_(png) {}

  // The format the user asked for: PNG when the environment variable RXBENCH_PICTURES is "png".
  static bool png_from_environment();

  // One "rx:sstv" body; "picture <n> start" and "picture <n> done, <m> lines" go to stderr after
  // `prefix` (the elapsed time). Called on the receiver's thread.
  void on_event(const util::Json& body, std::string_view prefix);

  // At the end of the session: writes what is still pending. The first write that failed, as the
  // context word ("write pgm", "write ppm", "write png") and the reason with the path; nothing
  // when all went well.
  struct Failure {
    std::string context;
    std::string reason;
  };
  std::optional<Failure> finish();

 private:
  void write_pending();

  std::string folder_;
  bool png_ = false;
  std::mutex mutex_;
  int32_t picture_ = 0;
  int32_t next_free_ = 0;  // no file number below this one is free
  bool grey_ = false;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  std::vector<std::vector<uint8_t>> rows_;
  std::optional<Failure> failure_;
};

}  // namespace corvid::rxbench
