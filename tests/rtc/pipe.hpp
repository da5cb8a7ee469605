#pragma once
// Two datagram endpoints joined in memory; each datagram is delivered later on the io_context,
// unless the drop rule says to lose it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "rtc/datagram.hpp"

namespace rtctest {

class Pipe {
 public:
  class End : public rtc::DatagramTransport {
   public:
    bool send(rtc::Bytes d) override {
      if (pipe_->closed_) return false;
      ++sent_;
      if (pipe_->drop && pipe_->drop(*this, d)) return true;
      std::vector<std::uint8_t> copy(d.begin(), d.end());
      boost::asio::post(pipe_->io_, [p = pipe_, peer = peer_, copy = std::move(copy)] {
        if (!p->closed_ && peer->receiver_) peer->receiver_(rtc::Bytes(copy));
      });
      return true;
    }
    void set_receiver(Receiver r) override { receiver_ = std::move(r); }
    // Delivers a datagram to this end as if the peer had sent it.
    void inject(std::vector<std::uint8_t> d) {
      boost::asio::post(pipe_->io_, [this, d = std::move(d)] {
        if (receiver_) receiver_(rtc::Bytes(d));
      });
    }
    int sent() const { return sent_; }

   private:
    friend class Pipe;
    Pipe* pipe_ = nullptr;
    End* peer_ = nullptr;
    Receiver receiver_;
    int sent_ = 0;
  };

  explicit Pipe(boost::asio::io_context& io) : io_(io) {
    a.pipe_ = b.pipe_ = this;
    a.peer_ = &b;
    b.peer_ = &a;
  }
  ~Pipe() { closed_ = true; }

  End a, b;
  // Returns true to lose the datagram `from` sends.
  std::function<bool(const End& from, rtc::Bytes)> drop;

 private:
  boost::asio::io_context& io_;
  bool closed_ = false;
};

}  // namespace rtctest
