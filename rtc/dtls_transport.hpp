#pragma once
// DTLS 1.2 (RFC 6347) over any datagram transport, as WebRTC uses it (RFC 8827): a fresh
// self-signed ECDSA P-256 certificate on each side, the peer's certificate accepted only when its
// digest equals the fingerprint from the remote description (RFC 8122 §5), DTLS-SRTP profiles
// offered with use_srtp (RFC 5764) and the SRTP keys exported once the handshake is done.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "rtc/datagram.hpp"

namespace rtc {

// A key pair and its self-signed certificate; shared by every transport of one peer connection.
class Certificate {
 public:
  // A new ECDSA P-256 key and a self-signed certificate for it.
  static rt::Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();

  // "sha-256 AB:CD:…", the form of the SDP fingerprint attribute's value.
  const std::string& fingerprint() const { return fingerprint_; }

  struct Native;
  const Native& native() const { return *native_; }

 private:
  Certificate() = default;
  std::unique_ptr<Native> native_;
  std::string fingerprint_;
};

// Does ahead of time what the process's first certificate and first DTLS context would otherwise
// do on the way from a phone's offer to the answer (OpenSSL loads its providers and the curve's
// tables, several milliseconds), and what its first SRTP session would do once the handshake ends
// (SrtpSession::warm_up) and its first association (SctpTransport::warm_up). Any thread, any number of times.
void warm_up();

// Digest of a DER-encoded certificate in fingerprint form ("sha-256 AB:…"); `algorithm` is one
// of sha-1, sha-224, sha-256, sha-384, sha-512. Empty when the algorithm is unknown.
std::string certificate_fingerprint(Bytes der, const std::string& algorithm);

// True when two fingerprint texts name the same algorithm and digest (both compared without
// regard to case and to surrounding spaces).
bool fingerprints_match(const std::string& a, const std::string& b);

enum class DtlsRole { client, server };
enum class DtlsState { idle, connecting, connected, failed, closed };
const char* to_string(DtlsState state);

struct DtlsTimings {
  // First retransmission of a flight; doubled after each loss (RFC 6347 §4.2.4.1).
  std::chrono::milliseconds initial_retransmit{1000};
  // The handshake fails when it has not finished by then.
  std::chrono::milliseconds handshake_timeout{30000};
};

// Keys for one SRTP session, from the DTLS-SRTP exporter (RFC 5764 §4.2).
struct SrtpKeying {
  std::string profile;  // "SRTP_AEAD_AES_128_GCM" or "SRTP_AES128_CM_SHA1_80"
  std::vector<std::uint8_t> local_key, local_salt;    // protects what we send
  std::vector<std::uint8_t> remote_key, remote_salt;  // unprotects what we receive
};

struct DtlsCounters {
  std::uint64_t malformed_records = 0;  // datagrams refused before OpenSSL saw them
  // Datagrams dropped while handshaking because they held a plaintext warning alert, or a
  // ChangeCipherSpec before the peer's last flight could have sent it: anyone can forge those.
  std::uint64_t stray_alerts = 0;
  std::uint64_t stray_change_cipher_specs = 0;
  std::uint64_t rejected_records = 0;   // datagrams OpenSSL refused after the handshake
  std::uint64_t retransmissions = 0;
};

class DtlsTransport : public DatagramTransport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  using StateCallback = std::function<void(DtlsState)>;

  // `lower` must outlive the transport; every method and callback runs on `executor`, which must
  // also be the executor `lower` delivers its datagrams on. `remote_fingerprint` is the remote
  // description's "sha-256 AB:…".
  static std::shared_ptr<DtlsTransport> create(boost::asio::any_io_executor executor, DatagramTransport& lower,
                                               std::shared_ptr<const Certificate> certificate, DtlsRole role,
                                               std::string remote_fingerprint, DtlsTimings timings = {});
  ~DtlsTransport() override;

  // Starts the handshake (the client sends its ClientHello now).
  void start();
  // Sends close_notify once connected, then detaches from `lower`; no callback runs afterwards.
  void stop();

  // Application data (SCTP packets); false unless connected.
  bool send(Bytes datagram) override;
  void set_receiver(Receiver receiver) override;
  void on_state(StateCallback callback);

  DtlsState state() const { return state_; }
  DtlsRole role() const { return role_; }
  const DtlsCounters& counters() const { return counters_; }
  // Why the transport failed (empty otherwise).
  const std::string& failure() const { return failure_; }
  // The SRTP profile and keys; only once connected and when a profile was negotiated.
  rt::Result<SrtpKeying> srtp_keying() const;

  struct Impl;

 private:
  DtlsTransport(boost::asio::any_io_executor executor, DatagramTransport& lower,
                std::shared_ptr<const Certificate> certificate, DtlsRole role, std::string remote_fingerprint,
                DtlsTimings timings);
  void incoming(Bytes datagram);
  void drive();
  void arm_timer();
  void fail(std::string why);
  void set_state(DtlsState state);
  bool check_peer_certificate();

  std::unique_ptr<Impl> impl_;
  DatagramTransport& lower_;
  std::shared_ptr<const Certificate> certificate_;
  DtlsRole role_;
  std::string remote_fingerprint_;
  DtlsTimings timings_;
  DtlsState state_ = DtlsState::idle;
  DtlsCounters counters_;
  std::string failure_;
  Receiver receiver_;
  StateCallback on_state_;
};

}  // namespace rtc
