/*
 * Reads a list of receivers, probes them from several threads and sums up the outcomes.
 * SurveyListReader joins arbitrary chunks of bytes into lines, parse_survey_line() makes targets
 * of them, and repeated or unusable ones are counted by reason. run_survey() shares the targets
 * among threads but hands results to the callback on the calling thread, in list order.
 * SurveyTally turns those results into failure lines and a closing summary.
 */
#include "corvid/rxbench/survey.hpp"

#include "corvid/net/ws_client.hpp"
#include "corvid/rxbench/args.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace corvid::rxbench {
namespace {

constexpr std::string_view kUrlMember = "\"url\":";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

constexpr std::string_view kImpossiblePort = "impossible port";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for empty text as well, which lets parse_survey_line() accept a host followed by a bare
// colon.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A probe's verdict, never an exception: a failing probe must not take the survey down with it.
ProbeOutcome guarded(const SurveyProbe& probe, const SurveyTarget& target) {
  try {
    return probe(target.host, target.port);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("probe failed"));
  }
}

}  // namespace

// Three results: nothing for a line that holds no address to probe, which goes uncounted; an error
// for an address that is refused, which the reader counts under that text; or a target. A line
// `"url": "radio:8073",` is cut after the member name, loses its opening quote, ends at the next
// quote, and gives host "radio" and port 8073.
SurveyLine parse_survey_line(std::string_view line) {
  const auto member = line.find(kUrlMember);
  if (member == std::string_view::npos) return std::nullopt;
  std::string_view address = trim(line.substr(member + kUrlMember.size()));
  // find_first_not_of() returns npos when nothing but quotes is left; the minimum turns that into
  // removing the whole text.
  address.remove_prefix(std::min(address.find_first_not_of('"'), address.size()));
  address = address.substr(0, address.find('"'));
  if (address.size() > 4 && address.starts_with("https")) return std::nullopt;
  while (address.starts_with("http://")) address.remove_prefix(7);

  SurveyTarget target;
  const auto colon = address.rfind(':');
  // Only a last colon followed by digits alone separates a port. Otherwise the whole text becomes
  // the host and host_problem() judges it.
  if (colon != std::string_view::npos && all_digits(address.substr(colon + 1))) {
    target.host = std::string(address.substr(0, colon));
    const std::string_view digits = address.substr(colon + 1);
    // A bare colon leaves the target's default port in place.
    if (!digits.empty()) {
      const auto port = parse_u16(digits);
      if (!port || *port == 0) return std::unexpected(std::string(kImpossiblePort));
      target.port = *port;
    }
  } else {
    target.host = std::string(address);
  }
  if (auto problem = net::host_problem(target.host)) return std::unexpected(std::move(*problem));
  return target;
}

// The bytes may be split anywhere, even inside a line: line_ and too_long_ carry the unfinished
// line over to the next call.
void SurveyListReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!too_long_) {
      // One byte beyond the bound for the "\r" of a line that ends there.
      if (line_.size() + piece.size() > kSurveyMaxLine + 1) {
        // From here on the rest of the line is dropped up to its newline, so line_ stays bounded
        // however long the line is.
        too_long_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    line_done();
    bytes.remove_prefix(end + 1);
  }
}

void SurveyListReader::line_done() {
  std::string_view line = line_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The second test catches a line that used the extra byte for something other than "\r".
  if (too_long_ || line.size() > kSurveyMaxLine) {
    ++list_.skipped[std::string(kSurveyLongLine)];
  } else if (auto parsed = parse_survey_line(line)) {
    if (!*parsed) {
      ++list_.skipped[parsed->error()];
    } else if (!seen_.emplace(lower_ascii((*parsed)->host), (*parsed)->port).second) {
      ++list_.skipped[std::string(kSurveyDuplicate)];
    } else {
      list_.targets.push_back(std::move(**parsed));
    }
  }
  line_.clear();
  too_long_ = false;
}

SurveyList SurveyListReader::finish() {
  // The last line may lack a newline. An overlong one has an empty line_, so the flag must be
  // tested too.
  if (!line_.empty() || too_long_) line_done();
  seen_.clear();
  // Moves the list out, so the reader is spent after this call.
  return std::move(list_);
}

std::vector<SurveyTarget> parse_survey_list(std::string_view text) {
  SurveyListReader reader;
  reader.feed(text);
  return reader.finish().targets;
}

std::expected<SurveyList, std::string> read_survey_list(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  SurveyListReader reader;
  std::vector<char> chunk(64u << 10);
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    // fread() returns 0 both at the end and on an error; ferror() tells them apart. After a short
    // read with data, the loop feeds that data first.
    if (n == 0) {
      if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(errno)));
      return reader.finish();
    }
    total += n;
    if (total > kSurveyMaxList) return std::unexpected(std::string("more than 64 MiB; no receiver list is that long"));
    reader.feed(std::string_view(chunk.data(), n));
  }
}

// Counts of 2 and 1 give "skipped 3 lines: " and then each count with its reason, separated by
// commas. The text is empty if nothing was skipped.
std::string skipped_text(const SurveyList& list) {
  unsigned lines = 0;
  std::string reasons;
  for (const auto& [reason, count] : list.skipped) {
    lines += count;
    reasons += fmt::format("{}{} {}", reasons.empty() ? "" : ", ", count, reason);
  }
  if (lines == 0) return {};
  return fmt::format("skipped {} line{}: {}\n", lines, lines == 1 ? "" : "s", reasons);
}

// Blocks until every target has been reported. A slow early target holds back the results of later
// ones, though their probes go on meanwhile.
void run_survey(std::span<const SurveyTarget> targets, const SurveyProbe& probe, std::size_t pool,
                const std::function<void(const SurveyResult&)>& on_result) {
  // The board the probe threads and this thread share: which target is next, and the outcomes.
  struct Board {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t next = 0;
    std::vector<std::optional<ProbeOutcome>> outcomes;
  } board;
  board.outcomes.resize(targets.size());
  const auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(board.mutex);
        if (board.next >= targets.size()) return;
        i = board.next++;
      }
      // Runs without the lock, so probes overlap. guarded() turns exceptions into an outcome, so
      // the slot claimed above gets filled; an empty one would leave the waiting thread below
      // stuck.
      ProbeOutcome outcome = guarded(probe, targets[i]);
      std::lock_guard lock(board.mutex);
      board.outcomes[i] = std::move(outcome);
      board.done.notify_all();
    }
  };

  std::vector<std::jthread> threads;  // declared after the board: joined before it goes
  std::string start_error;
  // A pool of 0 counts as 1, and there are no more threads than targets: a pool of 8 for 3 targets
  // starts 3.
  const std::size_t wanted = std::min(std::max<std::size_t>(pool, 1), targets.size());
  threads.reserve(wanted);
  for (std::size_t k = 0; k < wanted; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception& e) {
      start_error = e.what();
      break;  // the threads that did start take every target
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SurveyResult result{fmt::format("{}:{}", targets[i].host, targets[i].port), {}};
    if (threads.empty()) {
      result.outcome = std::unexpected(fmt::format("cannot start a probe thread: {}", start_error));
    } else {
      std::unique_lock lock(board.mutex);
      // The predicate is checked before sleeping, so an outcome stored before this thread gets
      // here is not missed. The lock ends with this block, and the callback runs without holding
      // up the probes.
      board.done.wait(lock, [&] { return board.outcomes[i].has_value(); });
      result.outcome = std::move(*board.outcomes[i]);
    }
    on_result(result);
  }
}

// Keeps the part after the last colon, so "connect: timed out" and "read: timed out" both count as
// "timed out". Text without a colon is kept whole.
std::string failure_reason(std::string_view error) {
  const auto colon = error.rfind(':');
  return std::string(trim(colon == std::string_view::npos ? error : error.substr(colon + 1)));
}

std::optional<std::string> SurveyTally::add(const SurveyResult& result) {
  if (result.outcome) {
    ++usable_;
    return std::nullopt;
  }
  ++failed_;
  ++reasons_[failure_reason(result.outcome.error())];
  // Compared after counting, so the first kSurveyFailLines failures return a line and later ones
  // show up only in the summary.
  if (static_cast<std::size_t>(failed_) > kSurveyFailLines) return std::nullopt;
  return fmt::format("  FAIL {}: {}\n", escaped(result.label), escaped(result.outcome.error()));
}

std::string SurveyTally::summary(double seconds) const {
  std::string text = fmt::format("usable {}, failed {}, {:.1}s\n", usable_, failed_, num(seconds));
  for (const auto& [reason, count] : reasons_) text += fmt::format("  {:4}  {}\n", count, escaped(reason));
  return text;
}

}  // namespace corvid::rxbench
