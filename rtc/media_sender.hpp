#pragma once
// The media path of one local track: samples in, RTP packets out, and the RTCP the remote side
// sends about this stream back to whoever reads it.
//
// A sender exists from the moment its track is added. Until a MediaSession (the SRTP layer of a
// connected peer) binds it, samples are accepted and dropped; once bound, write_sample packetises
// at once on the caller's thread and hands the packets to the session's strand, which protects
// and sends them. It never waits for the network: when the link's queue is full the packet is
// lost, as it would be on the wire.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "rtc/nack_history.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp_h264.hpp"
#include "rtc/rtp_opus.hpp"
#include "rtc/rtp_stream.hpp"

namespace rtc {

class MediaSession;
class SampleTrack;

enum class MediaCodec { h264, opus };

// The codec of a MIME type ("video/H264", "audio/opus", any letter case); nothing for others.
std::optional<MediaCodec> media_codec(std::string_view mime_type);

// W3C RTCRtpSendParameters, as far as a plain sample track has them: one encoding, its SSRC.
struct RtpEncodingParameters {
  std::uint32_t ssrc = 0;
};
struct RtpSendParameters {
  std::vector<RtpEncodingParameters> encodings;
};

// What a sample's duration means for its RTP timestamp.
enum class SampleTiming {
  own_length,      // the sample starts now and lasts `duration` (the next one starts after it)
  since_previous,  // the sample was taken `duration` after the previous one: its timestamp follows
                   // the capture clock, which keeps a picture sent after a still spell on time
};

struct MediaSenderOptions {
  SampleTiming timing = SampleTiming::own_length;
  std::size_t max_payload = H264Packetizer::kDefaultMaxPayload;
  std::size_t history = NackHistory::kDefaultCapacity;
  // Compound RTCP packets kept for read_rtcp(); a sender nobody reads (audio) keeps no more.
  std::size_t rtcp_queue = 64;
};

struct MediaSenderCounters {
  std::atomic<std::uint64_t> samples{0};           // written while bound
  std::atomic<std::uint64_t> samples_unbound{0};   // dropped before binding or after unbinding
  std::atomic<std::uint64_t> rtcp_batches{0};      // compounds routed here
  std::atomic<std::uint64_t> rtcp_batches_dropped{0};  // not read in time
};

class MediaSender : public std::enable_shared_from_this<MediaSender> {
 public:
  // 90 kHz for H.264 (RFC 6184 §8.2.1), 48 kHz for Opus (RFC 7587 §4.1). `ssrc` is the one the
  // answer announces; `cname` goes into every sender report.
  static std::shared_ptr<MediaSender> create(MediaCodec codec, std::uint32_t ssrc, std::string cname,
                                             MediaSenderOptions options = {});
  // The sender for a track, bound as the track's sink so that the track's write_sample lands
  // here; nothing when the track's codec is not one we packetise.
  static std::shared_ptr<MediaSender> for_track(SampleTrack& track, std::uint32_t ssrc, std::string cname,
                                                MediaSenderOptions options = {});
  ~MediaSender();
  MediaSender(const MediaSender&) = delete;
  MediaSender& operator=(const MediaSender&) = delete;

  MediaCodec codec() const { return codec_; }
  std::uint32_t ssrc() const { return ssrc_; }
  const std::string& cname() const { return cname_; }
  RtpSendParameters get_parameters() const { return {{{ssrc_}}}; }

  // One H.264 access unit in Annex-B form or one Opus packet, lasting `duration`. Safe from any
  // thread; succeeds also when the sample is dropped (not bound, closed).
  rt::Result<void> write_sample(Bytes sample, std::chrono::nanoseconds duration);

  // The packets of the next compound RTCP packet that names this stream. One reader at a time.
  // Fails once the sender is closed.
  rt::awaitable<rt::Result<std::vector<rtcp::Packet>>> read_rtcp();

  // Every packet from now on carries the playout-delay header extension (RFC 8285 one-byte form,
  // extension id `id`) asking for no delay at all: minimum and maximum 0.
  void set_playout_delay(std::uint8_t id);

  // Stops the sender: samples are dropped from now on and read_rtcp() fails.
  void close();
  bool closed() const { return closed_; }

  const MediaSenderCounters& counters() const { return counters_; }

 private:
  friend class MediaSession;
  MediaSender(MediaCodec codec, std::uint32_t ssrc, std::string cname, MediaSenderOptions options);

  // Called by the session, on its strand.
  void bind(std::weak_ptr<MediaSession> session, std::uint8_t payload_type);
  void unbind();
  void deliver_rtcp(std::vector<rtcp::Packet> packets);
  // Sender report values for `now`; nothing before the first packet.
  std::optional<rtcp::SenderReport> sender_report(std::chrono::system_clock::time_point wall,
                                                  std::chrono::steady_clock::time_point now) const;
  NackHistory& history() { return history_; }  // strand only

  const MediaCodec codec_;
  const std::uint32_t ssrc_;
  const std::string cname_;
  const MediaSenderOptions options_;

  mutable std::mutex mutex_;  // guards what write_sample touches: the stream, packetisers, binding
  RtpStream stream_;
  H264Packetizer h264_;
  OpusPacketizer opus_;
  std::vector<RtpPayload> payloads_;
  std::weak_ptr<MediaSession> session_;
  bool bound_ = false;

  NackHistory history_;
  rt::Sender<std::vector<rtcp::Packet>> rtcp_tx_;
  rt::Receiver<std::vector<rtcp::Packet>> rtcp_rx_;
  std::atomic<bool> closed_{false};
  MediaSenderCounters counters_;
};

}  // namespace rtc
