#include "rtc/dcep.hpp"

#include <algorithm>

namespace rtc::dcep {

namespace {

constexpr std::uint8_t kAck = 0x02, kOpen = 0x03;
constexpr std::size_t kOpenHeader = 12;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

bool known_type(std::uint8_t t) {
  switch (t) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82: return true;
    default: return false;
  }
}

}  // namespace

std::vector<std::uint8_t> encode(const Open& open) {
  const std::size_t label = std::min<std::size_t>(open.label.size(), 0xffff);
  const std::size_t protocol = std::min<std::size_t>(open.protocol.size(), 0xffff);
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeader + label + protocol);
  out.push_back(kOpen);
  out.push_back(static_cast<std::uint8_t>(open.type));
  put16(out, open.priority);
  put16(out, static_cast<std::uint16_t>(open.reliability >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliability));
  put16(out, static_cast<std::uint16_t>(label));
  put16(out, static_cast<std::uint16_t>(protocol));
  out.insert(out.end(), open.label.begin(), open.label.begin() + static_cast<long>(label));
  out.insert(out.end(), open.protocol.begin(), open.protocol.begin() + static_cast<long>(protocol));
  return out;
}

std::vector<std::uint8_t> encode(const Ack&) { return {kAck}; }

rt::Result<Message> parse(Bytes m) {
  if (m.empty()) return rt::fail("DCEP: empty message");
  if (m[0] == kAck) return Message(Ack{});  // §5.2: any bytes after the type are ignored
  if (m[0] != kOpen) return rt::fail("DCEP: unknown message type");
  if (m.size() < kOpenHeader) return rt::fail("DCEP: DATA_CHANNEL_OPEN too short");
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]); };
  if (!known_type(m[1])) return rt::fail("DCEP: unknown channel type");
  Open o;
  o.type = static_cast<ChannelType>(m[1]);
  o.priority = u16(2);
  o.reliability = (std::uint32_t(u16(4)) << 16) | u16(6);
  const std::size_t label = u16(8), protocol = u16(10);
  if (m.size() - kOpenHeader < label + protocol) return rt::fail("DCEP: label or protocol past the end of the message");
  const char* p = reinterpret_cast<const char*>(m.data()) + kOpenHeader;
  o.label.assign(p, label);
  o.protocol.assign(p + label, protocol);
  return Message(std::move(o));
}

}  // namespace rtc::dcep
