#pragma once
// The answers to the phone's questions on the "perguntas" data channel.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "rt/pool.hpp"
#include "src/desktop/foreground.hpp"
#include "src/desktop/system_info.hpp"
#include "src/media/webrtc.hpp"

namespace tarvonic::client {

// Starts the answer to one question and returns: the frontmost application and the running
// programs are looked up on `pool` inside a task of their own; the metrics snapshot is taken here,
// before returning, since the monitor belongs to the caller's thread. Answers go back on the
// question's channel with its id, in the order their work ends; a failed send is dropped.
void responder_pergunta(const boost::asio::any_io_executor& ex, PerguntaRecebida pergunta,
                        system_info::Monitor& monitor,
                        const std::shared_ptr<foreground::WatcherCompartilhado>& primeiro_plano,
                        const std::shared_ptr<rt::BlockingPool>& pool);

}  // namespace tarvonic::client
