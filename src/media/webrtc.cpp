#include "src/media/webrtc.hpp"

#include <utility>

namespace tarvonic {

rt::Result<Video> Video::novo(rt::Sender<Signal> sinais, rt::Sender<datachannel::InputEnvelope> entradas,
                              rt::Sender<PerguntaRecebida> perguntas, rt::Sender<PedidoDeQuadroChave> quadros_chave,
                              rt::Sender<float> perda_de_imagem, std::vector<std::string> ice_servers) {
  Video v;
  v.sinais_ = std::move(sinais);
  v.entradas_ = std::move(entradas);
  v.perguntas_ = std::move(perguntas);
  v.quadros_chave_ = std::move(quadros_chave);
  v.perda_de_imagem_ = std::move(perda_de_imagem);
  v.ice_servers_ = std::move(ice_servers);
  return v;
}

rt::awaitable<void> Video::close_all() { co_return; }

}  // namespace tarvonic
