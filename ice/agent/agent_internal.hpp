#pragma once
// AgentInternal: the shared state of one ICE agent (RFC 8445) and the engine's operations.
//
// The Agent, the two handler forwarders, the check loop, the receive loops and the gathering tasks
// each hold a shared pointer to it. All of them run on the agent's executor (`executor`), which
// must be a strand or a single-threaded io_context: the candidates' sockets are Asio objects.
//
// The engine never calls the WebRTC stack directly: state changes, gathered candidates (then the
// end-of-gathering mark, a null candidate) and selected-pair changes go through capacity-1
// channels to two forwarder tasks, which call the registered handlers. Every channel's only sender
// sits in a slot behind its own FIFO async mutex; a channel is closed by taking the sender out of
// its slot and releasing it.
//
// Which file implements what:
//   agent_internal.cpp         construction, forwarders, get_name, spawn, candidate tables, pairs,
//                              connection state, selected pair, set_remote_credentials, close
//   agent_internal_checks.cpp  the check loop and keepalive, the receive loop, inbound STUN,
//                              binding requests and responses
//   agent_selector.cpp         the controlling and controlled roles (ControllingSelector,
//                              ControlledSelector, nominate_pair)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "ice/agent/agent_config.hpp"
#include "ice/agent/agent_transport.hpp"
#include "ice/agent/receipt_times.hpp"
#include "ice/candidate/candidate.hpp"
#include "ice/error.hpp"
#include "ice/state.hpp"
#include "net/addr.hpp"
#include "net/cancel.hpp"
#include "net/swap_cell.hpp"
#include "rt/channel.hpp"
#include "rt/event.hpp"
#include "rt/mutex.hpp"
#include "stun/message.hpp"

namespace ice {

using CandidatePtr = std::shared_ptr<Candidate>;
using MonoTime = std::chrono::steady_clock::time_point;
using Unit = std::monostate;

// Handlers of the WebRTC stack; each call returns an operation that the forwarder awaits.
using OnConnectionStateChangeHdlrFn = std::function<rt::awaitable<void>(ConnectionState)>;
using OnSelectedCandidatePairChangeHdlrFn =
    std::function<rt::awaitable<void>(const CandidatePtr& local, const CandidatePtr& remote)>;
// A gathered local candidate, or null for the end of gathering.
using OnCandidateHdlrFn = std::function<rt::awaitable<void>(CandidatePtr)>;

// A handler behind its own mutex (calls of one handler never overlap), in a lock-free cell.
template <class F>
using HandlerSlot = net::SwapCell<rt::Locked<F>>;

struct UfragPwd {
  std::string local_ufrag;
  std::string local_pwd;
  std::string remote_ufrag;
  std::string remote_pwd;
};

// One sent connectivity check, matched with its success response for a limited time.
struct BindingRequest {
  MonoTime timestamp;
  stun::TransactionId transaction_id{};
  net::SocketAddr destination;
  bool is_use_candidate = false;
};

// Local or remote candidates by network type, each list in the order of adding. Candidates are
// paired only within one network type.
using CandidateTable = std::map<NetworkType, std::vector<CandidatePtr>>;

// One remote ".local" name being resolved, with the candidates that carry it. Candidates with the
// same name share one look-up, so a peer repeating a name does not multiply the questions.
struct MdnsLookup {
  std::vector<CandidatePtr> candidates;
};

// The look-ups of one agent, by lower-case name (mDNS names compare without case).
struct MdnsLookups {
  std::map<std::string, std::shared_ptr<MdnsLookup>> pending;
  // Fired when the agent fails or closes, which ends every question; a fresh one takes its place.
  net::Cancel cancel;
};

// Why a remote candidate's address can never be a peer: null when it can be. Multicast (224/4,
// ff00::/8), the IPv4 broadcast address and the unspecified addresses, also as IPv4-mapped IPv6.
const char* refused_remote_address_kind(const net::IpAddr& ip);

// A one-shot signal whose receivers learn that it fired when the sender is released (the started
// signal of the checks, the closed signal of a candidate).
using SignalRx = std::shared_ptr<rt::Event>;

class AgentInternal : public std::enable_shared_from_this<AgentInternal> {
 public:
  // The receiving ends that the forwarders take (AgentInternal::create).
  struct Receivers {
    rt::Receiver<ConnectionState> state_rx;
    rt::Receiver<CandidatePtr> candidate_rx;
    rt::Receiver<Unit> selected_pair_changed_rx;
  };
  struct Created {
    std::shared_ptr<AgentInternal> internal;
    Receivers receivers;
  };

  // ---- construction, forwarders, names (agent_internal.cpp) -----------------------------------
  // Channels, tie-breaker, role and lite flags, start time, AgentConn; every timing field zero
  // (Agent::create fills them before the record is shared).
  static Created create(const AgentConfig& config, boost::asio::any_io_executor executor);
  AgentInternal(const AgentConfig& config, boost::asio::any_io_executor executor);
  AgentInternal(const AgentInternal&) = delete;
  AgentInternal& operator=(const AgentInternal&) = delete;

  // Spawns forwarder A (selected pair) and forwarder B (state and candidates); returns at once.
  static void start_on_connection_state_change_routine(std::shared_ptr<AgentInternal> ai, Receivers receivers);
  // "controlling" or "controlled", from the role flag at this moment.
  std::string get_name() const;
  // Runs `task` detached on the agent's executor; an escaping exception is caught and logged.
  void spawn(rt::awaitable<void> task);

  // ---- candidates, pairs, connection state (agent_internal.cpp) -------------------------------
  // Starts the candidate's receive loop, stores it (a duplicate is closed; so is every candidate
  // added once the agent is closed), pairs it with the remote candidates of its network type,
  // requests a check and announces it on the candidate channel. Always succeeds.
  rt::awaitable<Result<void>> add_candidate(CandidatePtr c);
  // Stores a remote candidate (an equal one is ignored), pairs it and requests a check. One at an
  // address no peer can have (refused_remote_address_kind) is dropped with a warning.
  rt::awaitable<void> add_remote_candidate(CandidatePtr c);
  // The first remote candidate of the network type whose address text and port match.
  rt::awaitable<CandidatePtr> find_remote_candidate(NetworkType network_type, net::SocketAddr addr);
  // RFC 8445 §6.1.2.5: a full checklist keeps its highest-priority pairs. The new pair takes the
  // place of the lowest-priority one when it ranks above it, and is dropped otherwise; the selected
  // pair, the nominated one and pairs that have succeeded are never pruned.
  rt::awaitable<void> add_pair(CandidatePtr local, CandidatePtr remote);
  rt::awaitable<PairPtr> find_pair(const CandidatePtr& local, const CandidatePtr& remote);
  // Closes and forgets every local, then every remote candidate.
  rt::awaitable<void> delete_all_candidates();
  // Acts only on a real change; Failed first deletes every candidate, and Failed or Closed ends the
  // mDNS look-ups. Load, compare, store and the send on the state channel are one step under the
  // state slot's lock, and Closed is final.
  rt::awaitable<void> update_connection_state(ConnectionState new_state);
  // null: empties the selected-pair slot and nothing else. A pair: nominated, stored, Connected,
  // one selected-pair-changed item, and the connected signal released (first time only).
  rt::awaitable<void> set_selected_pair(PairPtr pair);

  // ---- life cycle (agent_internal.cpp) -----------------------------------------------------------
  Result<void> validate_remote_credentials(const std::string& remote_ufrag, const std::string& remote_pwd) const;
  rt::awaitable<Result<void>> set_remote_credentials(std::string remote_ufrag, std::string remote_pwd);
  // The second half of Agent::close: done channel, candidates, started signal, packet buffer,
  // Closed, the forwarders' channels, the done flag. ErrClosed when already closed.
  rt::awaitable<Result<void>> close();
  bool is_closed() const { return closed.load(); }
  // Fires the look-ups' cancel and forgets them (their candidates are dropped).
  void stop_mdns_lookups();
  ConnectionState connection_state_now() const { return connection_state_from_u8(connection_state.load()); }

  // ---- the check loop and keepalive (agent_internal_checks.cpp) --------------------------------
  rt::awaitable<Result<void>> start_connectivity_checks(bool is_controlling, std::string remote_ufrag,
                                                        std::string remote_pwd);
  // The start step of the role the flag names (ControllingSelector / ControlledSelector).
  rt::awaitable<void> start();
  // Creates the check-loop task (once per agent) and returns without waiting for it.
  rt::awaitable<void> connectivity_checks();
  // One tick. `last_connection_state` and `checking_start` belong to the loop.
  rt::awaitable<void> contact(ConnectionState& last_connection_state, MonoTime& checking_start);
  rt::awaitable<void> contact_candidates();
  // True when a pair is selected (its liveness decides Connected, Disconnected or Failed).
  rt::awaitable<bool> validate_selected_pair();
  rt::awaitable<void> check_keepalive();
  rt::awaitable<void> ping_all_candidates();
  rt::awaitable<void> ping_candidate(CandidatePtr local, CandidatePtr remote);
  // A try-send on the force-contact channel; never waits.
  void request_connectivity_check();
  bool is_nominatable(const Candidate& c) const;

  // ---- the receive loop and STUN (agent_internal_checks.cpp) ----------------------------------
  // The task body of a local candidate's receive loop, spawned by add_candidate. `started_rx` is
  // null when the checks had already started; `closed_rx` fires when the candidate is closed.
  static rt::awaitable<void> recv_loop(std::shared_ptr<AgentInternal> ai, CandidatePtr local, SignalRx closed_rx,
                                       SignalRx started_rx, std::shared_ptr<net::Conn> conn,
                                       net::SocketAddr local_addr);
  rt::awaitable<void> handle_inbound_candidate_msg(CandidatePtr local, std::span<const uint8_t> buf,
                                                   net::SocketAddr src_addr, net::SocketAddr local_addr);
  rt::awaitable<void> handle_inbound(stun::Message m, CandidatePtr local, net::SocketAddr remote);
  rt::awaitable<bool> validate_non_stun_traffic(const CandidatePtr& local, net::SocketAddr remote);
  // Records a receipt from a remote candidate: its wall-clock time and the monotonic one.
  void note_received(const CandidatePtr& remote);
  rt::awaitable<void> send_binding_request(const stun::Message& m, CandidatePtr local, CandidatePtr remote);
  rt::awaitable<void> send_binding_success(const stun::Message& m, CandidatePtr local, CandidatePtr remote);
  rt::awaitable<void> send_stun(const stun::Message& m, const CandidatePtr& local, const CandidatePtr& remote);
  rt::awaitable<void> invalidate_pending_binding_requests(MonoTime filter_time);
  rt::awaitable<std::optional<BindingRequest>> handle_inbound_binding_success(stun::TransactionId id);

  // ---- nomination (agent_selector.cpp) ----------------------------------------------------------
  rt::awaitable<void> nominate_pair();

  // ---- fields ------------------------------------------------------------------------------------
  const boost::asio::any_io_executor executor;

  // Timings: filled by Agent::create before the record is shared, read without a lock after.
  Duration host_acceptance_min_wait = Duration::zero();
  Duration srflx_acceptance_min_wait = Duration::zero();
  Duration prflx_acceptance_min_wait = Duration::zero();
  Duration relay_acceptance_min_wait = Duration::zero();
  Duration disconnected_timeout = Duration::zero();
  Duration failed_timeout = Duration::zero();
  Duration keepalive_interval = Duration::zero();
  Duration check_interval = Duration::zero();
  Duration max_binding_request_timeout = defaults::kMaxBindingRequestTimeout;
  uint16_t max_binding_requests = 0;
  uint32_t max_checklist_pairs = defaults::kMaxChecklistPairs;
  uint32_t max_remote_candidates = defaults::kMaxRemoteCandidates;
  bool remote_limit_reported = false;  // under remote_candidates' lock
  uint32_t max_pending_multicast_dns_names = defaults::kMaxPendingMulticastDnsNames;

  std::atomic<uint64_t> tie_breaker{0};
  std::atomic<bool> is_controlling{false};
  std::atomic<bool> lite{false};
  // A ConnectionState; written only by update_connection_state.
  std::atomic<uint8_t> connection_state{uint8_t(ConnectionState::New)};
  // Wall-clock ns since the Unix epoch of the last keepalive; written only by check_keepalive.
  std::atomic<uint64_t> last_keepalive_time{0};
  // The monotonic instant of the last keepalive (spacing is decided on it, not on the wall clock).
  std::atomic<int64_t> last_keepalive_mono_ns{0};
  // When each remote candidate was last heard, on the monotonic clock (liveness of the pair).
  ReceiptTimes remote_receipts;
  // Set by close before anything else; add_candidate refuses candidates once it is set.
  std::atomic<bool> closed{false};
  // Set together with `closed`: gatherers waiting on a server stop waiting.
  rt::Event closed_event;

  mutable std::mutex start_time_mu;
  MonoTime start_time;

  rt::Locked<PairPtr> nominated_pair;
  rt::Locked<UfragPwd> ufrag_pwd;
  rt::Locked<CandidateTable> local_candidates;
  rt::Locked<CandidateTable> remote_candidates;
  // Whether the full checklist has been reported; read and written under the checklist's lock.
  bool checklist_limit_reported = false;
  rt::Locked<std::vector<BindingRequest>> pending_binding_requests;
  // Held only for a moment, never across a suspension.
  std::mutex mdns_lookups_mu;
  MdnsLookups mdns_lookups;

  const std::shared_ptr<AgentConn> agent_conn;

  // Channel slots. An empty optional (or a null signal) means the sender is gone.
  rt::Locked<std::optional<rt::Sender<ConnectionState>>> state_tx;
  // Shared with the gathering task, which sends the end-of-gathering mark.
  const std::shared_ptr<rt::Locked<std::optional<rt::Sender<CandidatePtr>>>> candidate_tx;
  rt::Locked<std::optional<rt::Sender<Unit>>> selected_pair_changed_tx;
  rt::Locked<std::optional<rt::Sender<Unit>>> connected_tx;
  rt::Locked<std::optional<rt::Receiver<Unit>>> connected_rx;
  rt::Locked<std::optional<rt::Sender<Unit>>> done_tx;
  struct DoneAndForceContactRx {
    rt::Receiver<Unit> done_rx;
    rt::Receiver<bool> force_contact_rx;
  };
  rt::Locked<std::optional<DoneAndForceContactRx>> done_and_force_contact_rx;
  rt::Sender<bool> force_contact_tx;
  // Fires (is set) when the checks start or the agent closes; null once fired.
  rt::Locked<std::shared_ptr<rt::Event>> started_tx;

  HandlerSlot<OnConnectionStateChangeHdlrFn> on_connection_state_change_hdlr;
  HandlerSlot<OnSelectedCandidatePairChangeHdlrFn> on_selected_candidate_pair_change_hdlr;
  HandlerSlot<OnCandidateHdlrFn> on_candidate_hdlr;
};

// Wall-clock nanoseconds since the Unix epoch (0 before the epoch).
uint64_t unix_nanos(SystemTime t);
uint64_t unix_nanos_now();

}  // namespace ice
