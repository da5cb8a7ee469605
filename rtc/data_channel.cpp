#include "rtc/data_channel.hpp"

#include <boost/asio/post.hpp>

namespace rtc {

const char* to_string(ReadyState state) {
  switch (state) {
    case ReadyState::connecting: return "connecting";
    case ReadyState::open: return "open";
    case ReadyState::closing: return "closing";
    case ReadyState::closed: return "closed";
  }
  return "?";
}

DataChannel::DataChannel(std::weak_ptr<DataChannels> host, std::uint16_t stream, dcep::Open open, ReadyState state)
    : host_(std::move(host)), stream_(stream), open_(std::move(open)), state_(state) {}

rt::Result<void> DataChannel::send_text(std::string_view text) {
  return send(Ppid::string, Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

rt::Result<void> DataChannel::send_binary(Bytes data) { return send(Ppid::binary, data); }

std::size_t DataChannel::buffered_amount() const {
  auto host = host_.lock();
  if (!host || state_ == ReadyState::closed) return 0;
  return host->sctp_.buffered_amount(stream_);
}

rt::Result<void> DataChannel::send(Ppid ppid, Bytes data) {
  auto host = host_.lock();
  if (!host || state_ != ReadyState::open)
    return rt::fail(std::string("data channel \"") + open_.label + "\" is " + to_string(state_));
  int rexmit = -1;
  if (open_.type == dcep::ChannelType::partial_reliable_rexmit ||
      open_.type == dcep::ChannelType::partial_reliable_rexmit_unordered)
    rexmit = static_cast<int>(std::min<std::uint32_t>(open_.reliability, 0xffff));
  return host->sctp_.send(stream_, ppid, data, open_.ordered(), rexmit);
}

void DataChannel::close() {
  if (state_ == ReadyState::closing || state_ == ReadyState::closed) return;
  state_ = ReadyState::closing;
  if (auto host = host_.lock()) host->sctp_.reset_stream(stream_);
}

void DataChannel::opened() {
  if (state_ != ReadyState::connecting) return;
  state_ = ReadyState::open;
  auto cb = std::move(on_open_);  // once only; also lets go of whatever the callback holds
  on_open_ = {};
  if (cb) cb();
}

void DataChannel::closed() {
  if (state_ == ReadyState::closed) return;
  state_ = ReadyState::closed;
  auto cb = std::move(on_close_);
  on_open_ = {};
  on_message_ = {};
  if (cb) cb();
}

void DataChannel::abandon() {
  state_ = ReadyState::closed;
  on_open_ = {};
  on_close_ = {};
  on_message_ = {};
}

std::shared_ptr<DataChannels> DataChannels::create(boost::asio::any_io_executor executor, SctpTransport& sctp,
                                                   DtlsRole role) {
  std::shared_ptr<DataChannels> d(new DataChannels(std::move(executor), sctp, role));
  d->attach();
  return d;
}

DataChannels::DataChannels(boost::asio::any_io_executor executor, SctpTransport& sctp, DtlsRole role)
    : executor_(std::move(executor)), sctp_(sctp), role_(role) {}

DataChannels::~DataChannels() { stop(); }

void DataChannels::attach() {
  sctp_.on_message([w = weak_from_this()](std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> data) {
    if (auto self = w.lock()) self->message(stream, ppid, std::move(data));
  });
  sctp_.on_stream_reset([w = weak_from_this()](std::uint16_t stream) {
    if (auto self = w.lock()) self->stream_reset(stream);
  });
}

void DataChannels::stop() {
  sctp_.on_message({});
  sctp_.on_stream_reset({});
  on_data_channel_ = {};
  for (auto& [stream, ch] : channels_) ch->abandon();
}

std::shared_ptr<DataChannel> DataChannels::open(std::string label, std::string protocol, bool ordered) {
  // RFC 8832 §6: the DTLS client uses even stream ids, the server odd ones.
  std::uint16_t stream = role_ == DtlsRole::client ? 0 : 1;
  while (channels_.count(stream)) {
    if (stream >= 65533) return nullptr;
    stream = static_cast<std::uint16_t>(stream + 2);
  }
  dcep::Open o;
  o.type = ordered ? dcep::ChannelType::reliable : dcep::ChannelType::reliable_unordered;
  o.label = std::move(label);
  o.protocol = std::move(protocol);
  auto wire = dcep::encode(o);
  // DCEP messages are always ordered (RFC 8832 §6).
  if (!sctp_.send(stream, Ppid::dcep, wire, true)) return nullptr;
  auto ch = std::shared_ptr<DataChannel>(new DataChannel(weak_from_this(), stream, o, ReadyState::connecting));
  channels_[stream] = ch;
  return ch;
}

void DataChannels::message(std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> data) {
  auto it = channels_.find(stream);
  if (ppid == Ppid::dcep) {
    auto m = dcep::parse(data);
    if (!m.ok()) {
      ++counters_.bad_dcep;
      return;
    }
    if (std::holds_alternative<dcep::Ack>(*m)) {
      if (it == channels_.end() || it->second->ready_state() != ReadyState::connecting) {
        ++counters_.bad_dcep;
        return;
      }
      it->second->opened();
      return;
    }
    if (it != channels_.end()) {  // the stream is taken: refuse the second OPEN
      ++counters_.bad_dcep;
      return;
    }
    auto ch = std::shared_ptr<DataChannel>(
        new DataChannel(weak_from_this(), stream, std::get<dcep::Open>(std::move(*m)), ReadyState::connecting));
    channels_[stream] = ch;
    // An ACK refused for a full send buffer is lost: the channel opens here regardless, and the
    // peer may use it before any ACK arrives (RFC 8832 §6).
    (void)sctp_.send(stream, Ppid::dcep, dcep::encode(dcep::Ack{}), true);
    if (on_data_channel_) {
      auto cb = on_data_channel_;
      cb(ch);
    }
    // On-open strictly after the data-channel event, on the same executor.
    boost::asio::post(executor_, [ch] { ch->opened(); });
    return;
  }
  if (it == channels_.end() || it->second->ready_state() == ReadyState::closed) {
    ++counters_.orphan_messages;
    return;
  }
  auto& ch = it->second;
  if (ppid == Ppid::string || ppid == Ppid::binary) {
    // Data may follow the OPEN before our posted on-open ran; it is still the channel's.
    if (ch->on_message_) {
      auto cb = ch->on_message_;
      cb(std::move(data), ppid == Ppid::string);
    }
    return;
  }
  ++counters_.orphan_messages;
}

void DataChannels::stream_reset(std::uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto ch = it->second;
  channels_.erase(it);
  // The peer closed its side; close ours in answer unless we started it (RFC 8831 §6.7).
  if (ch->ready_state() != ReadyState::closing) sctp_.reset_stream(stream);
  ch->closed();
}

}  // namespace rtc
