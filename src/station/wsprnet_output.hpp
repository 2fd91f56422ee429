#pragma once
// WSPR spots to WSPRnet, one form POST per spot with the fields WSJT-X sends, and a "wsprstat"
// for a slot a receiver heard through without a spot. A spot counts as taken only when the answer
// says "spot(s) added"; until then it waits in the spool and is tried again after the back-off.
// Hashed calls ("<...>") are guesses of the decoder's and are not uploaded.
#include "uplink_io.hpp"
#include "uploader.hpp"

#include <map>

namespace corvid::station {

struct WsprnetSettings {
  std::string url = "http://wsprnet.org/post/";
};

class WsprnetOutput final : public Uploader {
 public:
  static constexpr Millis kRequestTimeout{20'000};
  static constexpr int kPostsPerTick = 20;  // one after another, each waiting for its answer
  static constexpr double kSlotS = 120.0;
  // A slot's decodes arrive some seconds after it ends; a slot without any is reported this long
  // after its end.
  static constexpr double kQuietSlotDelayS = 90.0;

  WsprnetOutput(WsprnetSettings settings, StationConfig station, std::unique_ptr<Spool> spool,
                std::shared_ptr<const util::Clock> clock, std::optional<std::string> dry_run_path, uint64_t seed);

  std::expected<void, std::string> write(const Record& record) override;
  void flush() override { tick(); }
  void idle() override { tick(); }

 private:
  struct Listening {
    double since = -1.0;  // Unix seconds it has been receiving since; negative: not receiving
    double last_spot_slot = -1.0;
    double last_checked_slot = -1.0;
  };
  void tick();
  void note_quiet_slots(double now);
  std::expected<void, std::string> post_held();

  WsprnetSettings settings_;
  StationConfig station_;
  std::map<std::string, Listening, std::less<>> receivers_;
};

std::expected<std::unique_ptr<Output>, std::string> make_wsprnet(const OutputConfig& config,
                                                                 const StationConfig& station,
                                                                 std::shared_ptr<const util::Clock> clock);

}  // namespace corvid::station
