#pragma once
// A WebRTC peer connection in the terms of the W3C API, answering side only: the remote peer
// offers, we answer. Underneath, per connection: one ICE agent, and on the connection over its
// selected pair a first-byte demultiplexer (RFC 7983), DTLS (RFC 8827), SCTP over DTLS (RFC 8261)
// and the data channels (RFC 8831/8832).
//
//   auto pc = co_await PeerConnection::create(ex, config);
//   auto sender = (*pc)->add_track(track);
//   pc->on_ice_candidate(...); pc->on_data_channel(...); pc->on_connection_state_change(...);
//   auto offer = SessionDescription::parse(SdpType::offer, text);
//   co_await pc->set_remote_description(*offer);
//   auto answer = co_await pc->create_answer();
//   co_await pc->set_local_description(*answer);   // gathering and the checks start
//   co_await pc->add_ice_candidate({"candidate:…", "0", 0});
//   co_await pc->close();
//
// Threading: everything inside one connection (the ICE agent, its sockets, DTLS, SCTP, the data
// channels) runs on one strand made from the executor given to `create`. Every callback runs on
// that strand, one at a time and in order. The awaitable operations may be awaited from any
// executor; data channels must be used on `executor()`.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "rt/waker.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/media_session.hpp"
#include "rtc/sdp.hpp"
#include "rtc/track.hpp"

namespace net {
class Net;
}

namespace rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=tcp", …
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { all, relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  // relay: only relayed local candidates are gathered.
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;

  // Not in the W3C configuration; for tests and test tools.
  bool include_loopback = false;     // gather on loopback addresses too
  bool multicast_dns = true;         // resolve remote ".local" host candidates
  std::shared_ptr<net::Net> net;     // null: the real network
  DtlsTimings dtls;
  RtpSendFilter rtp_send_filter;     // null: every RTP packet is sent
  // Bytes the data channels of one connection may hold unacknowledged before sends are refused.
  std::size_t data_channel_send_buffer = kDefaultSendBuffer;
};

enum class SdpType { offer, answer };
const char* to_string(SdpType type);

// W3C RTCSessionDescription, with the text already parsed.
struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
  sdp::SessionDescription parsed;

  // Refuses text that is no session description, with the parser's reason.
  static rt::Result<SessionDescription> parse(SdpType type, std::string text);
};

// W3C RTCIceCandidateInit.
struct IceCandidateInit {
  std::string candidate;  // "candidate:<attribute>", or "" for the end of candidates
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

// W3C RTCPeerConnectionState.
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* to_string(PeerConnectionState state);

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using CandidateCallback = std::function<void(std::optional<IceCandidateInit>)>;
  using StateCallback = std::function<void(PeerConnectionState)>;
  using DataChannelCallback = std::function<void(std::shared_ptr<DataChannel>)>;

  // Makes the certificate and the ICE agent. Refuses ICE server URLs that do not parse and TURN
  // servers without user name or credential.
  static rt::awaitable<rt::Result<std::shared_ptr<PeerConnection>>> create(boost::asio::any_io_executor executor,
                                                                          Configuration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Before set_remote_description: the track takes its place in the answer.
  rt::Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<SampleTrack> track);

  // An offer. Its own "a=candidate" lines are added to the ICE agent.
  rt::awaitable<rt::Result<void>> set_remote_description(SessionDescription offer);
  rt::awaitable<rt::Result<SessionDescription>> create_answer();
  // The answer made by create_answer; starts gathering and, in the background, the checks.
  rt::awaitable<rt::Result<void>> set_local_description(SessionDescription answer);
  // Text with or without "candidate:"; the empty text marks the end of the remote candidates.
  rt::awaitable<rt::Result<void>> add_ice_candidate(IceCandidateInit candidate);
  // Stops the data channels, SCTP, DTLS and the ICE agent; the state turns closed.
  rt::awaitable<void> close();

  // Each local candidate, then nullopt once gathering has ended. The candidate carries the empty
  // media id and m-line index 0: every section is bundled on the one transport.
  void on_ice_candidate(CandidateCallback cb);
  void on_connection_state_change(StateCallback cb);
  // A channel the remote side opened; its on-open comes after this callback has returned.
  void on_data_channel(DataChannelCallback cb);

  PeerConnectionState connection_state() const;
  std::optional<SessionDescription> remote_description() const;
  std::optional<SessionDescription> local_description() const;
  std::vector<std::shared_ptr<RtpSender>> senders() const;
  const boost::asio::any_io_executor& executor() const;

  struct Impl;

 private:
  PeerConnection();
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc
