#include "rtc/media_sender.hpp"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <cctype>

#include "rtc/media_session.hpp"
#include "rtc/track.hpp"

namespace rtc {

std::optional<MediaCodec> media_codec(std::string_view mime) {
  auto same = [&](std::string_view want) {
    return mime.size() == want.size() && std::equal(mime.begin(), mime.end(), want.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (same("video/h264")) return MediaCodec::h264;
  if (same("audio/opus")) return MediaCodec::opus;
  return std::nullopt;
}

std::shared_ptr<MediaSender> MediaSender::for_track(SampleTrack& track, std::uint32_t ssrc, std::string cname,
                                                    MediaSenderOptions options) {
  auto codec = media_codec(track.codec().mime_type);
  if (!codec) return nullptr;
  options.timing = track.timing();
  auto sender = create(*codec, ssrc, std::move(cname), options);
  // The track holds the sender only weakly: the RTP sender owns it, and a track outliving its
  // peer connection drops its samples.
  track.bind([weak = std::weak_ptr<MediaSender>(sender)](Bytes sample, std::chrono::nanoseconds duration) {
    if (auto s = weak.lock()) return s->write_sample(sample, duration);
    return rt::ok();
  });
  return sender;
}

std::shared_ptr<MediaSender> MediaSender::create(MediaCodec codec, std::uint32_t ssrc, std::string cname,
                                                 MediaSenderOptions options) {
  return std::shared_ptr<MediaSender>(new MediaSender(codec, ssrc, std::move(cname), options));
}

MediaSender::MediaSender(MediaCodec codec, std::uint32_t ssrc, std::string cname, MediaSenderOptions options)
    : codec_(codec),
      ssrc_(ssrc),
      cname_(std::move(cname)),
      options_(options),
      stream_(0, codec == MediaCodec::h264 ? 90000 : kOpusClockRate, ssrc),
      h264_(options.max_payload),
      history_(options.history) {
  auto [tx, rx] = rt::channel<std::vector<rtcp::Packet>>(std::max<std::size_t>(options.rtcp_queue, 1));
  rtcp_tx_ = std::move(tx);
  rtcp_rx_ = std::move(rx);
}

MediaSender::~MediaSender() = default;

rt::Result<void> MediaSender::write_sample(Bytes sample, std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<MediaSession> session = bound_ && !closed_ ? session_.lock() : nullptr;
  if (!session) {
    ++counters_.samples_unbound;
    return rt::ok();
  }
  ++counters_.samples;
  if (sample.empty()) return rt::ok();
  const std::uint32_t timestamp = options_.timing == SampleTiming::since_previous ? stream_.sample_after(duration)
                                                                                  : stream_.next_sample(duration);
  std::vector<std::vector<std::uint8_t>> packets;
  if (codec_ == MediaCodec::h264) {
    h264_.packetize(sample, payloads_);
    packets.reserve(payloads_.size());
    for (const RtpPayload& p : payloads_) packets.push_back(stream_.packet(p, timestamp));
  } else {
    packets.push_back(stream_.packet(opus_.packetize(sample), timestamp));
  }
  // Queued under the lock, so packets reach the strand in sequence-number order. Deferred, not
  // posted: from one of the runtime's own threads (the usual writer) the send then runs on that
  // thread once its handler returns, instead of waking another thread for every sample.
  boost::asio::defer(session->executor(), [session, self = shared_from_this(), packets = std::move(packets)]() mutable {
    session->send_media(*self, std::move(packets));
  });
  return rt::ok();
}

rt::awaitable<rt::Result<std::vector<rtcp::Packet>>> MediaSender::read_rtcp() {
  auto self = shared_from_this();
  auto item = co_await rtcp_rx_.recv();
  if (!item || closed_) co_return rt::fail("RTP sender closed");
  co_return std::move(*item);
}

void MediaSender::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    bound_ = false;
    session_.reset();
  }
  rtcp_rx_.close();  // wakes a waiting reader
}

void MediaSender::set_playout_delay(std::uint8_t id) {
  std::lock_guard lock(mutex_);
  // min = 0, max = 0, 12 bits each, in units of 10 ms.
  stream_.set_header_extension(id, {0, 0, 0});
}

void MediaSender::bind(std::weak_ptr<MediaSession> session, std::uint8_t payload_type) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  stream_.set_payload_type(payload_type);
  bound_ = true;
}

void MediaSender::unbind() {
  std::lock_guard lock(mutex_);
  bound_ = false;
  session_.reset();
}

void MediaSender::deliver_rtcp(std::vector<rtcp::Packet> packets) {
  if (closed_) return;
  ++counters_.rtcp_batches;
  if (!rtcp_tx_.try_send(std::move(packets)).ok()) ++counters_.rtcp_batches_dropped;
}

std::optional<rtcp::SenderReport> MediaSender::sender_report(std::chrono::system_clock::time_point wall,
                                                             std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (stream_.packets_sent() == 0) return std::nullopt;
  rtcp::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = rtcp::ntp_time(wall);
  sr.rtp_time = stream_.rtp_time_at(now);
  sr.packet_count = stream_.packets_sent();
  sr.octet_count = stream_.octets_sent();
  return sr;
}

}  // namespace rtc
