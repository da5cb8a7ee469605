#pragma once
// RTCP packets (RFC 3550 §6, feedback from RFC 4585 and RFC 5104): reading one compound packet,
// or a reduced-size one (RFC 5506), into typed packets, and writing them back.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "rtc/datagram.hpp"
#include "rtc/nack_history.hpp"

namespace rtc::rtcp {

enum Type : std::uint8_t { SR = 200, RR = 201, SDES = 202, BYE = 203, APP = 204, RTPFB = 205, PSFB = 206 };

// A reception report block (RFC 3550 §6.4.1).
struct ReportBlock {
  std::uint32_t ssrc = 0;           // the stream reported on
  std::uint8_t fraction_lost = 0;   // since the previous report, in 1/256
  std::int32_t cumulative_lost = 0; // 24-bit signed
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // 32.32 fixed point, seconds since 1900
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

enum SdesType : std::uint8_t { CNAME = 1 };

struct SdesItem {
  std::uint8_t type = 0;  // 1 CNAME … 8 PRIV
  std::string text;
  bool operator==(const SdesItem&) const = default;
};

struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Bye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;
  bool operator==(const Bye&) const = default;
};

// Picture Loss Indication (RFC 4585 §6.3.1).
struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const Pli&) const = default;
};

// Full Intra Request (RFC 5104 §4.3.1): the streams asked for are in the entries.
struct Fir {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;  // unused by FIR, zero when sent
  std::vector<Entry> entries;
  bool operator==(const Fir&) const = default;
};

// Generic NACK (RFC 4585 §6.2.1).
struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackItem> items;
  bool operator==(const Nack&) const = default;
};

// Any other packet: its type, the five bits after version and padding (count or FMT), and the
// bytes after the 4-byte header, padding removed.
struct Other {
  std::uint8_t type = 0;
  std::uint8_t count = 0;
  std::vector<std::uint8_t> body;
  bool operator==(const Other&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Bye, Pli, Fir, Nack, Other>;

// Every packet of one compound (or reduced-size) RTCP packet, in order. The whole datagram is
// refused when any packet in it is malformed: a wrong version, a length past the end, a count
// that does not fit its length.
rt::Result<std::vector<Packet>> parse(Bytes datagram);

// Appends the wire form of a packet (RFC 3550 §6.4–6.6, RFC 4585 §6.1). Lists longer than the
// five-bit count allows are cut at 31 entries; texts at 255 bytes.
void write(const Packet& packet, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> serialize(std::span<const Packet> packets);

// The SSRCs of the media a packet is about: the streams its report blocks cover, the media
// source of a feedback message, the streams a FIR names. Empty for SDES, BYE and other packets
// that are not feedback.
std::vector<std::uint32_t> media_ssrcs(const Packet& packet);

// NTP time (RFC 3550 §4) of a wall-clock instant.
std::uint64_t ntp_time(std::chrono::system_clock::time_point t);

// The compound a sender sends about once a second: its sender report and its CNAME
// (RFC 3550 §6.1: every compound carries an SR or RR and an SDES CNAME).
std::vector<std::uint8_t> sender_report_compound(const SenderReport& report, const std::string& cname);

}  // namespace rtc::rtcp
