#include "rtc/rtcp.hpp"

#include <algorithm>
#include <optional>

namespace rtc::rtcp {

namespace {

// Reads big-endian fields from a span; any read past the end sets `bad` and yields zeros, so a
// parser checks once at the end instead of before every field.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(b) {}
  bool bad = false;
  std::size_t left() const { return b_.size() - at_; }
  bool has(std::size_t n) const { return !bad && left() >= n; }
  std::uint8_t u8() {
    if (!has(1)) return fail(), 0;
    return b_[at_++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u24() { return std::uint32_t{u8()} << 16 | std::uint32_t{u8()} << 8 | u8(); }
  std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
  std::uint64_t u64() { return std::uint64_t{u32()} << 32 | u32(); }
  Bytes take(std::size_t n) {
    if (!has(n)) return fail(), Bytes{};
    Bytes r = b_.subspan(at_, n);
    at_ += n;
    return r;
  }
  void skip_to_word(std::size_t origin_offset) {
    while (!bad && (at_ - origin_offset) % 4 != 0) u8();
  }
  std::size_t offset() const { return at_; }

 private:
  void fail() { bad = true; }
  Bytes b_;
  std::size_t at_ = 0;
};

std::vector<ReportBlock> read_blocks(Reader& r, unsigned count) {
  std::vector<ReportBlock> blocks;
  if (!r.has(24u * count)) {
    r.bad = true;
    return blocks;
  }
  blocks.resize(count);
  for (auto& b : blocks) {
    b.ssrc = r.u32();
    b.fraction_lost = r.u8();
    const std::uint32_t lost = r.u24();
    b.cumulative_lost = static_cast<std::int32_t>(lost << 8) >> 8;  // sign-extend 24 bits
    b.highest_sequence = r.u32();
    b.jitter = r.u32();
    b.last_sr = r.u32();
    b.delay_since_last_sr = r.u32();
  }
  return blocks;
}

std::optional<SourceDescription> read_sdes(Reader& r, unsigned count) {
  SourceDescription sdes;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t chunk_start = r.offset();
    SdesChunk chunk;
    chunk.ssrc = r.u32();
    while (true) {
      const std::uint8_t type = r.u8();
      if (r.bad) return std::nullopt;
      if (type == 0) break;  // end of the item list; the chunk is then padded to 32 bits
      const std::uint8_t len = r.u8();
      Bytes text = r.take(len);
      if (r.bad) return std::nullopt;
      chunk.items.push_back({type, std::string(text.begin(), text.end())});
    }
    r.skip_to_word(chunk_start);
    if (r.bad) return std::nullopt;
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

std::optional<Packet> read_packet(std::uint8_t type, std::uint8_t count, Bytes body) {
  Reader r(body);
  switch (type) {
    case SR: {
      SenderReport sr;
      sr.ssrc = r.u32();
      sr.ntp_time = r.u64();
      sr.rtp_time = r.u32();
      sr.packet_count = r.u32();
      sr.octet_count = r.u32();
      sr.reports = read_blocks(r, count);
      if (r.bad) return std::nullopt;
      return sr;
    }
    case RR: {
      ReceiverReport rr;
      rr.ssrc = r.u32();
      rr.reports = read_blocks(r, count);
      if (r.bad) return std::nullopt;
      return rr;
    }
    case SDES: {
      auto sdes = read_sdes(r, count);
      if (!sdes) return std::nullopt;
      return *sdes;
    }
    case BYE: {
      Bye bye;
      if (!r.has(4u * count)) return std::nullopt;
      for (unsigned i = 0; i < count; ++i) bye.ssrcs.push_back(r.u32());
      if (r.left() > 0) {
        const std::uint8_t len = r.u8();
        Bytes text = r.take(len);
        if (r.bad) return std::nullopt;
        bye.reason.assign(text.begin(), text.end());
      }
      return bye;
    }
    case RTPFB:
    case PSFB: {
      const std::uint32_t sender = r.u32(), media = r.u32();
      if (r.bad) return std::nullopt;
      if (type == RTPFB && count == 1) {
        Nack nack{sender, media, {}};
        if (r.left() % 4 != 0) return std::nullopt;
        while (r.left() > 0) {
          NackItem item;
          item.pid = r.u16();
          item.blp = r.u16();
          nack.items.push_back(item);
        }
        return nack;
      }
      if (type == PSFB && count == 1) return Pli{sender, media};
      if (type == PSFB && count == 4) {
        Fir fir{sender, media, {}};
        if (r.left() % 8 != 0) return std::nullopt;
        while (r.left() > 0) {
          Fir::Entry e;
          e.ssrc = r.u32();
          e.sequence = r.u8();
          r.take(3);  // reserved
          fir.entries.push_back(e);
        }
        return fir;
      }
      break;
    }
    default:
      break;
  }
  return Other{type, count, std::vector<std::uint8_t>(body.begin(), body.end())};
}

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { u8(static_cast<std::uint8_t>(v >> 8)), u8(static_cast<std::uint8_t>(v)); }
  void u24(std::uint32_t v) { u8(static_cast<std::uint8_t>(v >> 16)), u16(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v) { u16(static_cast<std::uint16_t>(v >> 16)), u16(static_cast<std::uint16_t>(v)); }
  void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v >> 32)), u32(static_cast<std::uint32_t>(v)); }
  void bytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void pad_to_word(std::size_t origin) {
    while ((out_.size() - origin) % 4 != 0) u8(0);
  }
  std::size_t size() const { return out_.size(); }

  // Starts a packet's common header; finish() fills in its length.
  std::size_t begin(std::uint8_t count, std::uint8_t type) {
    const std::size_t at = out_.size();
    u8(static_cast<std::uint8_t>(0x80 | (count & 0x1f)));
    u8(type);
    u16(0);
    return at;
  }
  void finish(std::size_t at) {
    pad_to_word(at);
    const std::size_t words = (out_.size() - at) / 4 - 1;  // RFC 3550 §6.4.1: length in words minus one
    out_[at + 2] = static_cast<std::uint8_t>(words >> 8);
    out_[at + 3] = static_cast<std::uint8_t>(words);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

constexpr std::size_t kMaxCount = 31;

void write_blocks(Writer& w, const std::vector<ReportBlock>& blocks) {
  for (std::size_t i = 0; i < std::min(blocks.size(), kMaxCount); ++i) {
    const ReportBlock& b = blocks[i];
    w.u32(b.ssrc);
    w.u8(b.fraction_lost);
    w.u24(static_cast<std::uint32_t>(b.cumulative_lost) & 0xffffff);
    w.u32(b.highest_sequence);
    w.u32(b.jitter);
    w.u32(b.last_sr);
    w.u32(b.delay_since_last_sr);
  }
}

std::uint8_t count_of(std::size_t n) { return static_cast<std::uint8_t>(std::min(n, kMaxCount)); }

std::string_view short_text(const std::string& s) { return std::string_view(s).substr(0, 255); }

}  // namespace

rt::Result<std::vector<Packet>> parse(Bytes d) {
  if (d.empty()) return rt::fail("RTCP: empty packet");
  std::vector<Packet> packets;
  std::size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < 4) return rt::fail("RTCP: truncated header");
    if ((d[at] >> 6) != 2) return rt::fail("RTCP: version other than 2");
    const bool padding = d[at] & 0x20;
    const std::uint8_t count = d[at] & 0x1f;
    const std::uint8_t type = d[at + 1];
    const std::size_t len = (std::size_t{d[at + 2]} << 8 | d[at + 3]) * 4 + 4;
    if (len > d.size() - at) return rt::fail("RTCP: length past the end");
    Bytes body = d.subspan(at + 4, len - 4);
    if (padding) {
      // RFC 3550 §6.4.1: the last octet counts the padding octets, itself included.
      const std::size_t pad = body.empty() ? 0 : body.back();
      if (pad == 0 || pad > body.size()) return rt::fail("RTCP: invalid padding");
      body = body.first(body.size() - pad);
    }
    auto p = read_packet(type, count, body);
    if (!p) return rt::fail("RTCP: malformed packet of type " + std::to_string(type));
    packets.push_back(std::move(*p));
    at += len;
  }
  return packets;
}

void write(const Packet& packet, std::vector<std::uint8_t>& out) {
  Writer w(out);
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          const auto at = w.begin(count_of(p.reports.size()), SR);
          w.u32(p.ssrc);
          w.u64(p.ntp_time);
          w.u32(p.rtp_time);
          w.u32(p.packet_count);
          w.u32(p.octet_count);
          write_blocks(w, p.reports);
          w.finish(at);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          const auto at = w.begin(count_of(p.reports.size()), RR);
          w.u32(p.ssrc);
          write_blocks(w, p.reports);
          w.finish(at);
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          const auto at = w.begin(count_of(p.chunks.size()), SDES);
          for (std::size_t i = 0; i < std::min(p.chunks.size(), kMaxCount); ++i) {
            const std::size_t chunk = w.size();
            w.u32(p.chunks[i].ssrc);
            for (const SdesItem& item : p.chunks[i].items) {
              if (item.type == 0) continue;  // zero would end the list early
              const auto text = short_text(item.text);
              w.u8(item.type);
              w.u8(static_cast<std::uint8_t>(text.size()));
              w.bytes(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            }
            // RFC 3550 §6.5: at least one null octet ends the list, then padding to 32 bits.
            w.u8(0);
            w.pad_to_word(chunk);
          }
          w.finish(at);
        } else if constexpr (std::is_same_v<T, Bye>) {
          const auto at = w.begin(count_of(p.ssrcs.size()), BYE);
          for (std::size_t i = 0; i < std::min(p.ssrcs.size(), kMaxCount); ++i) w.u32(p.ssrcs[i]);
          if (!p.reason.empty()) {
            const auto text = short_text(p.reason);
            w.u8(static_cast<std::uint8_t>(text.size()));
            w.bytes(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          }
          w.finish(at);
        } else if constexpr (std::is_same_v<T, Pli>) {
          const auto at = w.begin(1, PSFB);
          w.u32(p.sender_ssrc);
          w.u32(p.media_ssrc);
          w.finish(at);
        } else if constexpr (std::is_same_v<T, Fir>) {
          const auto at = w.begin(4, PSFB);
          w.u32(p.sender_ssrc);
          w.u32(p.media_ssrc);
          for (const auto& e : p.entries) {
            w.u32(e.ssrc);
            w.u8(e.sequence);
            w.u24(0);
          }
          w.finish(at);
        } else if constexpr (std::is_same_v<T, Nack>) {
          const auto at = w.begin(1, RTPFB);
          w.u32(p.sender_ssrc);
          w.u32(p.media_ssrc);
          for (const auto& item : p.items) {
            w.u16(item.pid);
            w.u16(item.blp);
          }
          w.finish(at);
        } else {
          const std::size_t pad = (4 - p.body.size() % 4) % 4;
          const auto at = w.begin(p.count, p.type);
          w.bytes(p.body);
          if (pad > 0) {
            // RFC 3550 §6.4.1 padding, so the body reads back as it was.
            out[at] |= 0x20;
            for (std::size_t i = 1; i < pad; ++i) w.u8(0);
            w.u8(static_cast<std::uint8_t>(pad));
          }
          w.finish(at);
        }
      },
      packet);
}

std::vector<std::uint8_t> serialize(std::span<const Packet> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) write(p, out);
  return out;
}

std::vector<std::uint32_t> media_ssrcs(const Packet& packet) {
  std::vector<std::uint32_t> ssrcs;
  auto blocks = [&](const std::vector<ReportBlock>& reports) {
    for (const auto& b : reports) ssrcs.push_back(b.ssrc);
  };
  if (auto* sr = std::get_if<SenderReport>(&packet)) blocks(sr->reports);
  else if (auto* rr = std::get_if<ReceiverReport>(&packet)) blocks(rr->reports);
  else if (auto* pli = std::get_if<Pli>(&packet)) ssrcs.push_back(pli->media_ssrc);
  else if (auto* nack = std::get_if<Nack>(&packet)) ssrcs.push_back(nack->media_ssrc);
  else if (auto* fir = std::get_if<Fir>(&packet)) {
    for (const auto& e : fir->entries) ssrcs.push_back(e.ssrc);
  } else if (auto* other = std::get_if<Other>(&packet)) {
    // Other feedback messages share the header with the media source after the sender (RFC 4585 §6.1).
    if ((other->type == RTPFB || other->type == PSFB) && other->body.size() >= 8) {
      const auto* m = other->body.data() + 4;
      ssrcs.push_back(std::uint32_t{m[0]} << 24 | std::uint32_t{m[1]} << 16 | std::uint32_t{m[2]} << 8 | m[3]);
    }
  }
  return ssrcs;
}

std::uint64_t ntp_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  constexpr std::uint64_t kUnixToNtp = 2208988800u;  // seconds from 1900 to 1970
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto secs = static_cast<std::uint64_t>(since.count() / 1'000'000'000) + kUnixToNtp;
  const auto ns = static_cast<std::uint64_t>(since.count() % 1'000'000'000);
  return secs << 32 | (ns << 32) / 1'000'000'000u;
}

std::vector<std::uint8_t> sender_report_compound(const SenderReport& report, const std::string& cname) {
  std::vector<std::uint8_t> out;
  write(report, out);
  SourceDescription sdes;
  sdes.chunks.push_back({report.ssrc, {{CNAME, cname}}});
  write(sdes, out);
  return out;
}

}  // namespace rtc::rtcp
