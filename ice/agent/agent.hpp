#pragma once
// The ICE agent (RFC 8445) as the WebRTC stack uses it, one per peer connection:
//
//   auto agent = co_await ice::Agent::create(config);          // on a strand
//   agent->add_remote_candidate(c);                             // the offer's candidates
//   auto [ufrag, pwd] = co_await agent->get_local_user_credentials();
//   agent->on_candidate(h);  agent->gather_candidates();
//   agent->on_connection_state_change(h);  agent->on_selected_candidate_pair_change(h);
//   auto conn = co_await agent->accept(std::move(cancel_rx), remote_ufrag, remote_pwd);   // or dial
//   ... DTLS over *conn ...
//   co_await agent->close();
//
// Every operation must be awaited on the executor the agent was created on, which must be a strand
// or a single-threaded io_context (the agent's sockets are Asio objects).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ice/agent/agent_config.hpp"
#include "ice/agent/agent_internal.hpp"
#include "ice/agent/agent_transport.hpp"
#include "ice/error.hpp"
#include "ice/external_ip_mapper.hpp"
#include "ice/mdns.hpp"
#include "ice/state.hpp"

namespace ice {

struct GatherCandidatesInternalParams;
struct GatherCandidatesLocalParams;
struct GatherCandidatesSrflxParams;
struct GatherCandidatesSrflxMappedParams;

class Agent {
 public:
  // Validates the configuration, opens the mDNS connection, builds the shared state with the
  // default timings, starts the handler forwarders and sets the first local credentials.
  static rt::awaitable<Result<std::shared_ptr<Agent>>> create(AgentConfig config);
  ~Agent();

  // Handlers; may be set at any time and replaced. An event that arrives while no handler is set
  // is dropped, not kept for a later one.
  void on_connection_state_change(OnConnectionStateChangeHdlrFn f);
  void on_selected_candidate_pair_change(OnSelectedCandidatePairChangeHdlrFn f);
  void on_candidate(OnCandidateHdlrFn f);

  // (local username fragment, local password)
  rt::awaitable<std::pair<std::string, std::string>> get_local_user_credentials();
  rt::awaitable<std::vector<CandidatePtr>> get_local_candidates();
  rt::awaitable<Result<void>> set_remote_credentials(std::string remote_ufrag, std::string remote_pwd);
  // Returns at once; the candidate is stored (after an mDNS look-up for a ".local" host) by a task.
  Result<void> add_remote_candidate(CandidatePtr c);

  // Starts the checks as the controlling (dial) or controlled (accept) agent and waits for the
  // first selected pair, or for `cancel_rx` to deliver or close (ErrCanceledByCaller).
  rt::awaitable<Result<std::shared_ptr<AgentConn>>> dial(rt::Receiver<Unit> cancel_rx, std::string remote_ufrag,
                                                        std::string remote_pwd);
  rt::awaitable<Result<std::shared_ptr<AgentConn>>> accept(rt::Receiver<Unit> cancel_rx, std::string remote_ufrag,
                                                          std::string remote_pwd);

  // New local credentials (empty ones are generated); forgets remote credentials, pending checks,
  // pairs and candidates. Refused while gathering and once closed.
  rt::awaitable<Result<void>> restart(std::string ufrag, std::string pwd);
  // Closes the mDNS connection, stops gathering and the checks, closes every candidate and the
  // AgentConn. ErrClosed the second time.
  rt::awaitable<Result<void>> close();
  rt::awaitable<void> close_multicast_conn();

  // Starts gathering in the background (the gathering state must be New and a candidate handler
  // registered); candidates and then a null end-of-gathering mark reach the candidate handler.
  Result<void> gather_candidates();
  GatheringState gathering_state() const { return gathering_state_from_u8(gathering_state_cell->load()); }

  // ---- internals, shared with the gathering tasks ---------------------------------------------
  // A remote ".local" host candidate: joins the look-up of its name, or starts one while fewer than
  // max_pending_multicast_dns_names are running; otherwise (or once failed or closed) dropped.
  void add_multicast_candidate(CandidatePtr c);
  // Asks for `name` until it is answered, the connection closes or `cancel` fires, then adds the
  // look-up's candidates with the answer.
  static rt::awaitable<void> resolve_and_add_multicast_candidate(std::shared_ptr<AgentInternal> ai,
                                                                 MdnsConnPtr mdns_conn, std::string name,
                                                                 std::string key, std::shared_ptr<MdnsLookup> lookup,
                                                                 net::Cancel cancel);
  static rt::awaitable<void> gather_candidates_internal(std::shared_ptr<GatherCandidatesInternalParams> params);
  static rt::awaitable<void> set_gathering_state(
      std::shared_ptr<rt::Locked<std::optional<rt::Sender<CandidatePtr>>>> candidate_tx,
      std::shared_ptr<std::atomic<uint8_t>> gathering_state, GatheringState new_state);
  static rt::awaitable<void> gather_candidates_local(std::shared_ptr<GatherCandidatesLocalParams> params);
  static rt::awaitable<void> gather_candidates_srflx(std::shared_ptr<GatherCandidatesSrflxParams> params);
  static rt::awaitable<void> gather_candidates_srflx_mapped(std::shared_ptr<GatherCandidatesSrflxMappedParams> params);
  static rt::awaitable<void> gather_candidates_relay(std::vector<Url> urls, std::shared_ptr<net::Net> net,
                                                     std::shared_ptr<AgentInternal> agent_internal,
                                                     GatherTimings timings);

  std::shared_ptr<AgentInternal> internal;
  UdpNetwork udp_network;
  std::shared_ptr<InterfaceFilterFn> interface_filter;
  std::shared_ptr<IpFilterFn> ip_filter;
  MulticastDnsMode mdns_mode = MulticastDnsMode::Disabled;
  std::string mdns_name;
  std::optional<MdnsConnPtr> mdns_conn;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<const ExternalIpMapper> ext_ip_mapper;  // null: no 1:1 NAT mapping
  std::shared_ptr<std::atomic<uint8_t>> gathering_state_cell = std::make_shared<std::atomic<uint8_t>>(0);
  std::vector<CandidateType> candidate_types;
  std::vector<Url> urls;
  std::vector<NetworkType> network_types;
  bool include_loopback = false;
  GatherTimings gather_timings;

 private:
  rt::awaitable<Result<std::shared_ptr<AgentConn>>> start_and_wait(bool controlling, rt::Receiver<Unit> cancel_rx,
                                                                   std::string remote_ufrag, std::string remote_pwd);
};

}  // namespace ice
