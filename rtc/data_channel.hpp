#pragma once
// WebRTC data channels (RFC 8831) on one SCTP association, opened with DCEP (RFC 8832).
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/dcep.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/sctp_transport.hpp"

namespace rtc {

enum class ReadyState { connecting, open, closing, closed };
const char* to_string(ReadyState state);

class DataChannels;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageCallback = std::function<void(std::vector<std::uint8_t> data, bool is_text)>;

  const std::string& label() const { return open_.label; }
  const std::string& protocol() const { return open_.protocol; }
  bool ordered() const { return open_.ordered(); }
  std::uint16_t stream() const { return stream_; }
  ReadyState ready_state() const { return state_; }

  void on_open(std::function<void()> cb) { on_open_ = std::move(cb); }
  void on_message(MessageCallback cb) { on_message_ = std::move(cb); }
  void on_close(std::function<void()> cb) { on_close_ = std::move(cb); }

  // Refused unless the channel is open; refused as well, with nothing queued, when the message is
  // over the peer's maximum size or the association's send buffer has no room for it
  // (SctpTransport::send).
  rt::Result<void> send_text(std::string_view text);
  rt::Result<void> send_binary(Bytes data);
  // W3C bufferedAmount: bytes of this channel's messages given to send and not yet acknowledged
  // by the peer (SctpTransport::buffered_amount); 0 once the channel is closed.
  std::size_t buffered_amount() const;
  // Resets the channel's stream (RFC 8831 §6.7); closed once the peer resets its side too.
  void close();

 private:
  friend class DataChannels;
  DataChannel(std::weak_ptr<DataChannels> host, std::uint16_t stream, dcep::Open open, ReadyState state);
  rt::Result<void> send(Ppid ppid, Bytes data);
  void opened();
  void closed();
  // Closed with the whole association: no event, nothing sent.
  void abandon();

  std::weak_ptr<DataChannels> host_;
  std::uint16_t stream_;
  dcep::Open open_;
  ReadyState state_;
  std::function<void()> on_open_, on_close_;
  MessageCallback on_message_;
};

struct DataChannelCounters {
  std::uint64_t bad_dcep = 0;          // malformed or unexpected DCEP messages
  std::uint64_t orphan_messages = 0;   // data on a stream without a channel
};

// The data channels of one SCTP association. Streams are picked by DTLS role (RFC 8832 §6):
// even for the DTLS client, odd for the server.
class DataChannels : public std::enable_shared_from_this<DataChannels> {
 public:
  using ChannelCallback = std::function<void(std::shared_ptr<DataChannel>)>;

  // `sctp` must outlive this object; everything runs on `executor`.
  static std::shared_ptr<DataChannels> create(boost::asio::any_io_executor executor, SctpTransport& sctp,
                                              DtlsRole role);
  ~DataChannels();

  // A channel the peer opened. Its on-open runs after this callback returns, so handlers installed
  // here see it.
  void on_data_channel(ChannelCallback cb) { on_data_channel_ = std::move(cb); }
  // Opens a channel; it turns open when the peer's ACK arrives. Null when no stream is free or
  // the OPEN cannot be queued.
  std::shared_ptr<DataChannel> open(std::string label, std::string protocol = {}, bool ordered = true);
  // Stops delivering. Every channel turns closed at once, without a close event and without
  // resetting its stream, as when the peer connection closes; their handlers are dropped.
  void stop();

  const DataChannelCounters& counters() const { return counters_; }

 private:
  friend class DataChannel;
  DataChannels(boost::asio::any_io_executor executor, SctpTransport& sctp, DtlsRole role);
  void attach();
  void message(std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> data);
  void stream_reset(std::uint16_t stream);

  boost::asio::any_io_executor executor_;
  SctpTransport& sctp_;
  DtlsRole role_;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
  DataChannelCounters counters_;
  ChannelCallback on_data_channel_;
};

}  // namespace rtc
