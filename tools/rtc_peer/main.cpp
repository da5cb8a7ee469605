// tarvonic-rtc-peer: an answering WebRTC peer for tests, speaking JSON lines.
//
//   stdin:  {"type":"offer","sdp":…}  {"type":"candidate","candidate":…,"mid":…,"index":…}  {"type":"close"}
//   stdout: {"type":"answer","sdp":…}  {"type":"candidate","candidate":…,"mid":…,"index":…} ("" at the end
//           of gathering)  {"type":"state","state":…}  {"type":"message","label":…,"bytes":N}
//
// It answers with an H.264 video track and, when the offer has audio, an Opus track, and echoes
// every data-channel message on the channel it came from, as text or binary like the original.
// With --media, once connected it sends a moving 1280x720 H.264 picture at 30 fps and a 1 kHz Opus
// tone, and prints {"type":"rtcp","kind":…,"ssrc":…} for each RTCP packet its senders receive
// (with "lost", "cumulative" and "highest" from a report block about the sender); a PLI or FIR makes the
// next picture a key frame, with a {"type":"key-frame"} line.
// Options: --ice-server URL (repeatable), --ice-user U, --ice-pass P, --relay-only, --media.
// Lossy-network switches for the video stream, with a line per packet concerned:
//   --drop-video N  the first send of every Nth video packet is lost ({"type":"dropped","ssrc":…,"seq":…});
//                   a NACK brings it back ({"type":"resent",…})
//   --lose-video N  every Nth video packet is lost for good, retransmissions too ({"type":"lost",…})
//   --join-late     the first picture, a key frame, is not sent: the receiver meets the stream in
//                   the middle, as one joining a running stream does, and must ask for a key frame
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ice/log.hpp"
#include "rt/channel.hpp"
#include "rtc/peer_connection.hpp"
#include "tools/media_source/synthetic.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void emit(const json& j) {
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& text) {
  std::fprintf(stderr, "tarvonic-rtc-peer: %s\n", text.c_str());
  std::fflush(stderr);
}

// A string member, or "" when it is missing or of another type.
std::string text_of(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int usage() {
  std::fprintf(stderr,
               "usage: tarvonic-rtc-peer [--ice-server URL]... [--ice-user U] [--ice-pass P] [--relay-only] [--media]\n"
               "                         [--drop-video N | --lose-video N] [--join-late]\n");
  return 2;
}

// Packets of the video stream lost on purpose.
struct VideoLoss {
  enum class Mode { none, first_send, for_good } mode = Mode::none;
  unsigned every = 0;
};

// Decides the fate of each outgoing RTP packet (on the connection's strand).
class LossyLink {
 public:
  explicit LossyLink(VideoLoss loss) : loss_(loss) {}
  void set_video_ssrc(std::uint32_t ssrc) { video_ssrc_ = ssrc; }

  bool pass(const rtc::OutgoingRtp& p) {
    if (loss_.mode == VideoLoss::Mode::none || p.ssrc != video_ssrc_) return true;
    if (p.retransmission) {
      if (loss_.mode == VideoLoss::Mode::for_good && lost_.count(p.sequence)) {
        emit({{"type", "lost"}, {"ssrc", p.ssrc}, {"seq", p.sequence}, {"retransmission", true}});
        return false;
      }
      emit({{"type", "resent"}, {"ssrc", p.ssrc}, {"seq", p.sequence}});
      return true;
    }
    if (++count_ % loss_.every != 0) return true;
    if (loss_.mode == VideoLoss::Mode::first_send) {
      emit({{"type", "dropped"}, {"ssrc", p.ssrc}, {"seq", p.sequence}});
    } else {
      lost_.insert(p.sequence);
      emit({{"type", "lost"}, {"ssrc", p.ssrc}, {"seq", p.sequence}});
    }
    return false;
  }

 private:
  VideoLoss loss_;
  std::uint32_t video_ssrc_ = 0;
  std::uint64_t count_ = 0;
  std::set<std::uint16_t> lost_;
};

const char* rtcp_kind(const rtc::rtcp::Packet& p) {
  static constexpr const char* names[] = {"sr", "rr", "sdes", "bye", "pli", "fir", "nack", "other"};
  return names[p.index()];
}

// The synthetic picture and tone, paced on a thread of their own so that encoding never holds up
// the connection's executor. Samples written before the media path is up are dropped by the track.
class MediaPump {
 public:
  MediaPump(std::shared_ptr<rtc::SampleTrack> video, std::shared_ptr<rtc::SampleTrack> audio, bool join_late)
      : thread_([this, video = std::move(video), audio = std::move(audio), join_late](std::stop_token stop) {
          auto picture = testkit::SyntheticVideo::create(1280, 720, 30);
          auto tone = testkit::SyntheticTone::create(1000.0);
          if (!picture || !tone) {
            complain("no synthetic media: " + (picture ? tone.error() : picture.error()));
            return;
          }
          const auto frame = (*picture)->frame_duration();
          const auto start = Clock::now();
          auto next_video = start, next_audio = start;
          bool skip = join_late;
          while (!stop.stop_requested()) {
            const auto now = Clock::now();
            if (now >= next_video) {
              if (key_frame_.exchange(false)) {
                (*picture)->force_key_frame();
                emit({{"type", "key-frame"}});
              }
              auto au = (*picture)->next();
              if (skip)
                skip = false;
              else if (au && !au->empty())
                (void)video->write_sample(std::move(au.value()), frame);
              next_video += frame;
            }
            if (audio && now >= next_audio) {
              auto packet = (*tone)->next();
              if (packet) (void)audio->write_sample(std::move(packet.value()), testkit::SyntheticTone::kFrameDuration);
              next_audio += testkit::SyntheticTone::kFrameDuration;
            }
            std::this_thread::sleep_until(audio ? std::min(next_video, next_audio) : next_video);
          }
        }) {}

  // A receiver lost a picture (PLI) or asked for a fresh one (FIR): the next picture is an IDR.
  void request_key_frame() { key_frame_ = true; }

 private:
  std::atomic<bool> key_frame_{false};
  std::jthread thread_;  // last: it stops and joins before the flag goes
};

class Peer {
 public:
  Peer(asio::io_context& io, rtc::Configuration config, bool media, VideoLoss loss, bool join_late)
      : io_(io), config_(std::move(config)), media_(media), join_late_(join_late),
        lossy_(std::make_shared<LossyLink>(loss)) {
    if (loss.mode != VideoLoss::Mode::none)
      config_.rtp_send_filter = [lossy = lossy_](const rtc::OutgoingRtp& p) { return lossy->pass(p); };
  }

  // Reads the lines until a close or the end of input.
  rt::awaitable<void> run(rt::Receiver<std::string> lines) {
    for (;;) {
      auto line = co_await lines.recv();
      if (!line) break;
      json msg = json::parse(*line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) {
        complain("not a JSON object: " + *line);
        continue;
      }
      std::string type = text_of(msg, "type");
      if (type == "offer") {
        std::string sdp = text_of(msg, "sdp");
        co_await offer(std::move(sdp));
      } else if (type == "candidate") {
        co_await candidate(msg);
      } else if (type == "close") {
        break;
      } else {
        complain("unknown message type \"" + type + "\"");
      }
    }
    co_await close();
  }

 private:
  rt::awaitable<void> offer(std::string sdp) {
    co_await close();
    offered_at_ = Clock::now();
    auto created = co_await rtc::PeerConnection::create(io_.get_executor(), config_);
    if (!created) {
      complain("cannot create the peer connection: " + created.error());
      co_return;
    }
    pc_ = created.value();
    auto video = std::make_shared<rtc::SampleTrack>(rtc::CodecCapability{"video/H264", 0, 0, ""}, "tela", "tarvonic");
    auto added = pc_->add_track(video);
    if (!added) complain("cannot add the video track: " + added.error());
    std::vector<std::shared_ptr<rtc::RtpSender>> senders;
    if (added) {
      senders.push_back(added.value());
      lossy_->set_video_ssrc(added.value()->ssrc());
    }
    std::shared_ptr<rtc::SampleTrack> audio;
    if (sdp.find("m=audio") != std::string::npos) {
      audio = std::make_shared<rtc::SampleTrack>(
          rtc::CodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"}, "som",
          "tarvonic-som");
      auto a = pc_->add_track(audio);
      if (!a) complain("cannot add the audio track: " + a.error());
      if (a) senders.push_back(a.value());
    }
    if (media_) {
      for (auto& s : senders) {
        asio::co_spawn(
            io_,
            [this, s]() -> rt::awaitable<void> {
              for (;;) {
                auto batch = co_await s->read_rtcp();
                if (!batch) co_return;
                for (const auto& p : batch.value()) {
                  const bool key_request = std::holds_alternative<rtc::rtcp::Pli>(p) ||
                                           std::holds_alternative<rtc::rtcp::Fir>(p);
                  if (key_request && pump_) pump_->request_key_frame();
                  json j = {{"type", "rtcp"}, {"kind", rtcp_kind(p)}, {"ssrc", s->ssrc()}};
                  const std::vector<rtc::rtcp::ReportBlock>* blocks = nullptr;
                  if (auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&p)) blocks = &rr->reports;
                  if (auto* sr = std::get_if<rtc::rtcp::SenderReport>(&p)) blocks = &sr->reports;
                  if (blocks)
                    for (const auto& b : *blocks)
                      if (b.ssrc == s->ssrc()) {
                        j["lost"] = b.fraction_lost;
                        j["cumulative"] = b.cumulative_lost;
                        j["highest"] = b.highest_sequence;
                      }
                  emit(j);
                }
              }
            },
            asio::detached);
      }
    }
    pc_->on_ice_candidate([](std::optional<rtc::IceCandidateInit> c) {
      json j = {{"type", "candidate"}, {"candidate", c ? c->candidate : std::string()}};
      j["mid"] = c && c->sdp_mid ? *c->sdp_mid : std::string();
      j["index"] = c && c->sdp_mline_index ? *c->sdp_mline_index : 0;
      emit(j);
    });
    auto at = offered_at_;
    pc_->on_connection_state_change([this, at, video, audio](rtc::PeerConnectionState st) {
      emit({{"type", "state"}, {"state", rtc::to_string(st)}});
      // The media starts once the path is up, so that the first picture sent is an IDR.
      if (st == rtc::PeerConnectionState::connected && media_ && !pump_) pump_.emplace(video, audio, join_late_);
      auto ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
      std::fprintf(stderr, "tarvonic-rtc-peer: %s %.1f ms after the offer\n", rtc::to_string(st), ms);
      std::fflush(stderr);
    });
    pc_->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) { adopt(std::move(ch)); });

    auto desc = rtc::SessionDescription::parse(rtc::SdpType::offer, std::move(sdp));
    if (!desc) {
      complain("invalid offer: " + desc.error());
      co_return;
    }
    auto applied = co_await pc_->set_remote_description(std::move(desc.value()));
    if (!applied) {
      complain("cannot apply the offer: " + applied.error());
      co_return;
    }
    auto answer = co_await pc_->create_answer();
    if (!answer) {
      complain("cannot create the answer: " + answer.error());
      co_return;
    }
    emit({{"type", "answer"}, {"sdp", answer->sdp}});
    auto set = co_await pc_->set_local_description(std::move(answer.value()));
    if (!set) complain("cannot apply the answer: " + set.error());
  }

  void adopt(std::shared_ptr<rtc::DataChannel> ch) {
    std::weak_ptr<rtc::DataChannel> weak = ch;
    ch->on_message([weak](std::vector<std::uint8_t> data, bool is_text) {
      auto ch = weak.lock();
      if (!ch) return;
      emit({{"type", "message"}, {"label", ch->label()}, {"bytes", data.size()}});
      auto sent = is_text ? ch->send_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
                          : ch->send_binary(rtc::Bytes(data));
      if (!sent) complain("cannot echo on \"" + ch->label() + "\": " + sent.error());
    });
    channels_.push_back(std::move(ch));
  }

  rt::awaitable<void> candidate(const json& msg) {
    if (!pc_) {
      complain("candidate before any offer");
      co_return;
    }
    rtc::IceCandidateInit init;
    init.candidate = text_of(msg, "candidate");
    auto mid = msg.find("mid");
    if (mid != msg.end() && mid->is_string()) init.sdp_mid = mid->get<std::string>();
    auto index = msg.find("index");
    if (index != msg.end() && index->is_number_unsigned() && index->get<std::uint64_t>() <= 65535)
      init.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
    auto added = co_await pc_->add_ice_candidate(std::move(init));
    if (!added) complain("candidate refused: " + added.error());
  }

  rt::awaitable<void> close() {
    if (!pc_) co_return;
    auto pc = std::move(pc_);
    pump_.reset();
    co_await pc->close();
    channels_.clear();
  }

  asio::io_context& io_;
  rtc::Configuration config_;
  bool media_;
  bool join_late_;
  std::shared_ptr<LossyLink> lossy_;
  std::optional<MediaPump> pump_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
  Clock::time_point offered_at_;
};

}  // namespace

int main(int argc, char** argv) {
  // TARVONIC_RTC_PEER_LOG=info|debug|trace: the ICE agent's lines on stderr, with the time since
  // the start, for finding where a slow or failed connection spends its time.
  if (const char* level = std::getenv("TARVONIC_RTC_PEER_LOG")) {
    std::string l = level;
    auto max = l == "trace" ? ice::log::Level::Trace : l == "debug" ? ice::log::Level::Debug : ice::log::Level::Info;
    auto start = Clock::now();
    ice::log::set_sink(
        [start](ice::log::Level lv, std::string_view line) {
          auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          std::fprintf(stderr, "%9.1f ms ice %s: %.*s\n", ms, std::string(ice::log::level_name(lv)).c_str(),
                       static_cast<int>(line.size()), line.data());
        },
        max);
  }
  rtc::Configuration config;
  rtc::IceServer server;
  bool media = false, join_late = false;
  VideoLoss loss;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--ice-server") {
      auto v = next();
      if (!v) return usage();
      server.urls.push_back(*v);
    } else if (arg == "--ice-user") {
      auto v = next();
      if (!v) return usage();
      server.username = *v;
    } else if (arg == "--ice-pass") {
      auto v = next();
      if (!v) return usage();
      server.credential = *v;
    } else if (arg == "--media") {
      media = true;
    } else if (arg == "--drop-video" || arg == "--lose-video") {
      auto v = next();
      if (!v || loss.mode != VideoLoss::Mode::none) return usage();
      char* end = nullptr;
      unsigned long n = std::strtoul(v->c_str(), &end, 10);
      if (end == v->c_str() || *end || n < 2 || n > 1'000'000) return usage();
      loss.every = static_cast<unsigned>(n);
      loss.mode = arg == "--drop-video" ? VideoLoss::Mode::first_send : VideoLoss::Mode::for_good;
    } else if (arg == "--join-late") {
      join_late = true;
    } else if (arg == "--relay-only") {
      config.ice_transport_policy = rtc::IceTransportPolicy::relay;
    } else {
      return usage();
    }
  }
  if (!server.urls.empty()) config.ice_servers.push_back(server);
  // A test peer: loopback is where its partner lives.
  config.include_loopback = true;

  asio::io_context io;
  auto channel = rt::unbounded_channel<std::string>();
  // Lines are read on a plain thread; the channel hands them to the io_context in order.
  std::thread reader([tx = std::move(channel.first)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (!tx.try_send(line)) break;
    }
  });
  reader.detach();

  Peer peer(io, config, media, loss, join_late);
  bool done = false;
  asio::co_spawn(
      io,
      [&peer, &done, rx = std::move(channel.second)]() mutable -> rt::awaitable<void> {
        co_await peer.run(std::move(rx));
        done = true;
      },
      [&io](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            complain(std::string("failed: ") + x.what());
          }
        }
        io.stop();
      });
  io.run();
  std::fflush(stdout);
  // The reader thread may still block on stdin; leave without waiting for it.
  std::_Exit(done ? 0 : 1);
}
