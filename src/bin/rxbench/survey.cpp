#include "corvid/rxbench/survey.hpp"

#include "corvid/rxbench/args.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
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

std::optional<SurveyTarget> parse_survey_line(std::string_view line) {
  const auto member = line.find(kUrlMember);
  if (member == std::string_view::npos) return std::nullopt;
  std::string_view address = trim(line.substr(member + kUrlMember.size()));
  address.remove_prefix(std::min(address.find_first_not_of('"'), address.size()));
  address = address.substr(0, address.find('"'));
  if (address.size() > 4 && address.starts_with("https")) return std::nullopt;
  while (address.starts_with("http://")) address.remove_prefix(7);

  SurveyTarget target;
  const auto colon = address.rfind(':');
  if (colon != std::string_view::npos && all_digits(address.substr(colon + 1))) {
    target.host = std::string(address.substr(0, colon));
    target.port = parse_u16(address.substr(colon + 1)).value_or(8073);
  } else {
    target.host = std::string(address);
  }
  return target;
}

std::vector<SurveyTarget> parse_survey_list(std::string_view text) {
  std::vector<SurveyTarget> targets;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto target = parse_survey_line(line)) targets.push_back(std::move(*target));
  }
  return targets;
}

void run_survey(std::span<const SurveyTarget> targets, const SurveyProbe& probe, std::size_t batch,
                const std::function<void(std::span<const SurveyResult>)>& on_batch) {
  batch = std::max<std::size_t>(batch, 1);
  for (std::size_t first = 0; first < targets.size(); first += batch) {
    const auto part = targets.subspan(first, std::min(batch, targets.size() - first));
    // Each thread writes only its own slot; the joins below publish the slots to this thread.
    std::vector<SurveyResult> results(part.size());
    {
      std::vector<std::jthread> threads;
      threads.reserve(part.size());
      for (std::size_t i = 0; i < part.size(); ++i) {
        results[i].label = fmt::format("{}:{}", part[i].host, part[i].port);
        try {
          threads.emplace_back([&probe, &target = part[i], &slot = results[i].outcome] {
            slot = guarded(probe, target);
          });
        } catch (const std::exception& e) {
          results[i].outcome = std::unexpected(fmt::format("cannot start a probe thread: {}", e.what()));
        }
      }
    }  // jthread joins here
    on_batch(results);
  }
}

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
  if (static_cast<std::size_t>(failed_) > kSurveyFailLines) return std::nullopt;
  return fmt::format("  FAIL {}: {}\n", result.label, result.outcome.error());
}

std::string SurveyTally::summary(double seconds) const {
  std::string text = fmt::format("usable {}, failed {}, {:.1}s\n", usable_, failed_, num(seconds));
  for (const auto& [reason, count] : reasons_) text += fmt::format("  {:4}  {}\n", count, reason);
  return text;
}

}  // namespace corvid::rxbench
