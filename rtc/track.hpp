#pragma once
// Local media tracks and their RTP senders. A sample track takes whole encoded frames (an H.264
// access unit in Annex-B form, one Opus packet) with their durations; the media path that turns
// them into SRTP binds itself to the track once the connection is up. Until then, and after it
// lets go, samples are accepted and dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/result.hpp"
#include "rtc/datagram.hpp"
#include "rtc/media_sender.hpp"

namespace rtc {

// What a track carries, in the terms of the W3C codec capability.
struct CodecCapability {
  std::string mime_type;    // "video/H264", "audio/opus"
  std::uint32_t clock_rate = 0;  // 0: the codec's own (90000 for video)
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;  // "minptime=10;useinbandfec=1"
};

class SampleTrack {
 public:
  using Sink = std::function<rt::Result<void>(Bytes sample, std::chrono::nanoseconds duration)>;

  SampleTrack(CodecCapability codec, std::string id, std::string stream_id)
      : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

  const CodecCapability& codec() const { return codec_; }
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  // How write_sample's duration is read; set before the track is added to a peer connection.
  SampleTiming timing() const { return timing_; }
  void set_timing(SampleTiming t) { timing_ = t; }

  // Hands one sample to the bound media path; without one it is dropped and the call succeeds.
  // Safe from any thread.
  rt::Result<void> write_sample(Bytes sample, std::chrono::nanoseconds duration) {
    Sink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (!sink) return rt::ok();
    return sink(sample, duration);
  }

  // The media path attaches here (an empty function detaches it).
  void bind(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  bool bound() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(sink_);
  }

 private:
  CodecCapability codec_;
  std::string id_;
  std::string stream_id_;
  SampleTiming timing_ = SampleTiming::own_length;
  mutable std::mutex mutex_;
  Sink sink_;
};

// What the answer agreed for a sender's media section.
struct NegotiatedCodec {
  std::string mid;
  int payload_type = -1;
  std::uint32_t clock_rate = 0;
  bool rtcp_rsize = false;
  std::optional<int> playout_delay_id;  // the playout-delay header extension's id, when agreed
};

// The sending side of one track (W3C RTCRtpSender): the track, the SSRC it is sent with and,
// once an answer has been made, the negotiated payload.
class RtpSender {
 public:
  // The track's samples go to this sender's media path from now on (dropped until connected).
  RtpSender(std::shared_ptr<SampleTrack> track, std::uint32_t ssrc, std::string cname)
      : track_(std::move(track)), ssrc_(ssrc), cname_(std::move(cname)),
        media_(MediaSender::for_track(*track_, ssrc_, cname_)) {}

  const std::shared_ptr<SampleTrack>& track() const { return track_; }
  std::uint32_t ssrc() const { return ssrc_; }
  // W3C getParameters(): one encoding with the SSRC the answer announces.
  RtpSendParameters get_parameters() const { return {{{ssrc_}}}; }
  // The packets of the next compound RTCP packet that names this sender's stream; fails once
  // the sender has stopped (its peer connection closed). One reader at a time.
  rt::awaitable<rt::Result<std::vector<rtcp::Packet>>> read_rtcp() {
    if (!media_) return no_media();
    return media_->read_rtcp();
  }
  // Null when the track's codec is none we packetise.
  const std::shared_ptr<MediaSender>& media() const { return media_; }
  const std::string& cname() const { return cname_; }

  std::optional<NegotiatedCodec> negotiated() const {
    std::lock_guard lock(mutex_);
    return negotiated_;
  }
  void set_negotiated(std::optional<NegotiatedCodec> n) {
    std::lock_guard lock(mutex_);
    negotiated_ = std::move(n);
  }

 private:
  std::shared_ptr<SampleTrack> track_;
  static rt::awaitable<rt::Result<std::vector<rtcp::Packet>>> no_media() {
    co_return rt::fail("RTP sender without media");
  }

  std::uint32_t ssrc_;
  std::string cname_;
  std::shared_ptr<MediaSender> media_;
  mutable std::mutex mutex_;
  std::optional<NegotiatedCodec> negotiated_;
};

}  // namespace rtc
