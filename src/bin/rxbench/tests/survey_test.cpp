// The survey of probeall in process: its list lines, failure reasons, tally and thread pool.
#include "corvid/rxbench/survey.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rx = corvid::rxbench;
using namespace std::chrono_literals;

// ---- probeall --------------------------------------------------------------------------------

TEST(Survey, ListLines) {
  struct Case {
    std::string line;
    // A line has three possible outcomes: a target to probe, nullopt for a line that offers
    // nothing to probe, and an error text for an address that is rejected. Callers must keep the
    // last two apart, because only the error counts as a skipped line.
    rx::SurveyLine target;
  };
  const std::vector<Case> cases{
      {R"(    "url": "http://kiwi.example.org:8073",)", rx::SurveyTarget{"kiwi.example.org", 8073}},
      {R"("url":"kiwi2.example.net:8074")", rx::SurveyTarget{"kiwi2.example.net", 8074}},
      {R"(  "url": "https://secure.example:8073",)", std::nullopt},
      {R"("url": "https")", std::nullopt},
      {R"("url": "http")", rx::SurveyTarget{"http", 8073}},
      {R"("url": "http://noport.example/")", rx::SurveyTarget{"noport.example/", 8073}},
      {R"("url": "http://path.example:8073/kiwi",)", rx::SurveyTarget{"path.example:8073/kiwi", 8073}},
      {R"("url": "http://http://twice.example:1234")", rx::SurveyTarget{"twice.example", 1234}},
      {R"("url": "http://big.example:99999")", std::unexpected(std::string("impossible port"))},
      {R"("url": "http://colon.example:")", rx::SurveyTarget{"colon.example", 8073}},
      {R"("url": "10.0.0.1:0")", std::unexpected(std::string("impossible port"))},
      {"\"url\":\t \"\"quotes.example:80\" \"url\": \"second:1\"", rx::SurveyTarget{"quotes.example", 80}},
      {R"({"name": "x", "url": "http://inline.example:8075", "users": 2})", rx::SurveyTarget{"inline.example", 8075}},
      {R"("url": "")", std::unexpected(std::string("empty host name"))},
      {R"("name": "no address here",)", std::nullopt},
      {R"("URL": "http://case.example:8073")", std::nullopt},
      {R"(url: http://bare.example:8073)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rx::parse_survey_line(c.line), c.target);
  }
}

TEST(Survey, ListFilesSplitAtLineEnds) {
  // Mixes the line ends a list may have. In "\r\r\n" one carriage return stays on the line after
  // the closing quote and does no harm. The https entry yields no target, so four addresses give
  // three.
  const std::string text =
      "[\r\n  {\r\n    \"url\": \"http://a.example:8074\",\r\n    \"name\": \"A\"\r\n  },\r\n"
      "  {\"url\": \"https://b.example\"},\n"
      "  {\"url\": \"c.example\"}\r\r\n"
      "\"url\": \"d.example:9\"";  // no line end at the very end
  EXPECT_EQ(rx::parse_survey_list(text),
            (std::vector<rx::SurveyTarget>{{"a.example", 8074}, {"c.example", 8073}, {"d.example", 9}}));
  // A text without addresses is a valid, empty list and not an error.
  EXPECT_TRUE(rx::parse_survey_list("").empty());
  EXPECT_TRUE(rx::parse_survey_list("\n\r\n{}\n").empty());
}

TEST(Survey, FailureReasons) {
  // The reason is what follows the last colon, with blanks trimmed at both ends, or the whole text
  // if there is no colon. The colon needs no space after it: a redirect to a URL with a port is
  // cut down to "8074", and a text that ends in a colon leaves an empty reason.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"KiwiSDR 10.0.0.1:8073: timed out", "timed out"},
      {"timed out", "timed out"},
      {"  timed out\t", "timed out"},
      {"KiwiSDR host:8073: Connection refused", "Connection refused"},
      {"no auth reply", "no auth reply"},
      {"ends in a colon:", ""},
      {"", ""},
      {"too_busy=3", "too_busy=3"},
      {"redirect=http://kiwi2.example:8074", "8074"},
  };
  for (const auto& [error, reason] : cases) {
    EXPECT_EQ(rx::failure_reason(error), reason) << error;
  }
}

TEST(Survey, TallyPrintsTheFirst25FailuresAndCountsAll) {
  rx::SurveyTally tally;
  std::string lines;
  int printed = 0;
  // The indices 0 and 16 stay usable, which leaves 30 failures. Remainders 0 and 1 by three give
  // ten each, both meaning a time-out; remainder 2 gives five below 16 and five above.
  for (int i = 0; i < 32; ++i) {
    rx::SurveyResult r{fmt::format("h{}:8073", i), {}};
    if (i % 16 != 0) {
      // 30 failures: 20 time-outs (two spellings), 5 refusals, 5 with an empty reason
      const char* error = i % 3 == 0 ? "KiwiSDR h:8073: timed out"
                          : i % 3 == 1 ? "timed out"
                          : i < 16     ? "password required"
                                       : "closed:";
      r.outcome = std::unexpected(error);
    }
    // add counts every result but returns a line only while the print limit lasts. Since index 16
    // is usable, the failures 1 to 15 and 17 to 26 make up the 25 printed ones.
    if (auto line = tally.add(r)) {
      lines += *line;
      ++printed;
    }
  }
  EXPECT_EQ(tally.usable(), 2);
  EXPECT_EQ(tally.failed(), 30);
  EXPECT_EQ(printed, 25);
  EXPECT_TRUE(lines.starts_with("  FAIL h1:8073: timed out\n  FAIL h2:8073: password required\n"
                                "  FAIL h3:8073: KiwiSDR h:8073: timed out\n"))
      << lines;
  EXPECT_TRUE(lines.ends_with("  FAIL h26:8073: closed:\n")) << lines;  // the 25th failure
  // Both spellings of the time-out fall together into 20. An empty reason keeps its own line, with
  // nothing after the count.
  EXPECT_EQ(tally.summary(3.14159),
            "usable 2, failed 30, 3.1s\n"
            "     5  \n"
            "     5  password required\n"
            "    20  timed out\n");

  rx::SurveyTally none;
  EXPECT_EQ(none.summary(0.0), "usable 0, failed 0, 0.0s\n");
}

TEST(Survey, PoolOf200ThreadsInTargetOrder) {
  std::vector<rx::SurveyTarget> targets;
  // The port equals the index, so the probe can choose its outcome from the port alone, and the
  // checks below can work out each label.
  for (int i = 0; i < 450; ++i) targets.push_back({fmt::format("t{}", i), static_cast<uint16_t>(i)});
  // Every probe waits until its whole group of 200 has started, so a pool that ran fewer threads
  // at once shows as a time-out and one that ran more shows in the peak.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // One counter for each group of probes: 450 targets make groups of 200, 200 and 50.
  int arrived[3] = {0, 0, 0};
  int running = 0;
  int peak = 0;
  bool stalled = false;
  const rx::SurveyProbe probe = [&](const std::string& host, uint16_t port) -> rx::ProbeOutcome {
    std::unique_lock lock(mu);
    // Starts 0 to 199 belong to group 0, 200 to 399 to group 1 and the rest to group 2. The limit
    // keeps the index inside the array even if the pool ran a probe too often.
    const int batch = std::min(started++ / 200, 2);
    const int batch_size = batch < 2 ? 200 : 50;
    ++arrived[batch];
    peak = std::max(peak, ++running);
    // Waiters of different groups can share this condition variable, so all must wake and check
    // their own group; waking a single one might reach the wrong group and leave the right one
    // asleep.
    cv.notify_all();
    // Waiting gives up the mutex, without which no other probe of the group could arrive.
    if (!cv.wait_for(lock, std::chrono::seconds(20),
                     [&] { return arrived[batch] >= batch_size || stalled; })) {
      // The first probe to time out frees all the others, so a pool that is too small fails after
      // about 20 s instead of waiting anew for each group.
      stalled = true;
      cv.notify_all();
    }
    // Has to come before the throw and the returns below, and still under the lock, or the peak
    // would count probes that have already finished.
    --running;
    lock.unlock();
    // An exception must not escape from a pool thread. run_survey turns it into a failed outcome
    // with the exception's text, checked below as "boom". Port 7 is odd, so the rule that odd
    // targets fail still holds.
    if (port == 7) throw std::runtime_error("boom");
    if (port % 2 == 1) return std::unexpected(host + " refused");
    return {};
  };
  std::vector<std::string> labels;
  std::vector<rx::ProbeOutcome> outcomes;
  // The vectors grow without a lock, which needs the results to come one at a time; comparing
  // labels by index also needs them in target order.
  rx::run_survey(targets, probe, rx::kSurveyPool, [&](const rx::SurveyResult& r) {
    labels.push_back(r.label);
    outcomes.push_back(r.outcome);
  });
  EXPECT_FALSE(stalled);
  EXPECT_EQ(peak, 200);
  // Stops the test here on a wrong count, because the loop below indexes both vectors up to 449.
  ASSERT_EQ(labels.size(), 450u);
  for (int i = 0; i < 450; ++i) {
    EXPECT_EQ(labels[i], fmt::format("t{}:{}", i, i));
    EXPECT_EQ(outcomes[i].has_value(), i % 2 == 0) << i;
  }
  EXPECT_EQ(outcomes[7].error(), "boom");
  EXPECT_EQ(outcomes[9].error(), "t9 refused");
}

// A list read in pieces of any size gives what it gives read whole; what cannot be probed is
// skipped with its reason, and each receiver is probed once.
TEST(SurveyList, SkipsWhatCannotBeProbedAndProbesEachReceiverOnce) {
  // The text around the repeated letter adds nine characters, so this line is over the limit. The
  // next one lands exactly on it: its key and value take 21 characters and spaces fill the rest.
  const std::string long_line = "\"url\": \"" + std::string(rx::kSurveyMaxLine, 'a') + "\"";
  // Exactly the longest line kept, before its "\r\n".
  const std::string fitting_line = std::string(rx::kSurveyMaxLine - 21, ' ') + "\"url\": \"fits.example\"";
  const std::string text = "\"url\": \"http://a.example:8074\",\r\n" +
                           std::string("\"url\": \"http://\"\n") +                      // empty host
                           "\"url\": \"big.example:65536\"\n" +                        // impossible port
                           "\"url\": \"zero.example:0\"\n" +                           // impossible port
                           std::string("\"url\": \"127.0.0.1\0.evil.example.invalid\"\n", 41) +
                           "\"url\": \"tab\t.example\"\n" + "\"url\": \"A.Example:8074\"\n" +  // a duplicate
                           "\"url\": \"[::1]:8075\"\n" + long_line + "\n" + fitting_line + "\r\n" +
                           "\"url\": \"http://a.example:8074\"";  // a duplicate, without a line end
  // Targets keep the order of their first appearance. The IPv6 address keeps its brackets, and its
  // port is the one after them.
  const std::vector<rx::SurveyTarget> targets{{"a.example", 8074}, {"[::1]", 8075}, {"fits.example", 8073}};
  // The comparator is part of the map's type and has to match that of the skipped member, to which
  // this map is assigned below.
  const std::map<std::string, unsigned, std::less<>> skipped{{"duplicate", 2},
                                                             {"empty host name", 1},
                                                             {"host name with a space or control character", 2},
                                                             {"impossible port", 2},
                                                             {"line longer than 64 KiB", 1}};
  // Pieces of one byte cut every key and separate each "\r" from its "\n"; pieces of seven cut at
  // shifting places; the last size delivers everything in one call.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size()}) {
    SCOPED_TRACE(piece);
    // The reader carries an unfinished line from one feed to the next, so every piece size starts
    // with a new one.
    rx::SurveyListReader reader;
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
    // The text has no line end after its last address, so that line is complete only when finish
    // is called; without it the count of duplicates would be 1 instead of 2.
    const rx::SurveyList list = reader.finish();
    EXPECT_EQ(list.targets, targets);
    EXPECT_EQ(list.skipped, skipped);
  }
  rx::SurveyList list;
  list.skipped = skipped;
  // The 8 is the sum of all counts: 2, 1, 2, 2 and 1. The reasons follow in the order of the map.
  EXPECT_EQ(rx::skipped_text(list), "skipped 8 lines: 2 duplicate, 1 empty host name, 2 host name with a space or "
                                    "control character, 2 impossible port, 1 line longer than 64 KiB\n");
  EXPECT_EQ(rx::skipped_text(rx::SurveyList{}), "");
}

// Ten stalled servers among a thousand hold up only their own threads: the other 990 probes all
// end while the ten are still waiting (a pool run in batches would wait for each batch's stalled
// probe first).
TEST(SurveyPool, StalledServersHoldUpOnlyTheirOwnThreads) {
  std::vector<rx::SurveyTarget> targets;
  for (int i = 0; i < 1000; ++i) targets.push_back({fmt::format("t{}", i), static_cast<uint16_t>(i + 1)});
  // Ports run from 1 to 1000, so this picks 1, 101 and so on up to 901: ten targets, the very
  // first among them.
  const auto stalls = [](uint16_t port) { return port % 100 == 1; };
  std::mutex mu;
  std::condition_variable cv;
  int others_done = 0;
  bool released = false;
  const rx::SurveyProbe probe = [&](const std::string&, uint16_t port) -> rx::ProbeOutcome {
    std::unique_lock lock(mu);
    if (!stalls(port)) {
      // The stalled probes wait for exactly this count, so only the probe that reaches it needs to
      // wake them.
      if (++others_done == 990) cv.notify_all();
      return {};
    }
    // Returns false if 30 s pass before the 990 are done. The wait gives up the mutex, which the
    // other probes need in order to count themselves.
    released = cv.wait_for(lock, 30s, [&] { return others_done == 990; });
    return std::unexpected(std::string("stalled"));
  };
  int failed = 0, usable = 0, next = 1;
  bool in_order = true;
  // The first target is a stalled one and ends after all the normal probes, yet its result must be
  // reported first. run_survey therefore has to hold back finished results until the earlier
  // targets are done.
  rx::run_survey(targets, probe, rx::kSurveyPool, [&](const rx::SurveyResult& r) {
    // The port is one above the index, so the first label is "t0:1" and next starts at 1.
    in_order = in_order && r.label == fmt::format("t{}:{}", next - 1, next);
    ++next;
    ++(r.outcome ? usable : failed);
  });
  EXPECT_TRUE(released) << "the stalled probes held up the others";
  EXPECT_TRUE(in_order);
  EXPECT_EQ(usable, 990);
  EXPECT_EQ(failed, 10);
}
