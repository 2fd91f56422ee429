#pragma once
// Surveying many KiwiSDR receivers at once ("probeall"): reading the list of receivers, probing
// them in batches of threads, and tallying why the failures failed. The network part takes the
// probe as a function so that the batching and the tally can be checked without servers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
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
// (8073 when absent or out of range). An address with a path after the port stays whole as the
// host, which then fails to resolve rather than being guessed at.
std::optional<SurveyTarget> parse_survey_line(std::string_view line);
// Every target of a list file's text, in file order; lines end at "\n" with an optional "\r".
std::vector<SurveyTarget> parse_survey_list(std::string_view text);

inline constexpr std::size_t kSurveyBatch = 200;
inline constexpr std::size_t kSurveyFailLines = 25;

using ProbeOutcome = std::expected<void, std::string>;
using SurveyProbe = std::function<ProbeOutcome(const std::string& host, uint16_t port)>;

struct SurveyResult {
  std::string label;  // "host:port"
  ProbeOutcome outcome;
};

// Probes the targets `batch` at a time, one thread each, and hands every batch's results to
// `on_batch` in target order once all of its threads have ended. Nothing is shared between the
// probe threads; a probe that throws, or a thread that cannot be started, counts as a failure.
void run_survey(std::span<const SurveyTarget> targets, const SurveyProbe& probe, std::size_t batch,
                const std::function<void(std::span<const SurveyResult>)>& on_batch);

// The reason a probe failed, for counting alike failures together: what follows the last ":" of
// the error text (the whole text without one), trimmed.
std::string failure_reason(std::string_view error);

class SurveyTally {
 public:
  // Counts one result. Returns the "  FAIL <label>: <error>\n" line for the first 25 failures,
  // nothing after that (they are still counted).
  std::optional<std::string> add(const SurveyResult& result);

  int usable() const { return usable_; }
  int failed() const { return failed_; }
  const std::map<std::string, unsigned, std::less<>>& reasons() const { return reasons_; }

  // "usable N, failed M, S.Ss" and one "  <count:4>  <reason>" line per reason in byte order.
  std::string summary(double seconds) const;

 private:
  int usable_ = 0;
  int failed_ = 0;
  std::map<std::string, unsigned, std::less<>> reasons_;
};

}  // namespace corvid::rxbench
