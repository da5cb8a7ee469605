#pragma once
// The WebRTC session manager of one backend connection: one peer per session id.
//
// Stand-in: no WebRTC stack yet, so it never holds a peer. The connection already wires its
// channels so that the real manager drops in without touching the select loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/protocol/datachannel.hpp"

namespace tarvonic {

// What the session manager hands to the backend connection to send.
struct Signal {
  struct Answer {
    std::string session_id;
    std::string sdp;
  };
  // An end-of-gathering candidate has an empty text and neither mid nor index.
  struct Candidate {
    std::string session_id;
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
  };
  std::variant<Answer, Candidate> valor;
};

// A question taken from the "perguntas" data channel.
struct PerguntaRecebida {
  datachannel::Pergunta pergunta;
};

struct PedidoDeQuadroChave {};

class Video {
 public:
  static rt::Result<Video> novo(rt::Sender<Signal> sinais, rt::Sender<datachannel::InputEnvelope> entradas,
                                rt::Sender<PerguntaRecebida> perguntas, rt::Sender<PedidoDeQuadroChave> quadros_chave,
                                rt::Sender<float> perda_de_imagem, std::vector<std::string> ice_servers);

  std::size_t peers() const { return 0; }
  // Closes every peer and waits for the closes.
  rt::awaitable<void> close_all();

 private:
  rt::Sender<Signal> sinais_;
  rt::Sender<datachannel::InputEnvelope> entradas_;
  rt::Sender<PerguntaRecebida> perguntas_;
  rt::Sender<PedidoDeQuadroChave> quadros_chave_;
  rt::Sender<float> perda_de_imagem_;
  std::vector<std::string> ice_servers_;
};

}  // namespace tarvonic
