#pragma once
// The answer to a WebRTC offer (RFC 8829 §5.3): one media section per offered one, in the same
// order, all bundled on one ICE/DTLS transport. We only send media; the phone's data channels
// ride the one SCTP association.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "rtc/sdp.hpp"

namespace rtc::sdp {

// A track we send: "video/H264" or "audio/opus" with its RTP clock and format parameters.
struct LocalTrack {
  std::string mime_type;
  uint32_t clock_rate = 0;  // 0: the codec's own (90000 for video)
  uint16_t channels = 0;
  std::string fmtp;  // written as the answer's fmtp for audio
  std::string track_id;
  std::string stream_id;
  uint32_t ssrc = 0;
  std::string cname;
};

struct LocalParameters {
  IceCredentials ice;
  std::string fingerprint;  // "sha-256 AB:CD:…"
  // Our DTLS role; when unset it follows from the offer (answer_setup).
  std::optional<Setup> setup;
  std::vector<LocalTrack> tracks;
  bool data_channel = true;
  uint64_t session_id = 0;  // o= line; a random 62-bit number from the caller
};

// What was agreed for one media section of the offer.
struct AnsweredMedia {
  std::string mid;
  std::string kind;
  bool accepted = false;
  std::optional<int> track;  // index into LocalParameters::tracks
  int payload_type = -1;
  Direction direction = Direction::inactive;
  bool rtcp_rsize = false;
  // The offer's one-byte header extension id for the playout-delay extension of a video section,
  // answered so that our packets can ask for no added delay.
  std::optional<int> playout_delay_id;
};

// The playout-delay RTP header extension (min and max delay the sender asks the receiver for).
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct Answer {
  std::string sdp;
  Setup setup = Setup::active;  // active: we are the DTLS client
  bool ice_controlling = false;
  std::vector<AnsweredMedia> media;
  // The peer's SCTP port and its largest message (RFC 8841 §6), when a data channel was accepted.
  std::optional<uint16_t> remote_sctp_port;
  uint64_t remote_max_message_size = 65536;
};

// RFC 8842 §5.3: active, unless the offer is active itself.
rt::Result<Setup> answer_setup(const SessionDescription& offer);

rt::Result<Answer> build_answer(const SessionDescription& offer, const LocalParameters& local);

}  // namespace rtc::sdp
