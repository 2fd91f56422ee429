/*
 * Passes audio to a picture decoder and sends what comes back as JSON events. Fax and SSTV share
 * the event type and the code, so one template serves both; the feed keeps no picture itself, and
 * a listener assembles it from the start, line and done events.
 */
#include "picture_feed.hpp"

#include "corvid/receiver/base64.hpp"
#include "corvid/util/log.hpp"

#include <type_traits>

namespace corvid::receiver {

Json picture_event_json(const sstv::SstvEvent& picture) {
  using sstv::SstvEvent;
  if (const auto* start = picture.as<SstvEvent::Start>()) {
    return Json{{"kind", "start"}, {"mode", start->mode}, {"width", start->width}, {"height", start->height}};
  }
  if (const auto* line = picture.as<SstvEvent::Line>()) {
    return Json{{"kind", "line"},          {"mode", line->mode}, {"width", line->width},
                {"height", line->height}, {"y", line->y},       {"rgb", b64(line->rgb)}};
  }
  // Whatever is neither a start nor a line must be a done; std::get throws if a further kind is
  // ever added without a branch here.
  const auto& done = std::get<SstvEvent::Done>(picture.kind);
  return Json{{"kind", "done"}, {"mode", done.mode}, {"lines", done.rows}};
}

template <class Decoder>
void PictureFeed<Decoder>::push(std::span<const float> samples, const ChainView&) {
  Decoder* decoder = decoder_.get();
  if (decoder == nullptr) return;
  for (const auto& picture : decoder->push(samples)) {
    // Decided at compile time, so the SSTV feed contains none of this logging.
    if constexpr (std::is_same_v<Decoder, fax::Fax>) {
      // A fax runs for many minutes; the log says when one begins and ends.
      if (const auto* start = picture.template as<sstv::SstvEvent::Start>()) {
        util::logger(util::kLogReceiver)->info("fax: picture start {}x{}", start->width, start->height);
      } else if (const auto* done = picture.template as<sstv::SstvEvent::Done>()) {
        util::logger(util::kLogReceiver)->info("fax: picture done, {} lines", done->rows);
      }
    }
    emit(outlets_.on_event, event::kSstv, picture_event_json(picture));
  }
}

// push is defined in this source file, so both versions must be instantiated here to match the
// header's extern declarations; a new decoder type needs a line in each place.
template class PictureFeed<fax::Fax>;
template class PictureFeed<sstv::Sstv>;

}  // namespace corvid::receiver
