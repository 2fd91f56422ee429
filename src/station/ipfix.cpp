/*
 * Builds one IPFIX message per call of message(), appending big-endian bytes to strings. The field
 * tables only announce a layout; message() and put_spot() write the values by hand, so the order
 * in a table and the order of the writes must change together. The sets are assembled first and
 * the header last, because it holds the total length. sequence_ carries over from one message to
 * the next.
 */
#include "ipfix.hpp"

#include <algorithm>
#include <cmath>

namespace corvid::station {
namespace {

constexpr uint32_t kEnterprise = 30351;
constexpr uint16_t kEnterpriseBit = 0x8000;
constexpr uint16_t kVariable = 0xffff;
// The length is a single byte, and IPFIX keeps 255 in that byte to announce a longer form.
constexpr std::size_t kMaxString = 254;
constexpr uint16_t kTemplateSet = 2;
constexpr uint16_t kOptionsTemplateSet = 3;

// Information elements of PSK Reporter (enterprise) and flowStartSeconds (IANA).
enum : uint16_t {
  kSenderCallsign = 1,
  kReceiverCallsign = 2,
  kSenderLocator = 3,
  kReceiverLocator = 4,
  kFrequency = 5,
  kSnr = 6,
  kDecodingSoftware = 8,
  kAntennaInformation = 9,
  kMode = 10,
  kInformationSource = 11,
  kFlowStartSeconds = 150,
};
constexpr uint8_t kAutomatic = 1;  // informationSource

struct Field {
  uint16_t id;
  uint16_t length;
  bool enterprise;
};

constexpr Field kReceiverFields[] = {{kReceiverCallsign, kVariable, true}, {kReceiverLocator, kVariable, true},
                                     {kDecodingSoftware, kVariable, true}, {kAntennaInformation, kVariable, true}};
constexpr Field kSenderFields[] = {{kSenderCallsign, kVariable, true}, {kFrequency, 4, true},
                                   {kSnr, 1, true},                    {kMode, kVariable, true},
                                   {kSenderLocator, kVariable, true},  {kInformationSource, 1, true},
                                   {kFlowStartSeconds, 4, false}};
constexpr Field kSenderNoLocatorFields[] = {{kSenderCallsign, kVariable, true}, {kFrequency, 4, true},
                                            {kSnr, 1, true},                    {kMode, kVariable, true},
                                            {kInformationSource, 1, true},      {kFlowStartSeconds, 4, false}};

// Network byte order, high byte first: 0x0302 goes out as 03 02.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
void put_string(std::string& out, std::string_view text) {
  text = text.substr(0, kMaxString);
  out += static_cast<char>(text.size());
  out += text;
}

// A set: its header, the body, zeros to a multiple of four.
void put_set(std::string& out, uint16_t id, const std::string& body) {
  // A body of 9 bytes gives (4 + 9 + 3) / 4 * 4 = 16: header, body and 3 zeros. The length field
  // counts the zeros too.
  const std::size_t padded = (4 + body.size() + 3) / 4 * 4;
  put16(out, id);
  put16(out, static_cast<uint16_t>(padded));
  out += body;
  out.append(padded - 4 - body.size(), '\0');
}

void put_fields(std::string& body, std::span<const Field> fields) {
  for (const Field& f : fields) {
    put16(body, f.enterprise ? static_cast<uint16_t>(f.id | kEnterpriseBit) : f.id);
    put16(body, f.length);
    if (f.enterprise) put32(body, kEnterprise);
  }
}

std::string templates() {
  std::string out;
  std::string options;
  put16(options, IpfixWriter::kReceiverTemplate);
  put16(options, static_cast<uint16_t>(std::size(kReceiverFields)));
  put16(options, 0);  // scope fields: what the clients PSK Reporter takes from send
  put_fields(options, kReceiverFields);
  put_set(out, kOptionsTemplateSet, options);
  std::string senders;
  put16(senders, IpfixWriter::kSenderTemplate);
  put16(senders, static_cast<uint16_t>(std::size(kSenderFields)));
  put_fields(senders, kSenderFields);
  put16(senders, IpfixWriter::kSenderNoLocatorTemplate);
  put16(senders, static_cast<uint16_t>(std::size(kSenderNoLocatorFields)));
  put_fields(senders, kSenderNoLocatorFields);
  put_set(out, kTemplateSet, senders);
  return out;
}

void put_spot(std::string& body, const PskSpot& s) {
  put_string(body, s.call);
  put32(body, s.freq_hz);
  // One signed byte on the wire: an snr of 200 is sent as 127.
  body += static_cast<char>(static_cast<int8_t>(std::clamp(s.snr, -128, 127)));
  put_string(body, s.mode);
  // Left out rather than sent empty: the template without a locator has no place for it.
  if (!s.locator.empty()) put_string(body, s.locator);
  body += static_cast<char>(kAutomatic);
  put32(body, s.time);
}

// Must round as put_set does; an empty body costs nothing because message() then writes no set for
// it.
std::size_t padded_set(std::size_t body) { return body == 0 ? 0 : (4 + body + 3) / 4 * 4; }

}  // namespace

std::string IpfixWriter::message(const PskReceiver& receiver, std::span<const PskSpot> spots, bool with_templates,
                                 uint32_t export_time, std::size_t& taken) {
  std::string sets = with_templates ? templates() : std::string();
  std::string rx;
  put_string(rx, receiver.call);
  put_string(rx, receiver.locator);
  put_string(rx, receiver.software);
  put_string(rx, receiver.antenna);
  put_set(sets, kReceiverTemplate, rx);

  constexpr std::size_t kHeader = 16;
  std::string located, unlocated;
  taken = 0;
  for (const PskSpot& s : spots) {
    std::string one;
    put_spot(one, s);
    const bool has_locator = !s.locator.empty();
    // The size the message would have with this spot in it, worked out afresh because a spot can
    // open a set or change its padding.
    const std::size_t size = kHeader + sets.size() +
                             padded_set(located.size() + (has_locator ? one.size() : 0)) +
                             padded_set(unlocated.size() + (has_locator ? 0 : one.size()));
    // The first spot goes in whatever its size, so a caller that removes `taken` spots and calls
    // again makes progress. Stopping at the first misfit keeps the taken spots a prefix of
    // `spots`.
    if (size > kMaxMessage && taken > 0) break;
    (has_locator ? located : unlocated) += one;
    ++taken;
  }
  if (!located.empty()) put_set(sets, kSenderTemplate, located);
  if (!unlocated.empty()) put_set(sets, kSenderNoLocatorTemplate, unlocated);

  std::string out;
  put16(out, 10);
  put16(out, static_cast<uint16_t>(kHeader + sets.size()));
  put32(out, export_time);
  put32(out, sequence_);
  put32(out, domain_);
  out += sets;
  // One for the receiver record and one per spot; templates do not count. After a message with 3
  // spots the next header's number is 4 higher.
  sequence_ += static_cast<uint32_t>(1 + taken);
  return out;
}

}  // namespace corvid::station
