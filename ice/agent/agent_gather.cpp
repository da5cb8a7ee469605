#include "ice/agent/agent_gather.hpp"

#include "ice/candidate/candidate_host.hpp"
#include "ice/log.hpp"
#include "ice/util/util.hpp"
#include "net/net.hpp"
#include "rt/event.hpp"

namespace ice {

Result<void> Agent::gather_candidates() {
  if (gathering_state() != GatheringState::New) return rt::fail(Error(ErrorKind::ErrMultipleGatherAttempted));
  if (!internal->on_candidate_hdlr.load()) return rt::fail(Error(ErrorKind::ErrNoOnCandidateHandler));
  // The test of New and the move to Gathering are one step, so a second call made before the
  // task has started is refused too.
  uint8_t expected = uint8_t(GatheringState::New);
  if (!gathering_state_cell->compare_exchange_strong(expected, uint8_t(GatheringState::Gathering))) {
    return rt::fail(Error(ErrorKind::ErrMultipleGatherAttempted));
  }
  auto p = std::make_shared<GatherCandidatesInternalParams>();
  p->candidate_types = candidate_types;
  p->urls = urls;
  p->network_types = network_types;
  p->mdns_mode = mdns_mode;
  p->mdns_name = mdns_name;
  p->net = net;
  p->interface_filter = interface_filter;
  p->ip_filter = ip_filter;
  p->ext_ip_mapper = ext_ip_mapper;
  p->agent_internal = internal;
  p->gathering_state = gathering_state_cell;
  p->chan_candidate_tx = internal->candidate_tx;
  p->udp_network = udp_network;
  p->include_loopback = include_loopback;
  p->timings = gather_timings;
  internal->spawn(gather_candidates_internal(std::move(p)));
  return {};
}

rt::awaitable<void> Agent::set_gathering_state(
    std::shared_ptr<rt::Locked<std::optional<rt::Sender<CandidatePtr>>>> candidate_tx,
    std::shared_ptr<std::atomic<uint8_t>> gathering_state, GatheringState new_state) {
  if (new_state == GatheringState::Complete &&
      gathering_state_from_u8(gathering_state->load()) != GatheringState::Complete) {
    auto g = co_await candidate_tx->lock();
    if (*g) {
      auto r = co_await (*g)->send(CandidatePtr{});
      (void)r;
    }
  }
  gathering_state->store(uint8_t(new_state));
}

namespace gather {

rt::awaitable<void> run_and_done(rt::awaitable<void> task, std::shared_ptr<rt::WaitGroup> wg) {
  try {
    co_await std::move(task);
  } catch (const std::exception& x) {
    log::error(log::fmt("ice gatherer failed: {}", x.what()));
  }
  wg->done();
}

rt::awaitable<void> until_closed(std::shared_ptr<AgentInternal> ai) { co_await ai->closed_event.wait(); }

std::string host_port(const Url& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

}  // namespace gather

using gather::run_and_done;

rt::awaitable<void> Agent::gather_candidates_internal(std::shared_ptr<GatherCandidatesInternalParams> p) {
  co_await set_gathering_state(p->chan_candidate_tx, p->gathering_state, GatheringState::Gathering);
  auto wg = std::make_shared<rt::WaitGroup>();
  auto& ai = *p->agent_internal;
  for (auto t : p->candidate_types) {
    switch (t) {
      case CandidateType::Host: {
        auto lp = std::make_shared<GatherCandidatesLocalParams>();
        lp->network_types = p->network_types;
        lp->mdns_mode = p->mdns_mode;
        lp->mdns_name = p->mdns_name;
        lp->net = p->net;
        lp->interface_filter = p->interface_filter;
        lp->ip_filter = p->ip_filter;
        lp->ext_ip_mapper = p->ext_ip_mapper;
        lp->agent_internal = p->agent_internal;
        lp->udp_network = p->udp_network;
        lp->include_loopback = p->include_loopback;
        wg->add(1);
        ai.spawn(run_and_done(gather_candidates_local(std::move(lp)), wg));
        break;
      }
      case CandidateType::ServerReflexive: {
        auto sp = std::make_shared<GatherCandidatesSrflxParams>();
        sp->urls = p->urls;
        sp->network_types = p->network_types;
        sp->port_max = p->udp_network.port_max;
        sp->port_min = p->udp_network.port_min;
        sp->net = p->net;
        sp->agent_internal = p->agent_internal;
        sp->timeout = p->timings.stun_response;
        wg->add(1);
        ai.spawn(run_and_done(gather_candidates_srflx(std::move(sp)), wg));
        if (p->ext_ip_mapper && p->ext_ip_mapper->candidate_type == CandidateType::ServerReflexive) {
          auto mp = std::make_shared<GatherCandidatesSrflxMappedParams>();
          mp->network_types = p->network_types;
          mp->port_max = p->udp_network.port_max;
          mp->port_min = p->udp_network.port_min;
          mp->ext_ip_mapper = p->ext_ip_mapper;
          mp->net = p->net;
          mp->agent_internal = p->agent_internal;
          wg->add(1);
          ai.spawn(run_and_done(gather_candidates_srflx_mapped(std::move(mp)), wg));
        }
        break;
      }
      case CandidateType::Relay:
        wg->add(1);
        ai.spawn(run_and_done(gather_candidates_relay(p->urls, p->net, p->agent_internal, p->timings), wg));
        break;
      default:
        break;
    }
  }
  co_await wg->wait();
  co_await set_gathering_state(p->chan_candidate_tx, p->gathering_state, GatheringState::Complete);
}

rt::awaitable<void> Agent::gather_candidates_local(std::shared_ptr<GatherCandidatesLocalParams> p) {
  auto& ai = *p->agent_internal;
  auto ips = co_await util::local_interfaces(p->net, p->interface_filter, p->ip_filter, p->network_types,
                                             p->include_loopback);
  for (const auto& ip : ips) {
    // Closing the agent stops gathering: nothing more is opened once it is closed.
    if (ai.is_closed()) co_return;
    std::string address;
    if (p->mdns_mode == MulticastDnsMode::QueryAndGather) {
      address = p->mdns_name;
    } else {
      net::IpAddr mapped = ip;
      if (p->ext_ip_mapper && p->ext_ip_mapper->candidate_type == CandidateType::Host) {
        auto ext = p->ext_ip_mapper->find_external_ip(ip.to_string());
        if (ext) {
          mapped = *ext;
        } else {
          log::warning(log::fmt("[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}", ai.get_name(),
                                ip.to_string()));
        }
      }
      address = mapped.to_string();
    }
    const std::string network = "udp";
    auto conn = co_await util::listen_udp_in_port_range(p->net, p->udp_network.port_max, p->udp_network.port_min,
                                                        net::SocketAddr(ip, 0));
    if (!conn) {
      log::warning(log::fmt("[{}]: could not listen {} {}: {}", ai.get_name(), network, ip.to_string(),
                            conn.error().to_string()));
      continue;
    }
    auto laddr = (*conn)->local_addr();
    if (!laddr) {
      log::warning(log::fmt("[{}]: could not get local addr: {}", ai.get_name(), laddr.error().text()));
      auto r = co_await (*conn)->close();
      (void)r;
      continue;
    }
    CandidateHostConfig cfg;
    cfg.base_config.network = network;
    cfg.base_config.address = address;
    cfg.base_config.port = laddr->port;
    cfg.base_config.component = 1;
    cfg.base_config.conn = *conn;
    auto c = cfg.new_candidate_host();
    if (!c) {
      log::warning(log::fmt("[{}]: Failed to create host candidate: {} {} {}: {}", ai.get_name(), network, address,
                            laddr->port, c.error().to_string()));
      auto r = co_await (*conn)->close();
      (void)r;
      continue;
    }
    if (p->mdns_mode == MulticastDnsMode::QueryAndGather) {
      auto r = (*c)->set_ip(ip);
      (void)r;
    }
    auto r = co_await ai.add_candidate(*c);
    (void)r;
  }
}

}  // namespace ice
