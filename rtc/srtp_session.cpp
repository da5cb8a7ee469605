#include "rtc/srtp_session.hpp"

#include <nss.h>
#include <srtp2/srtp.h>

#include <mutex>

namespace rtc {

namespace {

// libsrtp keeps global state (its crypto kernel); it is set up once for the process and never
// shut down, since sessions may live until exit. Debian's libsrtp does its crypto through NSS and
// opens an NSS context for every cipher it makes: with no other context open, each one loads NSS's
// softoken and the cipher's end unloads it, a dozen times per session. The context held here for
// the life of the process keeps NSS up, and libsrtp's contexts join it.
bool srtp_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    static NSSInitContext* const held =
        NSS_InitContext("", "", "", "", nullptr,
                        NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                            NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    (void)held;  // without it libsrtp still works, only slower
    ok = srtp_init() == srtp_err_status_ok;
  });
  return ok;
}

}  // namespace

void SrtpSession::warm_up() { (void)srtp_ready(); }

struct SrtpSession::Contexts {
  srtp_t out = nullptr;
  srtp_t in = nullptr;
  ~Contexts() {
    if (out) srtp_dealloc(out);
    if (in) srtp_dealloc(in);
  }
};

rt::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeying& keying) {
  if (!srtp_ready()) return rt::fail("SRTP: failed to initialise libsrtp");
  std::size_t salt_len;
  srtp_crypto_policy_t crypto{};
  if (keying.profile == "SRTP_AEAD_AES_128_GCM") {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&crypto);  // RFC 7714 §14.2
    salt_len = 12;
  } else if (keying.profile == "SRTP_AES128_CM_SHA1_80") {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&crypto);  // RFC 5764 §4.1.2
    salt_len = 14;
  } else {
    return rt::fail("SRTP: unknown profile: " + keying.profile);
  }
  if (keying.local_key.size() != 16 || keying.remote_key.size() != 16 || keying.local_salt.size() != salt_len ||
      keying.remote_salt.size() != salt_len)
    return rt::fail("SRTP: keys of the wrong size");

  auto make = [&](srtp_t& ctx, srtp_ssrc_type_t direction, const std::vector<std::uint8_t>& key,
                  const std::vector<std::uint8_t>& salt) {
    // libsrtp takes the master key followed by the master salt.
    std::vector<unsigned char> master(key.begin(), key.end());
    master.insert(master.end(), salt.begin(), salt.end());
    srtp_policy_t policy{};
    policy.ssrc.type = direction;
    policy.rtp = crypto;
    policy.rtcp = crypto;
    policy.key = master.data();
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = 0;  // retransmissions resend the protected bytes as they were
    policy.next = nullptr;
    return srtp_create(&ctx, &policy) == srtp_err_status_ok;
  };

  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->ctx_ = std::make_unique<Contexts>();
  s->profile_ = keying.profile;
  if (!make(s->ctx_->out, ssrc_any_outbound, keying.local_key, keying.local_salt) ||
      !make(s->ctx_->in, ssrc_any_inbound, keying.remote_key, keying.remote_salt))
    return rt::fail("SRTP: failed to create the session");
  return s;
}

SrtpSession::~SrtpSession() = default;

bool SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  const std::size_t n = packet.size();
  if (n < 12) return ++counters_.protect_failures, false;
  packet.resize(n + SRTP_MAX_TRAILER_LEN);  // libsrtp writes the tag past the end
  int len = static_cast<int>(n);
  if (srtp_protect(ctx_->out, packet.data(), &len) != srtp_err_status_ok) {
    packet.resize(n);
    return ++counters_.protect_failures, false;
  }
  packet.resize(static_cast<std::size_t>(len));
  ++counters_.protected_rtp;
  return true;
}

bool SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  const std::size_t n = packet.size();
  if (n < 8) return ++counters_.protect_failures, false;
  packet.resize(n + SRTP_MAX_TRAILER_LEN + 4);  // tag, then the E flag and SRTCP index
  int len = static_cast<int>(n);
  if (srtp_protect_rtcp(ctx_->out, packet.data(), &len) != srtp_err_status_ok) {
    packet.resize(n);
    return ++counters_.protect_failures, false;
  }
  packet.resize(static_cast<std::size_t>(len));
  ++counters_.protected_rtcp;
  return true;
}

bool SrtpSession::unprotected(int status) {
  switch (status) {
    case srtp_err_status_ok:
      return true;
    case srtp_err_status_auth_fail:
      ++counters_.authentication_failures;
      return false;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      ++counters_.replays;
      return false;
    default:
      ++counters_.malformed;
      return false;
  }
}

bool SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  // A header and the shortest tag; libsrtp checks the rest (CSRCs, extension) itself.
  if (packet.size() < 12 + 10 || packet.size() > 0xffff) return ++counters_.malformed, false;
  int len = static_cast<int>(packet.size());
  if (!unprotected(srtp_unprotect(ctx_->in, packet.data(), &len))) return false;
  packet.resize(static_cast<std::size_t>(len));
  ++counters_.unprotected_rtp;
  return true;
}

bool SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  // Header, sender SSRC, E flag and index, the shortest tag.
  if (packet.size() < 8 + 4 + 10 || packet.size() > 0xffff) return ++counters_.malformed, false;
  int len = static_cast<int>(packet.size());
  if (!unprotected(srtp_unprotect_rtcp(ctx_->in, packet.data(), &len))) return false;
  packet.resize(static_cast<std::size_t>(len));
  ++counters_.unprotected_rtcp;
  return true;
}

}  // namespace rtc
