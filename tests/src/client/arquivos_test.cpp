// Folder listings and file transfers: the download on its own, then the whole road through a
// backend connection against the scriptable test backend.
#include "src/client/arquivos.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agente.hpp"
#include "ambiente.hpp"
#include "src/util/base64.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"

namespace tarvonic::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ClientMessage;
using testkit::TestBackend;
using Relogio = std::chrono::steady_clock;

void escrever(const fs::path& p, std::string_view conteudo) {
  std::ofstream f(p, std::ios::binary);
  f << conteudo;
}

using tarvonic::teste::ler;

// A file of the given size whose bytes tell their position.
std::string padrao(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// A file of the given size that costs nothing to make (reads as zeros).
void esparso(const fs::path& p, std::uint64_t n) {
  escrever(p, "");
  fs::resize_file(p, n);
}

// What one download sent, taken from the channel as the connection's loop would.
struct Recebido {
  std::vector<ClientMessage::FileChunk> pedacos;
  std::optional<ClientMessage::FileDone> fim;
  std::string bytes() const {
    std::string s;
    for (const auto& p : pedacos) s.append(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    return s;
  }
};

// Runs send_file on its own thread; `a_cada_pedaco` runs after each chunk is taken.
Recebido baixar(const std::string& caminho,
                std::shared_ptr<Transferencia> t = std::make_shared<Transferencia>(),
                std::function<void(std::size_t)> a_cada_pedaco = {}) {
  auto [tx, rx] = rt::channel<ClientMessage>(4);
  std::thread fio([&, tx = std::move(tx)]() mutable { send_file("t1", caminho, std::move(tx), t); });
  Recebido r;
  for (;;) {
    auto m = rx.recv_for(std::stop_token{}, 10s);
    if (!m.item) break;
    if (auto* c = std::get_if<ClientMessage::FileChunk>(&m.item->kind)) {
      r.pedacos.push_back(std::move(*c));
      if (a_cada_pedaco) a_cada_pedaco(r.pedacos.size());
    } else {
      r.fim = std::get<ClientMessage::FileDone>(std::move(m.item->kind));
    }
  }
  fio.join();
  return r;
}

TEST(SendFile, ExactBytesInChunksOf64KiB) {
  teste::PastaDeConfiguracao casa;
  const fs::path home = casa.pasta.caminho();
  struct Caso {
    std::uint64_t tamanho;
    bool esparso;
    std::size_t pedacos;
  };
  const Caso casos[] = {
      {0, false, 0},
      {1, false, 1},
      {65'536, false, 1},
      {65'537, false, 2},
      {3 * 65'536 + 10, false, 4},
      {files::LIMITE, true, 1600},
  };
  for (const auto& c : casos) {
    const fs::path p = home / ("f" + std::to_string(c.tamanho));
    const std::string conteudo = c.esparso ? std::string() : padrao(c.tamanho);
    if (c.esparso) {
      esparso(p, c.tamanho);
    } else {
      escrever(p, conteudo);
    }
    const Recebido r = baixar(p.string());
    ASSERT_EQ(r.pedacos.size(), c.pedacos) << c.tamanho;
    for (std::size_t i = 0; i < r.pedacos.size(); ++i) {
      EXPECT_EQ(r.pedacos[i].seq, i);
      EXPECT_EQ(r.pedacos[i].transfer_id, "t1");
      EXPECT_EQ(r.pedacos[i].data.size(), std::min<std::uint64_t>(PEDACO, c.tamanho - i * PEDACO)) << i;
    }
    if (c.esparso) {
      const std::vector<std::uint8_t> zeros(PEDACO);
      for (const auto& p : r.pedacos) ASSERT_EQ(std::memcmp(p.data.data(), zeros.data(), p.data.size()), 0);
    } else {
      EXPECT_EQ(r.bytes(), conteudo) << c.tamanho;
    }
    ASSERT_TRUE(r.fim);
    EXPECT_TRUE(r.fim->ok);
    EXPECT_EQ(r.fim->size, c.tamanho);
    EXPECT_FALSE(r.fim->detail);
    fs::remove(p);
  }
}

TEST(SendFile, RefusalsSendOnlyTheirFileDone) {
  teste::PastaDeConfiguracao casa;
  const fs::path home = casa.pasta.caminho();
  teste::PastaTemporaria fora;
  escrever(fora / "x", "x");
  fs::create_symlink(fora / "x", home / "fora");
  fs::create_directory(home / "pasta");
  ASSERT_EQ(::mkfifo((home / "fila").c_str(), 0600), 0);
  esparso(home / "grande", files::LIMITE + 1);
  struct Caso {
    std::string caminho;
    std::string detalhe;
  };
  const Caso casos[] = {
      {"pasta", "não é um arquivo"},
      {"fila", "não é um arquivo"},
      {"fora", "fora da pasta do usuário"},
      {"/etc/passwd", "fora da pasta do usuário"},
      {"nada", "caminho inacessível: No such file or directory (os error 2)"},
      {"grande", "arquivo maior que o limite de 100 MB"},
  };
  for (const auto& c : casos) {
    const Recebido r = baixar(c.caminho);
    EXPECT_TRUE(r.pedacos.empty()) << c.caminho;
    ASSERT_TRUE(r.fim) << c.caminho;
    EXPECT_FALSE(r.fim->ok);
    EXPECT_EQ(r.fim->detail, c.detalhe);
    EXPECT_FALSE(r.fim->size);
  }
}

TEST(SendFile, CancelBeforeTheFirstReadSendsNothingAndDuringEndsWithoutFileDone) {
  teste::PastaDeConfiguracao casa;
  const fs::path p = casa.pasta / "f";
  esparso(p, 40 * PEDACO);
  auto antes = std::make_shared<Transferencia>();
  antes->cancelada = true;
  const Recebido nada = baixar(p.string(), antes);
  EXPECT_TRUE(nada.pedacos.empty());
  EXPECT_FALSE(nada.fim);

  auto durante = std::make_shared<Transferencia>();
  const Recebido parte = baixar(p.string(), durante, [&](std::size_t n) {
    if (n == 3) durante->cancelada = true;
  });
  // The channel holds four: what was queued before the cancel still arrives, nothing after it.
  EXPECT_GE(parte.pedacos.size(), 3u);
  EXPECT_LE(parte.pedacos.size(), 3u + 5u);
  EXPECT_FALSE(parte.fim);
}

TEST(SendFile, AFileThatChangesSizeDuringItsDownloadIsCutAtTheCheckedSizeOrRefused) {
  teste::PastaDeConfiguracao casa;
  const fs::path p = casa.pasta / "log";
  const std::string inicio = padrao(10 * PEDACO);
  escrever(p, inicio);
  const Recebido cresceu = baixar(p.string(), std::make_shared<Transferencia>(), [&](std::size_t n) {
    if (n == 1) std::ofstream(p, std::ios::binary | std::ios::app) << std::string(3 * PEDACO + 5, 'x');
  });
  EXPECT_EQ(cresceu.bytes(), inicio);
  ASSERT_TRUE(cresceu.fim);
  EXPECT_TRUE(cresceu.fim->ok);
  EXPECT_EQ(cresceu.fim->size, inicio.size());

  escrever(p, inicio);
  const Recebido diminuiu = baixar(p.string(), std::make_shared<Transferencia>(), [&](std::size_t n) {
    if (n == 1) fs::resize_file(p, 6 * PEDACO);
  });
  EXPECT_EQ(diminuiu.bytes(), inicio.substr(0, 6 * PEDACO));
  ASSERT_TRUE(diminuiu.fim);
  EXPECT_FALSE(diminuiu.fim->ok) << "fewer bytes than the size announced are not a whole file";
  EXPECT_EQ(diminuiu.fim->detail, "falha ao ler: o arquivo diminuiu durante o envio");
}

TEST(SendFile, DecodeChunk) {
  EXPECT_EQ(decode_chunk("aGVsbG8=").value(), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(decode_chunk("").value().empty());
  for (const char* ruim : {"abc", "aGVsbG9=", "aGV sbG8=", "a===", "****"}) {
    auto r = decode_chunk(ruim);
    ASSERT_FALSE(r) << ruim;
    EXPECT_EQ(r.error().rfind("pedaço ilegível: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(decode_chunk("abc").error(), "pedaço ilegível: comprimento inválido: 3");
}

// --- Through a backend connection ------------------------------------------------------------------

json::Value objeto(const std::string& texto) {
  auto v = json::parse(texto);
  return v ? std::move(v).value() : json::Value(nullptr);
}

std::string campo(const json::Value& v, std::string_view k) {
  const json::Value* c = v.find(k);
  return c && c->is_string() ? c->as_string() : "";
}

// The agent connected to a test backend, HOME in the agent's temporary folder.
struct Sessao {
  TestBackend backend;
  teste_cliente::Agente agente;
  fs::path home = fs::canonical(agente.pasta.pasta.caminho());
  fs::path inbox = home / "Downloads" / "Tarvonic";
  int pedidos = 0;

  Sessao() {
    agente.conectar(backend.url(), TemposDaConexao{}, false);
    EXPECT_TRUE(backend.next_text(5s));
    EXPECT_TRUE(backend.wait_connections(1, 5s));
  }
  ~Sessao() {
    backend.close(1000, "fim");
    agente.terminou(5s);
  }

  void enviar(const std::string& texto) { ASSERT_TRUE(backend.send_text(texto)); }

  // The agent's file messages until `ate` says stop, or nothing more within the limit.
  std::vector<std::string> ate(const std::function<bool(const json::Value&)>& parar,
                               std::chrono::milliseconds limite = 20s) {
    std::vector<std::string> r;
    const auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim) {
      auto e = backend.next(std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()));
      if (!e) break;
      if (e->kind != TestBackend::Event::Kind::text) continue;
      const json::Value v = objeto(e->data);
      if (campo(v, "type") == "heartbeat") continue;
      r.push_back(e->data);
      if (parar(v)) break;
    }
    return r;
  }

  // Every message before and including the `file_done` of the transfer.
  std::vector<std::string> ate_o_fim(const std::string& id, std::chrono::milliseconds limite = 20s) {
    return ate(
        [&](const json::Value& v) {
          return campo(v, "type") == "file_done" && campo(v, "transfer_id") == id;
        },
        limite);
  }

  // Waits until the agent has handled everything sent so far: a listing answers in order.
  std::vector<std::string> sincronizar() {
    const std::string id = "sync" + std::to_string(++pedidos);
    enviar(R"({"type":"list_files","request_id":")" + id + R"("})");
    return ate([&](const json::Value& v) {
      return campo(v, "type") == "file_list" && campo(v, "request_id") == id;
    });
  }

  std::vector<std::string> arquivos_na_caixa() const {
    std::vector<std::string> r;
    if (!fs::exists(inbox)) return r;
    for (const auto& e : fs::directory_iterator(inbox)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
};

std::string pedaco(const std::string& id, int seq, std::string_view bytes) {
  return R"({"type":"write_file_chunk","transfer_id":")" + id + R"(","seq":)" + std::to_string(seq) +
         R"(,"data":")" + base64::encode(bytes) + R"("})";
}
std::string comeco(const std::string& id, const std::string& nome, std::uint64_t tamanho) {
  return R"({"type":"write_file_begin","transfer_id":")" + id + R"(","name":")" + nome + R"(","size":)" +
         std::to_string(tamanho) + "}";
}
std::string fim(const std::string& id) {
  return R"({"type":"write_file_end","transfer_id":")" + id + R"("})";
}
std::string cancelar(const std::string& id) {
  return R"({"type":"cancel_transfer","transfer_id":")" + id + R"("})";
}
std::string baixar(const std::string& id, const std::string& caminho) {
  return R"({"type":"read_file","transfer_id":")" + id + R"(","path":")" + caminho + R"("})";
}

TEST(Arquivos, ListingAndItsErrorOnTheConnection) {
  Sessao s;
  fs::create_directory(s.home / "Documents");
  escrever(s.home / "Documents" / "a.txt", "abc");
  s.enviar(R"({"type":"list_files","request_id":"l1","path":"Documents"})");
  s.enviar(R"({"type":"list_files","request_id":"l2","path":"/etc","offset":3})");
  const auto r = s.ate([](const json::Value& v) { return campo(v, "request_id") == "l2"; });
  ASSERT_EQ(r.size(), 2u);
  const std::string doc = (s.home / "Documents").string();
  EXPECT_EQ(r[0], R"({"type":"file_list","request_id":"l1","listing":{"path":")" + doc + R"(","parent":")" +
                      s.home.string() + R"(","entries":[{"name":"a.txt","path":")" + doc +
                      R"(/a.txt","is_dir":false,"size":3}],"total":1}})");
  EXPECT_EQ(r[1], R"({"type":"file_list","request_id":"l2","error":"fora da pasta do usuário"})");
}

TEST(Arquivos, DownloadsWithExactChunksAndRefusals) {
  Sessao s;
  const std::string conteudo = padrao(PEDACO + 1);
  escrever(s.home / "dados.bin", conteudo);
  escrever(s.home / "vazio", "");
  fs::create_directory(s.home / "pasta");
  s.enviar(baixar("d1", "dados.bin"));
  const auto r = s.ate_o_fim("d1");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], R"({"type":"file_chunk","transfer_id":"d1","seq":0,"data":")" +
                      base64::encode(std::string_view(conteudo).substr(0, PEDACO)) + R"("})");
  EXPECT_EQ(r[1], R"({"type":"file_chunk","transfer_id":"d1","seq":1,"data":")" +
                      base64::encode(std::string_view(conteudo).substr(PEDACO)) + R"("})");
  EXPECT_EQ(r[2], R"({"type":"file_done","transfer_id":"d1","ok":true,"size":65537})");

  s.enviar(baixar("d2", "vazio"));
  EXPECT_EQ(s.ate_o_fim("d2"),
            std::vector<std::string>{R"({"type":"file_done","transfer_id":"d2","ok":true,"size":0})"});
  s.enviar(baixar("d3", "pasta"));
  EXPECT_EQ(s.ate_o_fim("d3"),
            std::vector<std::string>{
                R"({"type":"file_done","transfer_id":"d3","ok":false,"detail":"não é um arquivo"})"});
}

TEST(Arquivos, CancelStopsADownloadAndAReusedIdKeepsItsOwnCancel) {
  Sessao s;
  esparso(s.home / "grande", files::LIMITE);
  esparso(s.home / "medio", 20 * PEDACO);

  s.enviar(baixar("c1", "grande"));
  s.enviar(cancelar("c1"));
  auto r = s.ate_o_fim("c1", 3s);
  EXPECT_LT(r.size(), 10u) << "a few chunks at most after the cancel";
  for (const auto& m : r) EXPECT_EQ(campo(objeto(m), "type"), "file_chunk");

  // The first download under "r" ends while the second runs: the cancel must still reach the second.
  s.enviar(baixar("r", "medio"));
  s.enviar(baixar("r", "grande"));
  auto primeiro = s.ate_o_fim("r");
  ASSERT_FALSE(primeiro.empty());
  EXPECT_EQ(primeiro.back(), R"({"type":"file_done","transfer_id":"r","ok":true,"size":1310720})");
  s.enviar(cancelar("r"));
  auto resto = s.ate_o_fim("r", 3s);
  for (const auto& m : resto) EXPECT_EQ(campo(objeto(m), "type"), "file_chunk") << m.substr(0, 100);
  EXPECT_LT(resto.size(), 100u);
}

TEST(Arquivos, UploadsInOrderLandInTheInbox) {
  Sessao s;
  s.enviar(comeco("u1", "../../nota.txt", 11));
  s.sincronizar();
  EXPECT_EQ(s.arquivos_na_caixa(), std::vector<std::string>{"nota.txt.parte"});
  s.enviar(pedaco("u1", 0, "hello "));
  s.enviar(pedaco("u1", 1, "world"));
  s.enviar(fim("u1"));
  const std::string destino = (s.inbox / "nota.txt").string();
  EXPECT_EQ(s.ate_o_fim("u1"),
            std::vector<std::string>{R"({"type":"file_done","transfer_id":"u1","ok":true,"detail":")" +
                                     destino + R"("})"});
  EXPECT_EQ(ler(destino), "hello world");

  s.enviar(comeco("u2", "vazio", 0));
  s.enviar(fim("u2"));
  s.ate_o_fim("u2");
  EXPECT_EQ(ler(s.inbox / "vazio"), "");
  EXPECT_EQ(s.arquivos_na_caixa(), (std::vector<std::string>{"nota.txt", "vazio"}));
}

TEST(Arquivos, FailedUploadsAnswerOnceAndLeaveNoFile) {
  Sessao s;
  struct Caso {
    std::string nome;
    std::uint64_t tamanho;
    std::vector<std::string> pedacos;  // already-encoded data fields, sent as seq 0, 1, …
    std::vector<int> seqs;
    bool terminar;
    std::string detalhe;
  };
  const Caso casos[] = {
      {"fora-de-ordem",
       4,
       {base64::encode(std::string_view("ab"))},
       {1},
       true,
       "pedaço fora de ordem (esperava 0, veio 1)"},
      {"ilegivel", 4, {"abc"}, {0}, true, "pedaço ilegível: comprimento inválido: 3"},
      {"curto",
       10,
       {base64::encode(std::string_view("1234"))},
       {0},
       true,
       "arquivo incompleto: recebi 4 de 10 bytes"},
      {"longo",
       3,
       {base64::encode(std::string_view("12")), base64::encode(std::string_view("345"))},
       {0, 1},
       true,
       "arquivo maior que o limite de 3 bytes"},
      {"enorme", files::LIMITE + 1, {}, {}, false, "arquivo maior que o limite de 100 MB"},
  };
  int n = 0;
  for (const auto& c : casos) {
    const std::string id = "f" + std::to_string(++n);
    s.enviar(comeco(id, c.nome, c.tamanho));
    for (std::size_t i = 0; i < c.pedacos.size(); ++i) {
      s.enviar(R"({"type":"write_file_chunk","transfer_id":")" + id + R"(","seq":)" +
               std::to_string(c.seqs[i]) + R"(,"data":")" + c.pedacos[i] + R"("})");
    }
    if (c.terminar) s.enviar(fim(id));
    // Later chunks and the end of a failed upload get no answer.
    s.enviar(pedaco(id, 0, "zz"));
    s.enviar(fim(id));
    const auto r = s.sincronizar();
    ASSERT_EQ(r.size(), 2u) << c.nome;
    EXPECT_EQ(r[0], R"({"type":"file_done","transfer_id":")" + id + R"(","ok":false,"detail":")" + c.detalhe +
                        R"("})");
    EXPECT_TRUE(s.arquivos_na_caixa().empty()) << c.nome;
  }
}

TEST(Arquivos, SameNameUploadsCancelsAndAConnectionThatEnds) {
  auto s = std::make_unique<Sessao>();  // ended by hand at the end
  for (const char* id : {"a", "b", "c"}) s->enviar(comeco(id, std::string(id) == "c" ? "x.parte" : "x", 1));
  for (const char* id : {"a", "b", "c"}) s->enviar(pedaco(id, 0, id));
  for (const char* id : {"c", "b", "a"}) s->enviar(fim(id));
  std::map<std::string, std::string> destinos;
  for (int i = 0; i < 3; ++i) {
    auto r = s->ate([](const json::Value& v) { return campo(v, "type") == "file_done"; });
    ASSERT_FALSE(r.empty());
    const json::Value v = objeto(r.back());
    ASSERT_TRUE(v.find("ok")->as_bool()) << r.back();
    destinos[campo(v, "transfer_id")] = fs::path(campo(v, "detail")).filename().string();
  }
  EXPECT_EQ(destinos["a"], "x");
  EXPECT_EQ(destinos["b"], "x (2)");
  EXPECT_EQ(destinos["c"], "x (3).parte") << "neither x's nor x (2)'s partial file";
  for (const auto& [id, nome] : destinos) EXPECT_EQ(ler(s->inbox / nome), id);

  s->enviar(comeco("k", "cancelado", 4));
  s->enviar(pedaco("k", 0, "ab"));
  s->enviar(cancelar("k"));
  s->enviar(pedaco("k", 1, "cd"));
  EXPECT_EQ(s->sincronizar().size(), 1u) << "no answer to a cancel nor to what follows it";
  EXPECT_EQ(s->arquivos_na_caixa().size(), 3u);

  // A reused upload id drops the first upload, whose partial file stays.
  s->enviar(comeco("m", "primeiro", 1));
  s->enviar(comeco("m", "meio", 4));
  s->enviar(pedaco("m", 0, "ab"));
  s->sincronizar();
  ASSERT_TRUE(s->backend.close(1000, "fim"));
  ASSERT_TRUE(s->agente.terminou(5s));
  EXPECT_TRUE(fs::exists(s->inbox / "primeiro.parte"));
  EXPECT_EQ(ler(s->inbox / "meio.parte"), "ab")
      << "an upload cut by the end of the connection keeps its partial file";
}

}  // namespace
}  // namespace tarvonic::client
