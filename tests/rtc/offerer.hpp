#pragma once
// An offering peer assembled from the lower layers, as Chromium offers: an ICE agent in the
// controlling role on loopback host candidates, DTLS as server, SCTP and the data channels; and
// the recorded Chromium offers with its credentials, fingerprint and candidates put in. Shared by
// the tests of the peer connection and of the agent's session manager.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ice/agent/agent.hpp"
#include "ice/candidate/candidate_base.hpp"
#include "rt/channel.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/demux.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_connection_ice.hpp"
#include "rtc/sctp_transport.hpp"

namespace rtctest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARVONIC_SOURCE_DIR) + "/tests/rtc/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// The Chromium-shaped offer with the offerer's credentials, fingerprint and candidates in place of
// the recorded ones.
inline std::string make_offer(const std::string& ufrag, const std::string& pwd, const std::string& fingerprint,
                              const std::vector<std::string>& candidates,
                              const std::string& recorded = "chrome_offer.sdp") {
  std::istringstream in(fixture(recorded));
  std::string line, out;
  bool first_section = false, placed = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=candidate:", 0) == 0) continue;
    if (line.rfind("a=ice-ufrag:", 0) == 0) line = "a=ice-ufrag:" + ufrag;
    if (line.rfind("a=ice-pwd:", 0) == 0) line = "a=ice-pwd:" + pwd;
    if (line.rfind("a=fingerprint:", 0) == 0) line = "a=fingerprint:" + fingerprint;
    if (line.rfind("m=", 0) == 0) first_section = !placed && line.rfind("m=video", 0) == 0;
    out += line + "\r\n";
    if (first_section && !placed && line.rfind("c=", 0) == 0) {
      for (const auto& c : candidates) out += "a=" + c + "\r\n";
      placed = true;
    }
  }
  return out;
}

inline std::string attribute(const std::string& sdp, const std::string& key) {
  auto at = sdp.find("a=" + key + ":");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// The offering side: what Chromium does, from our own lower layers.
struct Offerer {
  asio::io_context& io;
  std::shared_ptr<ice::Agent> agent;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::pair<std::string, std::string> creds;
  std::shared_ptr<const rtc::Certificate> cert = *rtc::Certificate::generate();
  std::optional<rt::Sender<ice::Unit>> cancel;
  std::shared_ptr<ice::AgentConn> conn;
  std::shared_ptr<rtc::IceLink> link;
  // Set before `connect` to receive the answerer's SRTP and SRTCP (still protected).
  rtc::DatagramTransport::Receiver on_rtp;
  std::unique_ptr<rtc::Demultiplexer> demux;
  std::shared_ptr<rtc::DtlsTransport> dtls;
  std::shared_ptr<rtc::SctpTransport> sctp;
  std::shared_ptr<rtc::DataChannels> channels;
  rtc::SctpOptions sctp_options;  // ports and sizes to match what the offer says

  explicit Offerer(asio::io_context& io) : io(io) {}
  ~Offerer() {
    if (channels) channels->stop();
    if (sctp) sctp->stop();
    if (dtls) dtls->stop();
    if (link) link->stop();
  }

  rt::awaitable<void> prepare() {
    ice::AgentConfig cfg;
    cfg.network_types = {ice::NetworkType::Udp4};
    cfg.candidate_types = {ice::CandidateType::Host};
    cfg.include_loopback = true;
    auto created = co_await ice::Agent::create(std::move(cfg));
    EXPECT_TRUE(created.ok());
    agent = created.value();
    agent->on_candidate([this](ice::CandidatePtr c) -> rt::awaitable<void> {
      if (c)
        candidates.push_back("candidate:" + c->marshal());
      else
        gathered = true;
      co_return;
    });
    auto started = agent->gather_candidates();
    EXPECT_TRUE(started.ok());
    creds = co_await agent->get_local_user_credentials();
  }

  // Takes one of the answerer's trickled candidates.
  void learn(const rtc::IceCandidateInit& c) {
    auto parsed = ice::candidate_base::unmarshal_candidate(c.candidate.substr(std::string("candidate:").size()));
    ASSERT_TRUE(parsed.ok()) << c.candidate;
    EXPECT_TRUE(agent->add_remote_candidate(parsed.value()).ok());
  }

  // Dials with the answer's credentials, then DTLS as the server (the answer said "active").
  rt::awaitable<void> connect(std::string answer) {
    EXPECT_EQ(attribute(answer, "setup"), "active");
    auto ch = rt::channel<ice::Unit>(1);
    cancel = std::move(ch.first);
    std::string ufrag = attribute(answer, "ice-ufrag"), pwd = attribute(answer, "ice-pwd");
    auto dialled = co_await agent->dial(std::move(ch.second), ufrag, pwd);
    EXPECT_TRUE(dialled.ok());
    if (!dialled) co_return;
    conn = dialled.value();
    link = std::make_shared<rtc::IceLink>(io.get_executor(), conn);
    rtc::DatagramTransport* below = link.get();
    if (on_rtp) {
      demux = std::make_unique<rtc::Demultiplexer>(*link);
      demux->on_rtp(on_rtp);
      below = &demux->dtls();
    }
    dtls = rtc::DtlsTransport::create(io.get_executor(), *below, cert, rtc::DtlsRole::server,
                                      attribute(answer, "fingerprint"));
    sctp = rtc::SctpTransport::create(io.get_executor(), *dtls, sctp_options);
    channels = rtc::DataChannels::create(io.get_executor(), *sctp, rtc::DtlsRole::server);
    dtls->on_state([s = sctp](rtc::DtlsState st) {
      if (st == rtc::DtlsState::connected) s->start();
    });
    link->start();
    dtls->start();
  }
};

template <class F>
inline bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
  return done();
}

inline void spawn(asio::io_context& io, rt::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace rtctest
