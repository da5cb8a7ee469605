#pragma once
// Two peers over an in-memory pipe: DTLS, SCTP over DTLS, data channels over SCTP, each side with
// SCTP options of its own.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "rtc/data_channel.hpp"
#include "rtc/pipe.hpp"

namespace rtctest {

using namespace std::chrono_literals;

struct Peers {
  boost::asio::io_context io;
  // usrsctp's timer thread posts its retransmissions here: with nothing else queued, the context
  // must not run out of work and stop, or they would never run.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  rtctest::Pipe pipe{io};
  std::shared_ptr<const rtc::Certificate> ca = *rtc::Certificate::generate(), cb = *rtc::Certificate::generate();
  std::shared_ptr<rtc::DtlsTransport> dtls_c = rtc::DtlsTransport::create(io.get_executor(), pipe.a, ca,
                                                                          rtc::DtlsRole::client, cb->fingerprint());
  std::shared_ptr<rtc::DtlsTransport> dtls_s = rtc::DtlsTransport::create(io.get_executor(), pipe.b, cb,
                                                                          rtc::DtlsRole::server, ca->fingerprint());
  std::shared_ptr<rtc::SctpTransport> sctp_c, sctp_s;
  std::shared_ptr<rtc::DataChannels> dc_c, dc_s;

  explicit Peers(rtc::SctpOptions client = {}, rtc::SctpOptions server = {})
      : sctp_c(rtc::SctpTransport::create(io.get_executor(), *dtls_c, client)),
        sctp_s(rtc::SctpTransport::create(io.get_executor(), *dtls_s, server)),
        dc_c(rtc::DataChannels::create(io.get_executor(), *sctp_c, rtc::DtlsRole::client)),
        dc_s(rtc::DataChannels::create(io.get_executor(), *sctp_s, rtc::DtlsRole::server)) {
    auto start_sctp = [](std::shared_ptr<rtc::SctpTransport> s) {
      return [s](rtc::DtlsState st) {
        if (st == rtc::DtlsState::connected) s->start();
      };
    };
    dtls_c->on_state(start_sctp(sctp_c));
    dtls_s->on_state(start_sctp(sctp_s));
    dtls_s->start();
    dtls_c->start();
  }
  ~Peers() {
    dc_c->stop();
    dc_s->stop();
    sctp_c->stop();
    sctp_s->stop();
    dtls_c->stop();
    dtls_s->stop();
  }
  template <class F>
  bool run_until(F done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    return done();
  }
  bool connect() {
    return run_until([&] {
      return sctp_c->state() == rtc::SctpState::connected && sctp_s->state() == rtc::SctpState::connected;
    });
  }
};

}  // namespace rtctest
