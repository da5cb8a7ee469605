#pragma once
// A phone built from our own lower layers (the offerer of the WebRTC tests), offering to one agent
// through the test backend: it reads the agent's video, counts its key frames, and sends RTCP.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtc/offerer.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp_packet.hpp"
#include "rtc/srtp_session.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"

namespace tarvonic::client::teste_cliente {

using namespace std::chrono_literals;

// True when an H.264 RTP payload (RFC 6184) carries an IDR slice or starts one.
inline bool traz_idr(rtc::Bytes p) {
  if (p.empty()) return false;
  const int tipo = p[0] & 0x1F;
  if (tipo == 5) return true;
  if (tipo == 28) return p.size() > 1 && (p[1] & 0x80) && (p[1] & 0x1F) == 5;
  if (tipo == 24) {
    for (std::size_t i = 1; i + 2 < p.size();) {
      const std::size_t n = (std::size_t{p[i]} << 8) | p[i + 1];
      if ((p[i + 2] & 0x1F) == 5) return true;
      i += 2 + n;
    }
  }
  return false;
}

// A phone built from our own lower layers, offering through the test backend; it reads the agent's
// video and counts its key frames.
struct Celular {
  using Relogio = std::chrono::steady_clock;

  rtctest::asio::io_context io;
  rtctest::Offerer offerer{io};
  std::unique_ptr<rtc::SrtpSession> srtp;
  std::optional<std::uint32_t> ssrc_do_video;
  std::set<std::uint32_t> quadros_chave;  // RTP timestamps of the key frames received
  std::vector<Relogio::time_point> chegadas_de_chaves;

  Celular() {
    offerer.on_rtp = [this](rtc::Bytes d) {
      if (!srtp || rtc::is_rtcp(d)) return;
      std::vector<std::uint8_t> pacote(d.begin(), d.end());
      if (!srtp->unprotect_rtp(pacote)) return;
      auto rtp = rtc::read_rtp(pacote);
      if (!rtp) return;
      ssrc_do_video = rtp->header.ssrc;
      if (traz_idr(rtp->payload) && quadros_chave.insert(rtp->header.timestamp).second)
        chegadas_de_chaves.push_back(Relogio::now());
    };
  }

  // The offer, the answer and the agent's candidates through the backend, then ICE, DTLS and SCTP.
  bool conectar(testkit::TestBackend& backend) {
    rtctest::spawn(io, offerer.prepare());
    if (!rtctest::run_until(io, [&] { return offerer.gathered; })) return false;
    std::string sdp = rtctest::make_offer(offerer.creds.first, offerer.creds.second, offerer.cert->fingerprint(),
                                          offerer.candidates, "chrome_no_audio_offer.sdp");
    std::string escapado;
    for (char c : sdp) escapado += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    if (!backend.send_text(R"({"type":"webrtc_offer","session_id":"s1","sdp":")" + escapado + R"("})")) return false;
    bool respondida = false;
    const bool pronto = rtctest::run_until(io, [&] {
      while (auto e = backend.next(0ms)) {
        if (e->kind != testkit::TestBackend::Event::Kind::text) continue;
        auto v = json::parse(e->data);
        if (!v || !v->find("type")) continue;
        const std::string& tipo = v->find("type")->as_string();
        if (tipo == "webrtc_answer") {
          respondida = true;
          rtctest::spawn(io, offerer.connect(v->find("sdp")->as_string()));
        } else if (tipo == "webrtc_ice" && !v->find("candidate")->as_string().empty()) {
          offerer.learn(rtc::IceCandidateInit{v->find("candidate")->as_string(), std::nullopt, std::nullopt});
        }
      }
      return respondida && offerer.sctp && offerer.sctp->state() == rtc::SctpState::connected;
    });
    if (!pronto) return false;
    auto chaves = offerer.dtls->srtp_keying();
    if (!chaves) return false;
    auto s = rtc::SrtpSession::create(chaves.value());
    if (!s) return false;
    srtp = std::move(s).value();
    return true;
  }

  void pedir_quadro_chave() {
    const std::vector<rtc::rtcp::Packet> pli = {rtc::rtcp::Pli{1, ssrc_do_video.value_or(0)}};
    auto d = rtc::rtcp::serialize(pli);
    if (srtp->protect_rtcp(d)) (void)offerer.link->send(rtc::Bytes(d));
  }

  std::size_t chaves_desde(Relogio::time_point t) const {
    std::size_t n = 0;
    for (auto c : chegadas_de_chaves) n += c >= t;
    return n;
  }

  ~Celular() {
    rtctest::spawn(io, [](rtctest::Offerer& o) -> rt::awaitable<void> {
      o.cancel.reset();
      if (o.agent) (void)co_await o.agent->close();
    }(offerer));
    io.run_for(200ms);
  }
};

}  // namespace tarvonic::client::teste_cliente
