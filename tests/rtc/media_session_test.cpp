#include "rtc/media_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/demux.hpp"
#include "rtc/pipe.hpp"
#include "rtc/track.hpp"

namespace {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;
namespace rtcp = rtc::rtcp;

constexpr std::uint32_t kVideoSsrc = 0x0a0b0c0d, kAudioSsrc = 0x01020304;

// We (DTLS client here) send media; the far end is a bare SRTP session that records what
// arrives, as a browser would see it.
struct Link {
  boost::asio::io_context io;
  // run_for() stops an io_context that runs out of work, and a stopped one runs nothing more.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  rtctest::Pipe pipe{io};
  rtc::Demultiplexer near{pipe.a}, far{pipe.b};
  std::shared_ptr<rtc::DtlsTransport> near_dtls, far_dtls;
  std::shared_ptr<rtc::MediaSession> session;
  std::unique_ptr<rtc::SrtpSession> far_srtp;
  std::vector<Buf> far_rtp, far_rtcp;  // unprotected
  std::shared_ptr<rtc::MediaSender> video = rtc::MediaSender::create(rtc::MediaCodec::h264, kVideoSsrc, "cn-v");
  std::shared_ptr<rtc::MediaSender> audio = rtc::MediaSender::create(rtc::MediaCodec::opus, kAudioSsrc, "cn-a");

  explicit Link() {
    auto ca = *rtc::Certificate::generate(), cb = *rtc::Certificate::generate();
    near_dtls = rtc::DtlsTransport::create(io.get_executor(), near.dtls(), ca, rtc::DtlsRole::client, cb->fingerprint());
    far_dtls = rtc::DtlsTransport::create(io.get_executor(), far.dtls(), cb, rtc::DtlsRole::server, ca->fingerprint());
    far_dtls->start();
    near_dtls->start();
    run_until([&] { return near_dtls->state() == rtc::DtlsState::connected && far_dtls->state() == rtc::DtlsState::connected; });
    far_srtp = rtc::SrtpSession::create(*far_dtls->srtp_keying()).value();
    far.on_rtp([this](rtc::Bytes d) {
      Buf b(d.begin(), d.end());
      if (rtc::is_rtcp(d) ? far_srtp->unprotect_rtcp(b) : far_srtp->unprotect_rtp(b))
        (rtc::is_rtcp(d) ? far_rtcp : far_rtp).push_back(b);
    });
  }
  // What the peer connection does once DTLS is up: video on payload type 102, audio on 111.
  void connect(rtc::MediaTimings timings = {}) {
    auto s = rtc::MediaSession::connect(io.get_executor(), *near_dtls, near, {{video, 102}, {audio, 111}}, timings);
    ASSERT_TRUE(s.ok()) << s.error();
    session = *s;
  }
  ~Link() {
    if (session) session->stop();
    near_dtls->stop();
    far_dtls->stop();
  }
  template <class F>
  void run_until(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
  }
  void settle() { io.run_for(20ms); }
  // The far end sends RTCP; returns the protected bytes as sent.
  Buf far_send_rtcp(const std::vector<rtcp::Packet>& packets) {
    Buf b = rtcp::serialize(packets);
    EXPECT_TRUE(far_srtp->protect_rtcp(b));
    far.send_rtp(b);
    return b;
  }
  // Starts a reader that records every batch of `sender` and whether it ended with an error.
  struct Reads {
    std::vector<std::vector<rtcp::Packet>> batches;
    bool failed = false;
  };
  std::shared_ptr<Reads> read_all(std::shared_ptr<rtc::MediaSender> sender) {
    auto reads = std::make_shared<Reads>();
    boost::asio::co_spawn(
        io,
        [sender, reads]() -> rt::awaitable<void> {
          for (;;) {
            auto batch = co_await sender->read_rtcp();
            if (!batch.ok()) {
              reads->failed = true;
              co_return;
            }
            reads->batches.push_back(std::move(*batch));
          }
        },
        boost::asio::detached);
    return reads;
  }
};

Buf access_unit(std::size_t idr_size) {
  Buf au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65};
  for (std::size_t i = 1; i < idr_size; ++i) au.push_back(static_cast<std::uint8_t>(1 + i % 200));
  return au;
}

TEST(MediaSession, SamplesBeforeBindingAreDroppedThenGoOutAsRtpWithMarkersAndTimestamps) {
  Link l;
  const Buf au = access_unit(3000), opus(90, 0x78);
  EXPECT_TRUE(l.video->write_sample(au, 33ms).ok());
  l.settle();
  EXPECT_TRUE(l.far_rtp.empty());
  EXPECT_EQ(l.video->counters().samples_unbound, 1u);

  l.connect();
  for (int frame = 0; frame < 2; ++frame) EXPECT_TRUE(l.video->write_sample(au, 33ms).ok());
  EXPECT_TRUE(l.audio->write_sample(opus, 20ms).ok());
  l.run_until([&] { return l.far_rtp.size() == 2 * 5 + 1; });
  ASSERT_EQ(l.far_rtp.size(), 11u);  // SPS, PPS, 3 FU-A per frame; one Opus packet

  std::vector<rtc::RtpPacketView> video;
  for (const auto& b : l.far_rtp) {
    auto v = rtc::read_rtp(b);
    ASSERT_TRUE(v);
    if (v->header.ssrc == kAudioSsrc) {
      EXPECT_EQ(v->header.payload_type, 111);
      EXPECT_TRUE(v->header.marker);
      EXPECT_EQ(v->payload.size(), opus.size());
    } else {
      EXPECT_EQ(v->header.ssrc, kVideoSsrc);
      video.push_back(*v);
    }
  }
  ASSERT_EQ(video.size(), 10u);
  for (std::size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].header.payload_type, 102);
    EXPECT_EQ(video[i].header.sequence, static_cast<std::uint16_t>(video[0].header.sequence + i));
    EXPECT_EQ(video[i].header.marker, i == 4 || i == 9);
    EXPECT_EQ(video[i].header.timestamp, video[0].header.timestamp + (i < 5 ? 0 : 2970));
  }
  EXPECT_EQ(l.session->counters().rtp_sent, 11u);
}

TEST(MediaSession, RtcpIsRoutedByTheSsrcItNamesAndNackedPacketsAreSentAgain) {
  Link l;
  auto video_reads = l.read_all(l.video), audio_reads = l.read_all(l.audio);
  // Lose the third video packet on the way.
  int video_seen = 0;
  l.pipe.drop = [&](const rtctest::Pipe::End& from, rtc::Bytes d) {
    return &from == &l.pipe.a && !rtc::is_rtcp(d) && d.size() > 12 && d[8] == 0x0a && ++video_seen == 3;
  };
  l.connect();
  const Buf au = access_unit(3000);
  ASSERT_TRUE(l.video->write_sample(au, 33ms).ok());
  l.run_until([&] { return l.far_rtp.size() == 4; });
  ASSERT_EQ(l.far_rtp.size(), 4u);
  const auto first = rtc::read_rtp(l.far_rtp[0])->header.sequence;
  const auto lost = static_cast<std::uint16_t>(first + 2);

  // RR about both streams + SDES + PLI for video: one batch for each sender the RR names.
  const std::vector<rtcp::Packet> compound = {
      rtcp::ReceiverReport{1, {{.ssrc = kVideoSsrc, .fraction_lost = 64}, {.ssrc = kAudioSsrc}}},
      rtcp::SourceDescription{{{1, {{rtcp::CNAME, "phone"}}}}}, rtcp::Pli{1, kVideoSsrc}};
  const Buf sent = l.far_send_rtcp(compound);
  l.run_until([&] { return video_reads->batches.size() == 1 && audio_reads->batches.size() == 1; });
  ASSERT_EQ(video_reads->batches.size(), 1u);
  EXPECT_EQ(video_reads->batches[0], compound);
  ASSERT_EQ(audio_reads->batches.size(), 1u);

  // The same SRTCP packet again is a replay: dropped, counted, not delivered.
  l.far.send_rtp(sent);
  // A PLI naming nobody of ours is counted as unrouted.
  l.far_send_rtcp({rtcp::Pli{1, 0x5555}});
  // NACK for the lost packet and one that was never sent.
  l.far_send_rtcp({rtcp::Nack{1, kVideoSsrc, {{lost, 0x8000}}}});
  l.run_until([&] { return l.far_rtp.size() == 5 && video_reads->batches.size() == 2; });
  ASSERT_EQ(l.far_rtp.size(), 5u);
  EXPECT_EQ(rtc::read_rtp(l.far_rtp[4])->header.sequence, lost);
  EXPECT_EQ(l.session->counters().retransmitted, 1u);
  EXPECT_EQ(l.session->srtp_counters().replays, 1u);
  EXPECT_EQ(l.session->counters().rtcp_unrouted, 1u);
  EXPECT_EQ(video_reads->batches.size(), 2u);
  EXPECT_EQ(audio_reads->batches.size(), 1u);

  // Closing the sender ends its reader; the other one keeps reading.
  l.video->close();
  l.run_until([&] { return video_reads->failed; });
  EXPECT_TRUE(video_reads->failed);
  EXPECT_FALSE(audio_reads->failed);
  EXPECT_TRUE(l.video->write_sample(au, 33ms).ok());
  l.settle();
  EXPECT_EQ(l.far_rtp.size(), 5u);
  l.audio->close();
  l.run_until([&] { return audio_reads->failed; });
}

// The send filter sees every packet, first sends and retransmissions, and loses what it refuses.
TEST(MediaSession, SendFilterLosesFirstSendsAndRetransmissionsItRefuses) {
  Link l;
  l.connect();
  std::vector<rtc::OutgoingRtp> seen;
  std::optional<std::uint16_t> first;
  // Lose the second video packet on its first send and its first retransmission; pass the second.
  int resends = 0;
  l.session->set_send_filter([&](const rtc::OutgoingRtp& p) {
    seen.push_back(p);
    if (p.ssrc != kVideoSsrc) return true;
    if (!first) first = p.sequence;
    if (p.sequence != static_cast<std::uint16_t>(*first + 1)) return true;
    return p.retransmission && ++resends == 2;
  });
  ASSERT_TRUE(l.video->write_sample(access_unit(3000), 33ms).ok());
  ASSERT_TRUE(l.audio->write_sample(Buf(90, 0x78), 20ms).ok());
  l.run_until([&] { return l.far_rtp.size() == 5; });
  ASSERT_EQ(l.far_rtp.size(), 5u);  // 6 sent, 1 lost
  ASSERT_TRUE(first);
  const auto lost = static_cast<std::uint16_t>(*first + 1);
  for (const auto& b : l.far_rtp) EXPECT_NE(rtc::read_rtp(b)->header.sequence, lost);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& p) { return p.ssrc == kAudioSsrc; }), 1);

  for (int nack = 0; nack < 2; ++nack) l.far_send_rtcp({rtcp::Nack{1, kVideoSsrc, {{lost, 0}}}});
  l.run_until([&] { return l.far_rtp.size() == 6; });
  ASSERT_EQ(l.far_rtp.size(), 6u);
  EXPECT_EQ(rtc::read_rtp(l.far_rtp.back())->header.sequence, lost);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_TRUE(seen[6].retransmission && seen[7].retransmission);
  EXPECT_EQ(seen[7].sequence, lost);
  EXPECT_EQ(l.session->counters().rtp_filtered, 2u);
  EXPECT_EQ(l.session->counters().retransmitted, 1u);
  EXPECT_EQ(l.session->counters().rtp_sent, 5u);
}

TEST(MediaSession, SendsSenderReportsWithCnameForStreamsThatSent) {
  Link l;
  l.connect(rtc::MediaTimings{.sender_report_interval = 30ms});
  ASSERT_TRUE(l.video->write_sample(access_unit(100), 33ms).ok());
  l.run_until([&] { return l.far_rtcp.size() >= 2; });
  ASSERT_GE(l.far_rtcp.size(), 2u);
  for (const auto& b : l.far_rtcp) {
    auto packets = rtcp::parse(b);
    ASSERT_TRUE(packets.ok());
    ASSERT_EQ(packets->size(), 2u);
    const auto& sr = std::get<rtcp::SenderReport>((*packets)[0]);
    EXPECT_EQ(sr.ssrc, kVideoSsrc) << "audio has sent nothing and sends no report";
    EXPECT_EQ(sr.packet_count, 3u);
    EXPECT_EQ(std::get<rtcp::SourceDescription>((*packets)[1]).chunks[0].items[0].text, "cn-v");
  }
  l.session->stop();
  const auto reports = l.far_rtcp.size();
  l.io.run_for(100ms);
  EXPECT_EQ(l.far_rtcp.size(), reports);
}

TEST(MediaSender, TakesOverATrackOfAKnownCodecAndNamesItsSsrc) {
  struct Case {
    const char* mime;
    std::optional<rtc::MediaCodec> codec;
  } cases[] = {{"video/H264", rtc::MediaCodec::h264}, {"VIDEO/h264", rtc::MediaCodec::h264},
               {"audio/opus", rtc::MediaCodec::opus}, {"audio/OPUS", rtc::MediaCodec::opus},
               {"video/VP8", std::nullopt},          {"video/H264 ", std::nullopt}};
  for (const auto& c : cases) {
    rtc::SampleTrack track({c.mime, 0, 0, ""}, "t", "s");
    auto sender = rtc::MediaSender::for_track(track, 77, "cn");
    EXPECT_EQ(sender != nullptr, c.codec.has_value()) << c.mime;
    EXPECT_EQ(track.bound(), c.codec.has_value()) << c.mime;
    if (!sender) continue;
    EXPECT_EQ(sender->codec(), *c.codec);
    ASSERT_EQ(sender->get_parameters().encodings.size(), 1u);
    EXPECT_EQ(sender->get_parameters().encodings[0].ssrc, 77u);
    // Unconnected: the track's samples reach the sender, which drops them.
    const Buf sample = {0, 0, 1, 0x65, 1};
    EXPECT_TRUE(track.write_sample(sample, 33ms).ok());
    EXPECT_EQ(sender->counters().samples_unbound, 1u);
    sender.reset();
    EXPECT_TRUE(track.write_sample(sample, 33ms).ok()) << "a track outliving its sender drops samples";
  }
}

TEST(MediaSession, ConnectFailsWithoutDtls) {
  boost::asio::io_context io;
  rtctest::Pipe pipe{io};
  rtc::Demultiplexer demux{pipe.a};
  auto cert = *rtc::Certificate::generate();
  auto dtls = rtc::DtlsTransport::create(io.get_executor(), demux.dtls(), cert, rtc::DtlsRole::client, "sha-256 00");
  EXPECT_FALSE(rtc::MediaSession::connect(io.get_executor(), *dtls, demux, {}).ok());
}

}  // namespace
