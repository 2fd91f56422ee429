#pragma once
// Surveying many KiwiSDR receivers at once ("probeall"): reading the list of receivers, probing
// them on a pool of threads, and tallying why the failures failed. The network part takes the
// probe as a function so that the pool and the tally can be checked without servers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::rxbench {

struct SurveyTarget {
  std::string host;
  uint16_t port = 8073;
  bool operator==(const SurveyTarget&) const = default;
};

// The target named by one line of a receiver list, if the line has a `"url":` member holding a
// plain (not https) address: "http://" prefixes dropped, a trailing ":<digits>" taken as the port
// (8073 when absent). An address with a path after the port stays whole as the host, which then
// fails to resolve rather than being guessed at. A line whose target cannot be probed gives the
// reason it is skipped: "empty host name", "host name with a space or control character" (see
// net::host_problem), "impossible port" (0, or beyond 65535).
using SurveyLine = std::optional<std::expected<SurveyTarget, std::string>>;
SurveyLine parse_survey_line(std::string_view line);

inline constexpr std::size_t kSurveyMaxLine = 64u << 10;      // longer lines are skipped
inline constexpr std::size_t kSurveyMaxList = 64u << 20;      // a longer list file is refused
inline constexpr std::string_view kSurveyLongLine = "line longer than 64 KiB";
inline constexpr std::string_view kSurveyDuplicate = "duplicate";

struct SurveyList {
  std::vector<SurveyTarget> targets;  // distinct (host names compared without case), in file order
  std::map<std::string, unsigned, std::less<>> skipped;  // lines skipped, by reason
};

// Collects a list file's targets from its bytes, in pieces of any size. Lines end at "\n" with an
// optional "\r"; no more than kSurveyMaxLine bytes of a line are kept.
class SurveyListReader {
 public:
  void feed(std::string_view bytes);
  SurveyList finish();  // the last line may lack its "\n"

 private:
  void line_done();

  SurveyList list_;
  std::set<std::pair<std::string, uint16_t>> seen_;
  std::string line_;
  bool too_long_ = false;
};

// Every target of a list file's text, as SurveyListReader gives them.
std::vector<SurveyTarget> parse_survey_list(std::string_view text);
// Reads the list file line by line; the system's reason when it cannot be read, or a note when it
// is longer than kSurveyMaxList (no receiver list comes near that; /dev/zero does).
std::expected<SurveyList, std::string> read_survey_list(const std::string& path);
// "skipped 3 lines: 2 duplicate, 1 impossible port\n", or nothing when no line was skipped.
std::string skipped_text(const SurveyList& list);

inline constexpr std::size_t kSurveyPool = 200;
inline constexpr std::size_t kSurveyFailLines = 25;

using ProbeOutcome = std::expected<void, std::string>;
using SurveyProbe = std::function<ProbeOutcome(const std::string& host, uint16_t port)>;

struct SurveyResult {
  std::string label;  // "host:port"
  ProbeOutcome outcome;
};

// Probes the targets on a pool of at most `pool` threads, each taking the next target as soon as
// its last probe has ended, so that a server that stalls holds up only the thread probing it.
// `on_result` gets every result on the calling thread in target order, each as soon as it and all
// before it are in. Nothing is shared between the probes; a probe that throws counts as a
// failure, and so does every target when not a single thread can be started.
void run_survey(std::span<const SurveyTarget> targets, const SurveyProbe& probe, std::size_t pool,
                const std::function<void(const SurveyResult&)>& on_result);

// The reason a probe failed, for counting alike failures together: what follows the last ":" of
// the error text (the whole text without one), trimmed.
std::string failure_reason(std::string_view error);

class SurveyTally {
 public:
  // Counts one result. Returns the "  FAIL <label>: <error>\n" line for the first 25 failures,
  // nothing after that (they are still counted). Label and error are shown escaped.
  std::optional<std::string> add(const SurveyResult& result);

  int usable() const { return usable_; }
  int failed() const { return failed_; }
  const std::map<std::string, unsigned, std::less<>>& reasons() const { return reasons_; }

  // "usable N, failed M, S.Ss" and one "  <count:4>  <reason>" line per reason in byte order,
  // the reason escaped.
  std::string summary(double seconds) const;

 private:
  int usable_ = 0;
  int failed_ = 0;
  std::map<std::string, unsigned, std::less<>> reasons_;
};

}  // namespace corvid::rxbench
