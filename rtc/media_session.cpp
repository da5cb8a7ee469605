#include "rtc/media_session.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "rtc/rtp_packet.hpp"

namespace rtc {

const char* to_string(MediaState state) {
  switch (state) {
    case MediaState::idle: return "idle";
    case MediaState::running: return "running";
    case MediaState::stopped: return "stopped";
  }
  return "?";
}

struct MediaSession::Timer {
  explicit Timer(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
};

rt::Result<std::shared_ptr<MediaSession>> MediaSession::create(boost::asio::any_io_executor strand,
                                                               const SrtpKeying& keying, Send send,
                                                               MediaTimings timings) {
  auto srtp = SrtpSession::create(keying);
  if (!srtp) return srtp.failure();
  return std::shared_ptr<MediaSession>(
      new MediaSession(std::move(strand), std::move(*srtp), std::move(send), timings));
}

rt::Result<std::shared_ptr<MediaSession>> MediaSession::connect(
    boost::asio::any_io_executor strand, const DtlsTransport& dtls, Demultiplexer& demux,
    const std::vector<std::pair<std::shared_ptr<MediaSender>, std::uint8_t>>& senders, MediaTimings timings) {
  auto keying = dtls.srtp_keying();
  if (!keying) return keying.failure();
  auto session = create(std::move(strand), *keying, [d = &demux](Bytes b) { return d->send_rtp(b); }, timings);
  if (!session) return session.failure();
  auto s = *session;
  demux.on_rtp([weak = std::weak_ptr<MediaSession>(s)](Bytes b) {
    if (auto self = weak.lock()) self->incoming(b);
  });
  for (const auto& [sender, payload_type] : senders)
    if (sender) s->add_sender(sender, payload_type);
  s->start();
  return s;
}

MediaSession::MediaSession(boost::asio::any_io_executor strand, std::unique_ptr<SrtpSession> srtp, Send send,
                           MediaTimings timings)
    : strand_(std::move(strand)),
      srtp_(std::move(srtp)),
      send_(std::move(send)),
      timings_(timings),
      timer_(std::make_unique<Timer>(strand_)) {}

MediaSession::~MediaSession() {
  for (auto& s : senders_) s->unbind();
}

void MediaSession::add_sender(std::shared_ptr<MediaSender> sender, std::uint8_t payload_type) {
  if (state_ == MediaState::stopped) return;
  sender->bind(weak_from_this(), payload_type);
  senders_.push_back(std::move(sender));
}

void MediaSession::start() {
  if (state_ != MediaState::idle) return;
  state_ = MediaState::running;
  arm_timer();
}

void MediaSession::stop() {
  if (state_ == MediaState::stopped) return;
  state_ = MediaState::stopped;
  timer_->timer.cancel();
  for (auto& s : senders_) s->unbind();
  senders_.clear();
}

void MediaSession::arm_timer() {
  timer_->timer.expires_after(timings_.sender_report_interval);
  timer_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ != MediaState::running) return;
    self->send_sender_reports();
    self->arm_timer();
  });
}

void MediaSession::send_media(MediaSender& sender, std::vector<std::vector<std::uint8_t>> packets) {
  if (state_ == MediaState::stopped) return;
  for (auto& p : packets) {
    const auto sequence = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    if (!srtp_->protect_rtp(p)) continue;  // counted by the SRTP session
    sender.history().store(sequence, p);
    if (!passes_filter(p, false)) continue;
    if (send_(p))
      ++counters_.rtp_sent;
    else
      ++counters_.rtp_send_dropped;
  }
}

void MediaSession::send_sender_reports() {
  const auto wall = std::chrono::system_clock::now();
  const auto now = std::chrono::steady_clock::now();
  for (auto& s : senders_) {
    auto sr = s->sender_report(wall, now);
    if (!sr) continue;  // RFC 3550 §6.4: only a sender sends SRs
    auto compound = rtcp::sender_report_compound(*sr, s->cname());
    if (!srtp_->protect_rtcp(compound)) continue;
    if (send_(compound)) ++counters_.sender_reports;
  }
}

void MediaSession::answer_nack(MediaSender& sender, const rtcp::Nack& nack) {
  for (Bytes packet : sender.history().lookup(nack.items)) {
    // The stored packet is already protected; resending the same bytes keeps SRTP's per-packet
    // keystream unique (RFC 3711 §9.1 forbids protecting a different payload under one index).
    if (!passes_filter(packet, true)) continue;
    if (send_(packet)) ++counters_.retransmitted;
  }
}

bool MediaSession::passes_filter(Bytes packet, bool retransmission) {
  if (!filter_) return true;
  // The RTP header stays in the clear under SRTP, and ours carry no padding.
  const auto rtp = read_rtp(packet);
  if (!rtp || filter_({.ssrc = rtp->header.ssrc, .sequence = rtp->header.sequence, .retransmission = retransmission}))
    return true;
  ++counters_.rtp_filtered;
  return false;
}

void MediaSession::incoming(Bytes datagram) {
  if (state_ == MediaState::stopped) return;
  std::vector<std::uint8_t> buf(datagram.begin(), datagram.end());
  if (!is_rtcp(datagram)) {
    if (srtp_->unprotect_rtp(buf)) ++counters_.rtp_received;
    return;
  }
  if (!srtp_->unprotect_rtcp(buf)) return;  // counted by the SRTP session
  ++counters_.rtcp_received;
  auto parsed = rtcp::parse(buf);
  if (!parsed) {
    ++counters_.rtcp_malformed;
    return;
  }
  bool routed = false;
  for (auto& s : senders_) {
    bool names = false;
    for (const auto& p : *parsed) {
      const auto ssrcs = rtcp::media_ssrcs(p);
      if (std::find(ssrcs.begin(), ssrcs.end(), s->ssrc()) != ssrcs.end()) names = true;
    }
    if (!names) continue;
    routed = true;
    for (const auto& p : *parsed)
      if (auto* nack = std::get_if<rtcp::Nack>(&p); nack && nack->media_ssrc == s->ssrc()) answer_nack(*s, *nack);
    s->deliver_rtcp(*parsed);
  }
  if (!routed) ++counters_.rtcp_unrouted;
}

}  // namespace rtc
