#include "net/dns_message.hpp"

#include <cstring>

namespace net::dns {
namespace {

constexpr size_t kMaxName = 255;
constexpr int kMaxPointers = 64;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }

  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = uint32_t(b_[pos_]) << 24 | uint32_t(b_[pos_ + 1]) << 16 | uint32_t(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, std::vector<uint8_t>& out) {
    if (left() < n) return false;
    out.assign(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }

  // RFC 1035 §4.1.4: a sequence of labels ending in a zero byte or a pointer.
  rt::Result<std::string> name() {
    std::string out;
    size_t wire_len = 1;  // the final zero byte
    size_t at = pos_;
    size_t resume = 0;
    bool jumped = false;
    int pointers = 0;
    size_t segment_start = pos_;  // pointers must land before it, so every jump goes further back
    for (;;) {
      if (at >= b_.size()) return rt::fail("dns: name runs past the end");
      uint8_t len = b_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= b_.size()) return rt::fail("dns: name runs past the end");
        size_t target = size_t(len & 0x3f) << 8 | b_[at + 1];
        if (target >= segment_start) return rt::fail("dns: compression pointer does not point backwards");
        if (++pointers > kMaxPointers) return rt::fail("dns: too many compression pointers");
        if (!jumped) resume = at + 2;
        jumped = true;
        at = segment_start = target;
        continue;
      }
      if (len & 0xc0) return rt::fail("dns: unknown label type");
      if (len == 0) {
        pos_ = jumped ? resume : at + 1;
        return out;
      }
      if (at + 1 + len > b_.size()) return rt::fail("dns: name runs past the end");
      wire_len += 1 + len;
      if (wire_len > kMaxName) return rt::fail("dns: name longer than 255 bytes");
      std::string_view label(reinterpret_cast<const char*>(b_.data() + at + 1), len);
      if (label.find('.') != std::string_view::npos) return rt::fail("dns: label holds a dot");
      if (!out.empty()) out += '.';
      out += label;
      at += 1 + len;
    }
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

rt::Result<Record> read_record(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return name.failure();
  rec.name = std::move(*name);
  uint16_t rdlen = 0;
  if (!r.u16(rec.type) || !r.u16(rec.klass) || !r.u32(rec.ttl) || !r.u16(rdlen) || !r.bytes(rdlen, rec.data))
    return rt::fail("dns: record runs past the end");
  return rec;
}

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}

rt::Result<void> put_name(std::vector<uint8_t>& o, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t wire_len = 1;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty()) return rt::fail("dns: empty label");
    if (label.size() > 63) return rt::fail("dns: label longer than 63 bytes");
    wire_len += 1 + label.size();
    if (wire_len > kMaxName) return rt::fail("dns: name longer than 255 bytes");
    o.push_back(uint8_t(label.size()));
    o.insert(o.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  o.push_back(0);
  return rt::ok();
}

rt::Result<void> put_record(std::vector<uint8_t>& o, const Record& r) {
  auto n = put_name(o, r.name);
  if (!n) return n;
  if (r.data.size() > 0xffff) return rt::fail("dns: record data longer than 65535 bytes");
  put16(o, r.type);
  put16(o, r.klass);
  put16(o, uint16_t(r.ttl >> 16));
  put16(o, uint16_t(r.ttl));
  put16(o, uint16_t(r.data.size()));
  o.insert(o.end(), r.data.begin(), r.data.end());
  return rt::ok();
}

}  // namespace

std::optional<IpAddr> Record::address() const {
  if ((klass & kClassMask) != kClassIn) return std::nullopt;
  if (type == kTypeA && data.size() == 4) return IpAddr::v4({data[0], data[1], data[2], data[3]});
  if (type == kTypeAAAA && data.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data.data(), 16);
    return IpAddr::v6(b);
  }
  return std::nullopt;
}

Record Record::address_record(std::string name, const IpAddr& ip, uint32_t ttl, bool cache_flush) {
  Record r;
  r.name = std::move(name);
  r.type = ip.is_v4() ? kTypeA : kTypeAAAA;
  r.klass = kClassIn | (cache_flush ? 0x8000 : 0);
  r.ttl = ttl;
  auto b = ip.bytes();
  r.data.assign(b.begin(), b.end());
  return r;
}

rt::Result<Message> parse(std::span<const uint8_t> wire) {
  Reader r(wire);
  Message m;
  uint16_t counts[4];
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(counts[0]) || !r.u16(counts[1]) || !r.u16(counts[2]) ||
      !r.u16(counts[3]))
    return rt::fail("dns: message shorter than its header");
  // A question takes at least 5 bytes and a record at least 11: refuse impossible counts before
  // reserving anything.
  if (size_t(counts[0]) * 5 + (size_t(counts[1]) + counts[2] + counts[3]) * 11 > r.left())
    return rt::fail("dns: counts exceed the message");
  m.questions.reserve(counts[0]);
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return name.failure();
    q.name = std::move(*name);
    if (!r.u16(q.type) || !r.u16(q.klass)) return rt::fail("dns: question runs past the end");
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r);
      if (!rec) return rec.failure();
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

rt::Result<std::vector<uint8_t>> write(const Message& m) {
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff)
    return rt::fail("dns: too many entries");
  std::vector<uint8_t> o;
  o.reserve(512);
  put16(o, m.id);
  put16(o, m.flags);
  put16(o, uint16_t(m.questions.size()));
  put16(o, uint16_t(m.answers.size()));
  put16(o, uint16_t(m.authorities.size()));
  put16(o, uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    auto n = put_name(o, q.name);
    if (!n) return n.failure();
    put16(o, q.type);
    put16(o, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section) {
      auto w = put_record(o, rec);
      if (!w) return w.failure();
    }
  return o;
}

bool names_equal(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace net::dns
