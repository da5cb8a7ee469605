#include "rtc/peer_connection.hpp"

#include <atomic>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice/agent/agent.hpp"
#include "ice/candidate/candidate_base.hpp"
#include "ice/rand.hpp"
#include "rt/channel.hpp"
#include "rt/on.hpp"
#include "rt/spawn.hpp"
#include "rtc/demux.hpp"
#include "rtc/media_session.hpp"
#include "rtc/peer_connection_ice.hpp"
#include "rtc/sdp_answer.hpp"

namespace rtc {

namespace asio = boost::asio;

const char* to_string(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

const char* to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "new";
}

rt::Result<SessionDescription> SessionDescription::parse(SdpType type, std::string text) {
  auto parsed = sdp::parse(text);
  if (!parsed) return parsed.failure();
  SessionDescription d;
  d.type = type;
  d.sdp = std::move(text);
  d.parsed = std::move(parsed.value());
  return d;
}

namespace {

constexpr const char* kClosed = "the peer connection is closed";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

template <class T>
rt::awaitable<std::optional<T>> as_optional(rt::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` on the connection's strand and resumes the caller on its own executor.
template <class T>
rt::awaitable<T> on_strand(asio::any_io_executor strand, rt::awaitable<T> op) {
  auto wrapped = as_optional(std::move(op));
  auto r = co_await rt::on(strand, std::move(wrapped));
  co_return std::move(*r);
}

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  asio::any_io_executor strand;
  Configuration config;
  std::shared_ptr<const Certificate> certificate;
  std::shared_ptr<ice::Agent> agent;
  std::string cname;

  // Read from any thread.
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<RtpSender>> senders;
  std::optional<SessionDescription> remote, local;
  CandidateCallback on_candidate;
  StateCallback on_state;
  DataChannelCallback on_channel;
  std::atomic<PeerConnectionState> state{PeerConnectionState::new_};
  std::atomic<bool> close_started{false};

  // Only on the strand.
  std::optional<sdp::Answer> answer;
  bool negotiated = false;
  bool closed = false;
  std::optional<rt::Sender<ice::Unit>> cancel_tx;
  ice::ConnectionState ice_state = ice::ConnectionState::New;
  DtlsState dtls_state = DtlsState::idle;
  // Declared bottom-up: each layer refers to the one before it, so they are destroyed top-down.
  std::shared_ptr<IceLink> link;
  std::unique_ptr<Demultiplexer> demux;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DataChannels> channels;
  std::shared_ptr<MediaSession> media;

  // SRTP keyed from the finished handshake, with every negotiated sender bound to it. Without
  // keys there is no media: a connection that has tracks then fails.
  bool start_media() {
    std::vector<std::pair<std::shared_ptr<MediaSender>, std::uint8_t>> bound;
    {
      std::lock_guard lock(mutex);
      for (const auto& s : senders) {
        auto n = s->negotiated();
        if (s->media() && n && n->payload_type >= 0 && n->payload_type < 128) {
          // A screen's picture is worth showing the moment it is decoded: no added playout delay.
          if (n->playout_delay_id) s->media()->set_playout_delay(static_cast<std::uint8_t>(*n->playout_delay_id));
          bound.emplace_back(s->media(), static_cast<std::uint8_t>(n->payload_type));
        }
      }
    }
    if (bound.empty()) return true;
    auto m = MediaSession::connect(strand, *dtls, *demux, bound);
    if (!m) return false;
    media = std::move(m.value());
    if (config.rtp_send_filter) media->set_send_filter(config.rtp_send_filter);
    return true;
  }

  PeerConnectionState compute_state() const {
    using IS = ice::ConnectionState;
    if (closed) return PeerConnectionState::closed;
    if (ice_state == IS::Failed || dtls_state == DtlsState::failed) return PeerConnectionState::failed;
    if (ice_state == IS::Disconnected) return PeerConnectionState::disconnected;
    const bool ice_new = ice_state == IS::New || ice_state == IS::Unspecified || ice_state == IS::Closed;
    const bool dtls_new = dtls_state == DtlsState::idle || dtls_state == DtlsState::closed;
    if (ice_new && dtls_new) return PeerConnectionState::new_;
    const bool ice_up = ice_state == IS::Connected || ice_state == IS::Completed || ice_state == IS::Closed;
    const bool dtls_up = dtls_state == DtlsState::connected || dtls_state == DtlsState::closed;
    if (ice_up && dtls_up) return PeerConnectionState::connected;
    return PeerConnectionState::connecting;
  }

  void update_state() {
    auto now = compute_state();
    if (state.exchange(now) == now) return;
    StateCallback cb;
    {
      std::lock_guard lock(mutex);
      cb = on_state;
    }
    if (cb) cb(now);
  }

  void emit_candidate(std::optional<IceCandidateInit> c) {
    CandidateCallback cb;
    {
      std::lock_guard lock(mutex);
      cb = on_candidate;
    }
    if (cb) cb(std::move(c));
  }

  void emit_channel(std::shared_ptr<DataChannel> ch) {
    DataChannelCallback cb;
    {
      std::lock_guard lock(mutex);
      cb = on_channel;
    }
    if (cb) cb(std::move(ch));
  }

  rt::Result<void> add_candidate_text(std::string_view text) {
    text = trim(text);
    if (starts_with(text, "a=")) text.remove_prefix(2);
    if (starts_with(text, "candidate:")) text.remove_prefix(10);
    text = trim(text);
    if (text.empty()) return rt::ok();  // the end of the remote candidates: nothing to wait for
    auto c = ice::candidate_base::unmarshal_candidate(text);
    if (!c) return rt::fail(c.error().to_string());
    auto added = agent->add_remote_candidate(std::move(c.value()));
    if (!added) return rt::fail(added.error().to_string());
    return rt::ok();
  }

  rt::awaitable<rt::Result<void>> set_remote_description(SessionDescription offer);
  rt::awaitable<rt::Result<SessionDescription>> create_answer();
  rt::awaitable<rt::Result<void>> set_local_description(SessionDescription answer);
  rt::awaitable<rt::Result<void>> add_ice_candidate(IceCandidateInit candidate);
  rt::awaitable<void> run_checks();
  void build_transports(std::shared_ptr<ice::AgentConn> conn);
  rt::awaitable<void> close();
};

namespace {

rt::awaitable<void> ice_state_changed(std::weak_ptr<PeerConnection::Impl> weak, ice::ConnectionState st) {
  auto self = weak.lock();
  if (!self || self->closed) co_return;
  self->ice_state = st;
  self->update_state();
}

rt::awaitable<void> local_candidate(std::weak_ptr<PeerConnection::Impl> weak, ice::CandidatePtr c) {
  auto self = weak.lock();
  if (!self || self->closed) co_return;
  if (!c) {
    self->emit_candidate(std::nullopt);
    co_return;
  }
  // Every section is bundled on the one transport: the empty mid and m-line index 0.
  IceCandidateInit init;
  init.candidate = "candidate:" + c->marshal();
  init.sdp_mid = std::string();
  init.sdp_mline_index = 0;
  self->emit_candidate(std::move(init));
}

rt::awaitable<ice::Result<std::shared_ptr<ice::AgentConn>>> start_checks(std::shared_ptr<ice::Agent> agent,
                                                                         bool controlling,
                                                                         rt::Receiver<ice::Unit> cancel,
                                                                         std::string ufrag, std::string pwd) {
  if (controlling) co_return co_await agent->dial(std::move(cancel), std::move(ufrag), std::move(pwd));
  co_return co_await agent->accept(std::move(cancel), std::move(ufrag), std::move(pwd));
}

rt::awaitable<void> selected_pair_changed(ice::CandidatePtr, ice::CandidatePtr) { co_return; }

// Builds the connection on the strand: certificate, ICE agent.
rt::awaitable<rt::Result<std::shared_ptr<PeerConnection::Impl>>> create_impl(asio::any_io_executor strand,
                                                                              Configuration config) {
  auto impl = std::make_shared<PeerConnection::Impl>();
  impl->strand = strand;

  ice::AgentConfig ac;
  for (const auto& server : config.ice_servers) {
    for (const auto& text : server.urls) {
      auto url = ice::Url::parse_url(text);
      if (!url) co_return rt::fail("invalid ICE server URL \"" + text + "\": " + url.error().to_string());
      if (url->scheme == ice::SchemeType::Turn || url->scheme == ice::SchemeType::Turns) {
        if (server.username.empty() || server.credential.empty())
          co_return rt::fail("TURN server \"" + text + "\" needs a user name and a credential");
        url->username = server.username;
        url->password = server.credential;
      }
      ac.urls.push_back(url.value());
    }
  }
  ac.network_types = {ice::NetworkType::Udp4, ice::NetworkType::Udp6};
  if (config.ice_transport_policy == IceTransportPolicy::relay) ac.candidate_types = {ice::CandidateType::Relay};
  ac.multicast_dns_mode = config.multicast_dns ? ice::MulticastDnsMode::QueryOnly : ice::MulticastDnsMode::Disabled;
  ac.net = config.net;
  ac.include_loopback = config.include_loopback;

  auto cert = Certificate::generate();
  if (!cert) co_return cert.failure();
  impl->certificate = cert.value();

  auto agent = co_await ice::Agent::create(std::move(ac));
  if (!agent) co_return rt::fail(agent.error().to_string());
  impl->agent = agent.value();
  impl->cname = ice::rand::generate_crypto_random_string(16, ice::rand::RUNES_ALPHA);
  impl->config = std::move(config);
  co_return impl;
}

}  // namespace

rt::awaitable<rt::Result<void>> PeerConnection::Impl::set_remote_description(SessionDescription offer) {
  if (closed) co_return rt::fail(kClosed);
  if (offer.type != SdpType::offer) co_return rt::fail("only an offer can be the remote description");
  {
    std::lock_guard lock(mutex);
    if (remote) co_return rt::fail("renegotiation is not supported");
  }
  auto creds = sdp::ice_credentials(offer.parsed);
  if (!creds) co_return creds.failure();
  auto fp = sdp::fingerprint(offer.parsed);
  if (!fp) co_return fp.failure();
  auto setup = sdp::setup(offer.parsed);
  if (!setup) co_return setup.failure();
  auto lines = sdp::candidates(offer.parsed);
  {
    std::lock_guard lock(mutex);
    remote = std::move(offer);
  }
  // The offer's own candidates (RFC 8839 §4.2.1); one that does not read is skipped, like a bad
  // trickled one would be refused without harming the rest.
  for (const auto& line : lines) (void)add_candidate_text(line.candidate);
  co_return rt::ok();
}

rt::awaitable<rt::Result<SessionDescription>> PeerConnection::Impl::create_answer() {
  if (closed) co_return rt::fail(kClosed);
  std::optional<SessionDescription> offer;
  std::vector<std::shared_ptr<RtpSender>> list;
  {
    std::lock_guard lock(mutex);
    offer = remote;
    list = senders;
  }
  if (!offer) co_return rt::fail("no remote offer to answer");
  auto creds = co_await agent->get_local_user_credentials();
  sdp::LocalParameters lp;
  lp.ice.ufrag = creds.first;
  lp.ice.pwd = creds.second;
  lp.fingerprint = certificate->fingerprint();
  for (const auto& s : list) {
    sdp::LocalTrack t;
    const auto& codec = s->track()->codec();
    t.mime_type = codec.mime_type;
    t.clock_rate = codec.clock_rate;
    t.channels = codec.channels;
    t.fmtp = codec.sdp_fmtp_line;
    t.track_id = s->track()->id();
    t.stream_id = s->track()->stream_id();
    t.ssrc = s->ssrc();
    t.cname = s->cname();
    lp.tracks.push_back(std::move(t));
  }
  lp.data_channel = true;
  lp.session_id = ice::rand::random_u64() >> 2;
  auto built = sdp::build_answer(offer->parsed, lp);
  if (!built) co_return built.failure();
  auto text = built->sdp;
  auto desc = SessionDescription::parse(SdpType::answer, std::move(text));
  if (!desc) co_return desc.failure();
  answer = std::move(built.value());
  co_return std::move(desc.value());
}

rt::awaitable<rt::Result<void>> PeerConnection::Impl::set_local_description(SessionDescription desc) {
  if (closed) co_return rt::fail(kClosed);
  if (desc.type != SdpType::answer) co_return rt::fail("only an answer can be the local description");
  if (!answer) co_return rt::fail("no answer has been created");
  if (negotiated) co_return rt::fail("renegotiation is not supported");
  std::vector<std::shared_ptr<RtpSender>> list;
  {
    std::lock_guard lock(mutex);
    local = std::move(desc);
    list = senders;
  }
  for (const auto& m : answer->media) {
    if (!m.track || *m.track < 0 || static_cast<std::size_t>(*m.track) >= list.size()) continue;
    auto& s = list[static_cast<std::size_t>(*m.track)];
    NegotiatedCodec n;
    n.mid = m.mid;
    n.payload_type = m.payload_type;
    n.clock_rate = s->track()->codec().clock_rate != 0 ? s->track()->codec().clock_rate : 90000;
    n.rtcp_rsize = m.rtcp_rsize;
    n.playout_delay_id = m.playout_delay_id;
    s->set_negotiated(n);
  }
  negotiated = true;

  std::weak_ptr<Impl> weak = weak_from_this();
  agent->on_candidate([weak](ice::CandidatePtr c) { return local_candidate(weak, std::move(c)); });
  auto gathering = agent->gather_candidates();
  if (!gathering) co_return rt::fail(gathering.error().to_string());
  // The checks start in the background; the answer's caller goes on at once.
  rt::spawn(strand, [self = shared_from_this()]() -> rt::awaitable<void> { co_await self->run_checks(); });
  co_return rt::ok();
}

rt::awaitable<void> PeerConnection::Impl::run_checks() {
  if (closed) co_return;
  std::weak_ptr<Impl> weak = weak_from_this();
  agent->on_connection_state_change([weak](ice::ConnectionState st) { return ice_state_changed(weak, st); });
  agent->on_selected_candidate_pair_change(
      [](const ice::CandidatePtr& l, const ice::CandidatePtr& r) { return selected_pair_changed(l, r); });

  sdp::IceCredentials creds;
  {
    std::lock_guard lock(mutex);
    auto c = sdp::ice_credentials(remote->parsed);
    if (c) creds = c.value();
  }
  auto channel = rt::channel<ice::Unit>(1);
  cancel_tx = std::move(channel.first);
  const bool controlling = answer->ice_controlling;
  // RFC 8445 §6.1.1: controlled, unless the offerer is a lite agent.
  auto conn = co_await start_checks(agent, controlling, std::move(channel.second), creds.ufrag, creds.pwd);
  if (closed) co_return;
  if (!conn) {
    // Checks that could not even start leave the connection with no way forward.
    ice_state = ice::ConnectionState::Failed;
    update_state();
    co_return;
  }
  build_transports(conn.value());
}

void PeerConnection::Impl::build_transports(std::shared_ptr<ice::AgentConn> conn) {
  std::string remote_fp;
  {
    std::lock_guard lock(mutex);
    auto fp = sdp::fingerprint(remote->parsed);
    if (fp) remote_fp = fp->text();
  }
  // RFC 8842 §5.3: "active" in our answer makes us the DTLS client.
  const DtlsRole role = answer->setup == sdp::Setup::active ? DtlsRole::client : DtlsRole::server;
  std::weak_ptr<Impl> weak = weak_from_this();

  link = std::make_shared<IceLink>(strand, std::move(conn));
  demux = std::make_unique<Demultiplexer>(*link);
  dtls = DtlsTransport::create(strand, demux->dtls(), certificate, role, remote_fp, config.dtls);
  SctpOptions sctp_options;  // our port and our maximum stay as our answer wrote them
  sctp_options.remote_port = answer->remote_sctp_port.value_or(sctp_options.remote_port);
  sctp_options.remote_max_message_size = answer->remote_max_message_size;
  sctp_options.send_buffer = config.data_channel_send_buffer;
  sctp = SctpTransport::create(strand, *dtls, sctp_options);
  channels = DataChannels::create(strand, *sctp, role);
  channels->on_data_channel([weak](std::shared_ptr<DataChannel> ch) {
    if (auto self = weak.lock(); self && !self->closed) self->emit_channel(std::move(ch));
  });
  dtls->on_state([weak](DtlsState st) {
    auto self = weak.lock();
    if (!self || self->closed) return;
    self->dtls_state = st;
    if (st == DtlsState::connected) {
      // "connected" means SRTP keys in place too.
      if (!self->start_media()) self->dtls_state = DtlsState::failed;
      else self->sctp->start();
    }
    self->update_state();
  });
  link->start();
  dtls->start();
  dtls_state = dtls->state();
  update_state();
}

rt::awaitable<rt::Result<void>> PeerConnection::Impl::add_ice_candidate(IceCandidateInit candidate) {
  if (closed) co_return rt::fail(kClosed);
  {
    std::lock_guard lock(mutex);
    if (!remote) co_return rt::fail("no remote description");
  }
  co_return add_candidate_text(candidate.candidate);
}

rt::awaitable<void> PeerConnection::Impl::close() {
  if (closed) co_return;
  closed = true;
  // Releasing the cancel sender ends a dial or accept still waiting for a pair.
  cancel_tx.reset();
  if (channels) channels->stop();
  if (media) media->stop();
  {
    // Stopped senders end their RTCP readers.
    std::lock_guard lock(mutex);
    for (const auto& s : senders)
      if (s->media()) s->media()->close();
  }
  if (sctp) sctp->stop();
  if (dtls) dtls->stop();  // close_notify, when connected
  if (link) {
    co_await link->flush(std::chrono::milliseconds(100));
    link->stop();
  }
  auto r = co_await agent->close();
  (void)r;
  state.store(PeerConnectionState::closed);
  StateCallback cb;
  {
    std::lock_guard lock(mutex);
    cb = std::move(on_state);
    // The callbacks often hold the connection; dropping them here breaks that cycle.
    on_candidate = {};
    on_channel = {};
    on_state = {};
  }
  if (cb) cb(PeerConnectionState::closed);
}

// ---- PeerConnection ---------------------------------------------------------------------------

namespace {

// Runs the connection's operation `fn` on its strand and resumes the caller on its own executor;
// `impl` keeps the connection alive until the operation has ended.
template <class T, class... Params>
rt::awaitable<T> call_on_strand(std::shared_ptr<PeerConnection::Impl> impl,
                                rt::awaitable<T> (PeerConnection::Impl::*fn)(Params...),
                                std::type_identity_t<Params>... args) {
  auto op = ((*impl).*fn)(std::move(args)...);
  co_return co_await on_strand(impl->strand, std::move(op));
}

}  // namespace

PeerConnection::PeerConnection() = default;

PeerConnection::~PeerConnection() {
  if (!impl_ || impl_->close_started.exchange(true)) return;
  // Dropped without close: the agent's tasks and sockets still need stopping.
  rt::spawn(impl_->strand, [impl = impl_]() -> rt::awaitable<void> { co_await impl->close(); });
}

rt::awaitable<rt::Result<std::shared_ptr<PeerConnection>>> PeerConnection::create(asio::any_io_executor executor,
                                                                                 Configuration config) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto op = create_impl(strand, std::move(config));
  auto impl = co_await on_strand(strand, std::move(op));
  if (!impl) co_return impl.failure();
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->impl_ = std::move(impl.value());
  co_return pc;
}

rt::Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<SampleTrack> track) {
  if (!track) return rt::fail("no track");
  std::lock_guard lock(impl_->mutex);
  if (impl_->close_started) return rt::fail(kClosed);
  if (impl_->remote) return rt::fail("tracks must be added before the offer is applied");
  for (const auto& s : impl_->senders)
    if (s->track() == track) return rt::fail("the track has been added already");
  std::uint32_t ssrc = 0;
  do {
    ssrc = static_cast<std::uint32_t>(ice::rand::random_u64());
    for (const auto& s : impl_->senders)
      if (s->ssrc() == ssrc) ssrc = 0;
  } while (ssrc == 0);
  auto sender = std::make_shared<RtpSender>(std::move(track), ssrc, impl_->cname);
  impl_->senders.push_back(sender);
  return sender;
}

rt::awaitable<rt::Result<void>> PeerConnection::set_remote_description(SessionDescription offer) {
  return call_on_strand(impl_, &Impl::set_remote_description, std::move(offer));
}

rt::awaitable<rt::Result<SessionDescription>> PeerConnection::create_answer() {
  return call_on_strand(impl_, &Impl::create_answer);
}

rt::awaitable<rt::Result<void>> PeerConnection::set_local_description(SessionDescription answer) {
  return call_on_strand(impl_, &Impl::set_local_description, std::move(answer));
}

rt::awaitable<rt::Result<void>> PeerConnection::add_ice_candidate(IceCandidateInit candidate) {
  return call_on_strand(impl_, &Impl::add_ice_candidate, std::move(candidate));
}

rt::awaitable<void> PeerConnection::close() {
  auto impl = impl_;
  impl->close_started = true;
  auto op = impl->close();
  co_await rt::on(impl->strand, std::move(op));
}

void PeerConnection::on_ice_candidate(CandidateCallback cb) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_candidate = std::move(cb);
}
void PeerConnection::on_connection_state_change(StateCallback cb) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_state = std::move(cb);
}
void PeerConnection::on_data_channel(DataChannelCallback cb) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_channel = std::move(cb);
}

PeerConnectionState PeerConnection::connection_state() const { return impl_->state.load(); }

std::optional<SessionDescription> PeerConnection::remote_description() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->remote;
}
std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->local;
}
std::vector<std::shared_ptr<RtpSender>> PeerConnection::senders() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->senders;
}
const asio::any_io_executor& PeerConnection::executor() const { return impl_->strand; }

}  // namespace rtc
