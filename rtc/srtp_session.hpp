#pragma once
// SRTP and SRTCP (RFC 3711) for one DTLS-SRTP association (RFC 5764), on libsrtp2: one context
// protects what we send with our keys, another unprotects what the peer sends with its keys.
// Every failure on the receive side (authentication, replay, a packet too short) is counted and
// the packet dropped; nothing here throws.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "rtc/dtls_transport.hpp"

namespace rtc {

struct SrtpCounters {
  std::uint64_t protected_rtp = 0, protected_rtcp = 0;
  std::uint64_t unprotected_rtp = 0, unprotected_rtcp = 0;
  std::uint64_t authentication_failures = 0;  // tag did not verify: tampered or keyed differently
  std::uint64_t replays = 0;                  // index seen before or older than the replay window
  std::uint64_t malformed = 0;                // too short or otherwise refused by libsrtp
  std::uint64_t protect_failures = 0;         // our own packets libsrtp refused to protect
};

class SrtpSession {
 public:
  // Packets each side may receive out of order before an old one counts as a replay
  // (RFC 3711 §3.3.2 asks for at least 64; video bursts reorder more).
  static constexpr unsigned long kReplayWindow = 1024;
  // Bytes protect adds at most: the authentication tag plus, for SRTCP, the E flag and index.
  static constexpr std::size_t kMaxOverhead = 16 + 4;

  // Sets libsrtp and its crypto back end up for the process, once, and keeps them up: what the
  // first session would otherwise do on its peer connection's strand (tens of milliseconds). Any
  // thread, any number of times; a set-up that fails shows at the first session's `create`.
  static void warm_up();

  // `keying.profile` is "SRTP_AEAD_AES_128_GCM" or "SRTP_AES128_CM_SHA1_80".
  static rt::Result<std::unique_ptr<SrtpSession>> create(const SrtpKeying& keying);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Each call transforms `packet` in place (growing or shrinking it) and returns false, counted,
  // when the packet has to be dropped.
  bool protect_rtp(std::vector<std::uint8_t>& packet);
  bool protect_rtcp(std::vector<std::uint8_t>& packet);
  bool unprotect_rtp(std::vector<std::uint8_t>& packet);
  bool unprotect_rtcp(std::vector<std::uint8_t>& packet);

  const SrtpCounters& counters() const { return counters_; }
  const std::string& profile() const { return profile_; }

 private:
  struct Contexts;
  SrtpSession() = default;
  bool unprotected(int status);

  std::unique_ptr<Contexts> ctx_;
  std::string profile_;
  SrtpCounters counters_;
};

}  // namespace rtc
