#include "rtc/dtls_transport.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include "rtc/sctp_transport.hpp"
#include "rtc/srtp_session.hpp"

namespace rtc {

namespace {

constexpr int kMtu = 1200;
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr const char* kPeerMismatch = "DTLS: the peer's certificate does not match the fingerprint";

std::string openssl_error(const char* what) {
  std::string text = what;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

const EVP_MD* digest_by_name(const std::string& algorithm) {
  std::string a;
  for (char c : algorithm) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

std::string hex_with_colons(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Algorithm name in lower case, digest in upper case, both trimmed.
std::pair<std::string, std::string> split_fingerprint(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t sp = text.find_first_of(" \t", b);
  if (sp == std::string::npos) return {};
  std::size_t h = text.find_first_not_of(" \t", sp);
  std::size_t e = text.find_last_not_of(" \t\r\n");
  if (h == std::string::npos) return {};
  std::string alg = text.substr(b, sp - b), hex = text.substr(h, e + 1 - h);
  for (char& c : alg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {alg, hex};
}

// Handshake messages a peer in the given role may send in the clear (epoch 0). OpenSSL ends the
// handshake on a message it does not expect, and anyone on the path can send one.
bool plaintext_message_allowed(std::uint8_t type, bool from_server) {
  switch (type) {
    case 1: case 15: case 16: return !from_server;  // ClientHello, CertificateVerify, ClientKeyExchange
    // ServerHello, HelloVerifyRequest, NewSessionTicket, ServerKeyExchange … ServerHelloDone
    case 2: case 3: case 4: case 12: case 13: case 14: return from_server;
    case 11: return true;                                         // Certificate
    default: return false;
  }
}

// An epoch-0 handshake record holds whole fragment headers whose fragments fit (RFC 6347 §4.2.2).
// `certificate_verify` is set when one of them is (part of) a CertificateVerify.
bool well_formed_handshake(Bytes body, bool from_server, bool& certificate_verify) {
  std::size_t pos = 0;
  if (body.empty()) return false;
  while (pos < body.size()) {
    if (body.size() - pos < 12) return false;
    auto u24 = [&](std::size_t at) {
      return (std::size_t(body[at]) << 16) | (std::size_t(body[at + 1]) << 8) | body[at + 2];
    };
    const std::size_t length = u24(pos + 1), offset = u24(pos + 6), fragment = u24(pos + 9);
    if (!plaintext_message_allowed(body[pos], from_server)) return false;
    if (offset > length || fragment > length - offset || body.size() - pos - 12 < fragment) return false;
    if (body[pos] == 15) certificate_verify = true;
    pos += 12 + fragment;
  }
  return true;
}

constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr std::uint8_t kWarning = 1, kFatal = 2;
constexpr std::uint8_t kServerHelloDone = 14;

// What the record filter has seen of the handshake. Plaintext records carry no proof of origin,
// so anyone who knows the peer's address can send them; the filter lets through only what the
// handshake can use at this point.
struct HandshakeView {
  bool handshaking = false;              // started and not yet connected
  bool from_server = false;              // the peer is the server: we are the client
  bool sent_finished = false;            // we have sent a record under the new keys: our Finished
  bool sent_server_hello_done = false;
  bool peer_certificate_verify = false;  // the client's CertificateVerify, after our ServerHelloDone

  // A ChangeCipherSpec closes the peer's last flight before its Finished. The server sends it
  // only after our Finished (we offer no session tickets, so nothing comes between); the client,
  // after its CertificateVerify (we always ask for its certificate). Given one earlier, OpenSSL
  // takes it for the real one, and the handshake stalls or fails.
  bool change_cipher_spec_expected() const { return from_server ? sent_finished : peer_certificate_verify; }
};

enum class Verdict { pass, malformed, stray_alert, stray_change_cipher_spec };

// A DTLS datagram is a run of whole records (RFC 6347 §4.1): 13-byte header, a known content
// type, a DTLS version (major 254), and a length that fits. Application data in epoch 0 is never
// sent by a real peer (it only follows a Finished), and OpenSSL would end the handshake on it, so
// it is refused here too, as are plaintext handshake records that are not whole or not meant for
// our role, and plaintext alerts and ChangeCipherSpecs that are not well formed. While
// handshaking, a plaintext warning alert is dropped (OpenSSL gives up after a few, and a real
// peer has no warning to give then; a fatal one still ends the handshake), and so is a
// ChangeCipherSpec the handshake does not expect yet. Anything refused never reaches OpenSSL.
Verdict check_records(Bytes d, HandshakeView& view) {
  if (d.empty()) return Verdict::malformed;
  HandshakeView seen = view;  // kept only when the whole datagram passes
  std::size_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < 13) return Verdict::malformed;
    const std::uint8_t type = d[pos];
    if (type < 20 || type > 25) return Verdict::malformed;
    if (d[pos + 1] != 254) return Verdict::malformed;
    const bool epoch0 = d[pos + 3] == 0 && d[pos + 4] == 0;
    const std::size_t len = (std::size_t(d[pos + 11]) << 8) | d[pos + 12];
    if (d.size() - pos - 13 < len) return Verdict::malformed;
    const Bytes body = d.subspan(pos + 13, len);
    if (type == kApplicationData && epoch0) return Verdict::malformed;
    if (type == kHandshake && epoch0) {
      bool certificate_verify = false;
      if (!well_formed_handshake(body, seen.from_server, certificate_verify)) return Verdict::malformed;
      if (certificate_verify && seen.sent_server_hello_done) seen.peer_certificate_verify = true;
    }
    if (type == kAlert && epoch0) {
      if (len != 2 || (body[0] != kWarning && body[0] != kFatal)) return Verdict::malformed;
      if (seen.handshaking && body[0] == kWarning) return Verdict::stray_alert;
    }
    if (type == kChangeCipherSpec && epoch0) {
      if (len != 1 || body[0] != 1) return Verdict::malformed;
      if (seen.handshaking && !seen.change_cipher_spec_expected()) return Verdict::stray_change_cipher_spec;
    }
    pos += 13 + len;
  }
  view = seen;
  return Verdict::pass;
}

// Our own records, as they leave: what they tell about how far the handshake has come.
void note_sent(Bytes d, HandshakeView& view) {
  std::size_t pos = 0;
  while (d.size() - pos >= 13) {
    const std::size_t len = (std::size_t(d[pos + 11]) << 8) | d[pos + 12];
    if (d.size() - pos - 13 < len) return;
    if (d[pos + 3] != 0 || d[pos + 4] != 0) view.sent_finished = true;
    if (d[pos] == kHandshake && d[pos + 3] == 0 && d[pos + 4] == 0) {
      for (std::size_t m = pos + 13; m + 12 <= pos + 13 + len;) {
        if (d[m] == kServerHelloDone) view.sent_server_hello_done = true;
        m += 12 + ((std::size_t(d[m + 9]) << 16) | (std::size_t(d[m + 10]) << 8) | d[m + 11]);
      }
    }
    pos += 13 + len;
  }
}

}  // namespace

struct Certificate::Native {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Native() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Certificate::~Certificate() = default;

rt::Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  auto native = std::make_unique<Native>();
  native->key = EVP_EC_gen("P-256");
  if (!native->key) return rt::fail(openssl_error("DTLS: failed to generate the key"));
  native->cert = X509_new();
  X509* x = native->cert;
  bool ok = x && X509_set_version(x, 2) == 1;
  BIGNUM* serial = BN_new();
  ok = ok && serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
  BN_free(serial);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600) && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  ok = ok && X509_set_pubkey(x, native->key) == 1;
  X509_NAME* name = ok ? X509_get_subject_name(x) : nullptr;
  ok = ok && name &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarvonic"), -1, -1,
                                  0) == 1;
  ok = ok && X509_set_issuer_name(x, name) == 1;
  ok = ok && X509_sign(x, native->key, EVP_sha256()) > 0;
  if (!ok) return rt::fail(openssl_error("DTLS: failed to generate the certificate"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) != 1)
    return rt::fail(openssl_error("DTLS: failed to generate the certificate"));
  std::shared_ptr<Certificate> c(new Certificate());
  c->native_ = std::move(native);
  c->fingerprint_ = "sha-256 " + hex_with_colons(md, n);
  return std::shared_ptr<const Certificate>(std::move(c));
}

void warm_up() {
  (void)Certificate::generate();
  EVP_PKEY_free(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));  // the handshake's usual key exchange
  if (SSL_CTX* ctx = SSL_CTX_new(DTLS_method())) {
    if (SSL* ssl = SSL_new(ctx)) SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  SrtpSession::warm_up();
  SctpTransport::warm_up();
}

std::string certificate_fingerprint(Bytes der, const std::string& algorithm) {
  const EVP_MD* md = digest_by_name(algorithm);
  if (!md) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(der.data(), der.size(), out, &n, md, nullptr) != 1) return {};
  std::string alg;
  for (char c : algorithm) alg += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return alg + " " + hex_with_colons(out, n);
}

bool fingerprints_match(const std::string& a, const std::string& b) {
  auto x = split_fingerprint(a), y = split_fingerprint(b);
  return !x.first.empty() && !x.second.empty() && x == y;
}

namespace {

// The fingerprint check (RFC 8122 §5): the certificate's digest, in the algorithm that `expected`
// names, equals `expected`. False for an algorithm we do not know; nullopt when the certificate
// cannot be DER-encoded.
std::optional<bool> matches_fingerprint(X509* cert, const std::string& expected) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return std::nullopt;
  std::string fp = certificate_fingerprint(Bytes(der, static_cast<std::size_t>(n)), split_fingerprint(expected).first);
  OPENSSL_free(der);
  return !fp.empty() && fingerprints_match(fp, expected);
}

}  // namespace

const char* to_string(DtlsState state) {
  switch (state) {
    case DtlsState::idle: return "idle";
    case DtlsState::connecting: return "connecting";
    case DtlsState::connected: return "connected";
    case DtlsState::failed: return "failed";
    case DtlsState::closed: return "closed";
  }
  return "?";
}

struct DtlsTransport::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : retransmit(ex), deadline(ex) {}
  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  boost::asio::steady_timer retransmit;
  boost::asio::steady_timer deadline;
  bool peer_mismatch = false;
  bool detached = false;
  HandshakeView handshake;

  static DtlsTransport* of(SSL* ssl) { return static_cast<DtlsTransport*>(SSL_get_app_data(ssl)); }

  // Outgoing datagrams go straight to the transport below: one BIO write is one DTLS datagram.
  static BIO_METHOD* out_method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvonic dtls out");
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
        auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
        if (!self || self->impl_->detached || len < 0) return len;
        const Bytes datagram(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
        note_sent(datagram, self->impl_->handshake);
        self->lower_.send(datagram);
        return len;  // a lost datagram is the retransmission timer's business
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
        switch (cmd) {
          case BIO_CTRL_FLUSH: return 1;
          case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
          default: return 0;
        }
      });
      return m;
    }();
    return method;
  }

  static int verify(int, X509_STORE_CTX* store) {
    // Self-signed certificates are the rule here: the only check is the fingerprint from the
    // remote description, on the peer's own certificate (RFC 8122 §5).
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    DtlsTransport* self = ssl ? of(ssl) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!self || !cert) return 0;
    std::optional<bool> match = matches_fingerprint(cert, self->remote_fingerprint_);
    if (!match) return 0;
    if (!*match) {
      self->impl_->peer_mismatch = true;
      return 0;
    }
    return 1;
  }

  // Retransmission back-off (RFC 6347 §4.2.4.1): the first wait from the timings, then doubled up
  // to 60 s.
  static unsigned int timer(SSL* ssl, unsigned int previous_us) {
    DtlsTransport* self = of(ssl);
    if (previous_us == 0)
      return static_cast<unsigned>(std::chrono::microseconds(self->timings_.initial_retransmit).count());
    return std::min(previous_us * 2, 60u * 1000u * 1000u);
  }
};

std::shared_ptr<DtlsTransport> DtlsTransport::create(boost::asio::any_io_executor executor, DatagramTransport& lower,
                                                     std::shared_ptr<const Certificate> certificate, DtlsRole role,
                                                     std::string remote_fingerprint, DtlsTimings timings) {
  return std::shared_ptr<DtlsTransport>(new DtlsTransport(std::move(executor), lower, std::move(certificate), role,
                                                          std::move(remote_fingerprint), timings));
}

DtlsTransport::DtlsTransport(boost::asio::any_io_executor executor, DatagramTransport& lower,
                             std::shared_ptr<const Certificate> certificate, DtlsRole role,
                             std::string remote_fingerprint, DtlsTimings timings)
    : impl_(std::make_unique<Impl>(std::move(executor))),
      lower_(lower),
      certificate_(std::move(certificate)),
      role_(role),
      remote_fingerprint_(std::move(remote_fingerprint)),
      timings_(timings) {}

DtlsTransport::~DtlsTransport() {
  if (!impl_->detached) lower_.set_receiver({});
  impl_->detached = true;
}

void DtlsTransport::start() {
  if (state_ != DtlsState::idle) return;
  Impl& im = *impl_;
  im.ctx = SSL_CTX_new(DTLS_method());
  bool ok = im.ctx && SSL_CTX_set_min_proto_version(im.ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(im.ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(im.ctx, certificate_->native().cert) == 1 &&
            SSL_CTX_use_PrivateKey(im.ctx, certificate_->native().key) == 1 &&
            SSL_CTX_set_cipher_list(im.ctx, kCiphers) == 1 &&
            SSL_CTX_set_tlsext_use_srtp(im.ctx, kSrtpProfiles) == 0;  // 0 is success here
  if (ok) {
    SSL_CTX_set_verify(im.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Impl::verify);
    // No session tickets: every handshake here is a full one, and without a NewSessionTicket the
    // server's ChangeCipherSpec is the next thing after our Finished (see HandshakeView).
    SSL_CTX_set_options(im.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    im.ssl = SSL_new(im.ctx);
  }
  BIO* out = nullptr;
  ok = ok && im.ssl && (im.in = BIO_new(BIO_s_mem())) && (out = BIO_new(Impl::out_method()));
  if (!ok) {
    BIO_free(im.in);
    im.in = nullptr;
    fail(openssl_error("DTLS: failed to set up the session"));
    return;
  }
  BIO_set_mem_eof_return(im.in, -1);  // an empty input means "wait for more", not end of file
  BIO_set_data(out, this);
  SSL_set_bio(im.ssl, im.in, out);
  SSL_set_app_data(im.ssl, this);
  SSL_set_mtu(im.ssl, kMtu);
  DTLS_set_timer_cb(im.ssl, &Impl::timer);
  im.handshake.from_server = role_ == DtlsRole::client;
  if (role_ == DtlsRole::client)
    SSL_set_connect_state(im.ssl);
  else
    SSL_set_accept_state(im.ssl);

  lower_.set_receiver([w = weak_from_this()](Bytes d) {
    if (auto self = w.lock()) self->incoming(d);
  });
  im.deadline.expires_after(timings_.handshake_timeout);
  im.deadline.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->state_ != DtlsState::connecting) return;
    self->fail("DTLS: the handshake timed out");
  });
  set_state(DtlsState::connecting);
  drive();
}

void DtlsTransport::stop() {
  if (impl_->detached) return;
  if (state_ == DtlsState::connected && impl_->ssl) {
    SSL_shutdown(impl_->ssl);  // close_notify (RFC 5246 §7.2.1)
    ERR_clear_error();
  }
  impl_->detached = true;
  impl_->retransmit.cancel();
  impl_->deadline.cancel();
  lower_.set_receiver({});
  if (state_ != DtlsState::failed) state_ = DtlsState::closed;
  receiver_ = {};
  on_state_ = {};
}

bool DtlsTransport::send(Bytes datagram) {
  if (state_ != DtlsState::connected || impl_->detached) return false;
  if (datagram.empty()) return false;
  int r = SSL_write(impl_->ssl, datagram.data(), static_cast<int>(datagram.size()));
  if (r <= 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsTransport::set_receiver(Receiver receiver) { receiver_ = std::move(receiver); }
void DtlsTransport::on_state(StateCallback callback) { on_state_ = std::move(callback); }

void DtlsTransport::incoming(Bytes datagram) {
  if (impl_->detached || (state_ != DtlsState::connecting && state_ != DtlsState::connected)) return;
  impl_->handshake.handshaking = state_ == DtlsState::connecting;
  switch (check_records(datagram, impl_->handshake)) {
    case Verdict::pass: break;
    case Verdict::malformed: ++counters_.malformed_records; return;
    case Verdict::stray_alert: ++counters_.stray_alerts; return;
    case Verdict::stray_change_cipher_spec: ++counters_.stray_change_cipher_specs; return;
  }
  BIO_write(impl_->in, datagram.data(), static_cast<int>(datagram.size()));
  drive();
}

void DtlsTransport::drive() {
  auto keep = shared_from_this();  // callbacks below may drop the last other reference
  Impl& im = *impl_;
  if (state_ == DtlsState::connecting) {
    int r = SSL_do_handshake(im.ssl);
    if (r == 1) {
      im.deadline.cancel();
      if (!check_peer_certificate()) {
        fail(kPeerMismatch);
        return;
      }
      set_state(DtlsState::connected);
    } else {
      int err = SSL_get_error(im.ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        fail(im.peer_mismatch ? std::string(kPeerMismatch) : openssl_error("DTLS: the handshake failed"));
        return;
      }
      arm_timer();
      return;
    }
  }
  if (state_ != DtlsState::connected || im.detached) return;
  std::array<std::uint8_t, 16384> buf;
  while (state_ == DtlsState::connected && !im.detached) {
    int r = SSL_read(im.ssl, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      if (receiver_) receiver_(Bytes(buf.data(), static_cast<std::size_t>(r)));
      continue;
    }
    int err = SSL_get_error(im.ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {  // the peer's close_notify
      ERR_clear_error();
      im.retransmit.cancel();
      set_state(DtlsState::closed);
      return;
    }
    ++counters_.rejected_records;
    fail(openssl_error("DTLS: connection error"));
    return;
  }
  arm_timer();
}

void DtlsTransport::arm_timer() {
  Impl& im = *impl_;
  timeval tv{};
  if (im.detached || !im.ssl || DTLSv1_get_timeout(im.ssl, &tv) != 1) return;
  im.retransmit.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  im.retransmit.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->impl_->detached) return;
    if (self->state_ != DtlsState::connecting && self->state_ != DtlsState::connected) return;
    int r = DTLSv1_handle_timeout(self->impl_->ssl);
    if (r > 0) ++self->counters_.retransmissions;
    if (r < 0) {
      self->fail(openssl_error("DTLS: the handshake failed"));
      return;
    }
    self->arm_timer();
  });
}

bool DtlsTransport::check_peer_certificate() {
  X509* peer = SSL_get0_peer_certificate(impl_->ssl);
  return peer && matches_fingerprint(peer, remote_fingerprint_).value_or(false);
}

void DtlsTransport::fail(std::string why) {
  if (state_ == DtlsState::failed) return;
  failure_ = std::move(why);
  impl_->retransmit.cancel();
  impl_->deadline.cancel();
  set_state(DtlsState::failed);
}

void DtlsTransport::set_state(DtlsState state) {
  if (state_ == state) return;
  state_ = state;
  if (on_state_) {
    auto cb = on_state_;  // the callback may replace itself
    cb(state);
  }
}

rt::Result<SrtpKeying> DtlsTransport::srtp_keying() const {
  if (state_ != DtlsState::connected) return rt::fail("DTLS: connection not established");
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl);
  if (!p) return rt::fail("DTLS: no SRTP profile negotiated");
  std::size_t key_len = 16, salt_len;
  if (p->id == SRTP_AEAD_AES_128_GCM)
    salt_len = 12;
  else if (p->id == SRTP_AES128_CM_SHA1_80)
    salt_len = 14;
  else
    return rt::fail("DTLS: unknown SRTP profile");
  // RFC 5764 §4.2: client key, server key, client salt, server salt.
  std::vector<std::uint8_t> m(2 * (key_len + salt_len));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(impl_->ssl, m.data(), m.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
    return rt::fail("DTLS: failed to export the SRTP keys");
  auto at = [&](std::size_t off, std::size_t len) {
    return std::vector<std::uint8_t>(m.begin() + static_cast<long>(off), m.begin() + static_cast<long>(off + len));
  };
  auto client_key = at(0, key_len), server_key = at(key_len, key_len);
  auto client_salt = at(2 * key_len, salt_len), server_salt = at(2 * key_len + salt_len, salt_len);
  SrtpKeying k;
  k.profile = p->name;
  const bool client = role_ == DtlsRole::client;
  k.local_key = client ? client_key : server_key;
  k.local_salt = client ? client_salt : server_salt;
  k.remote_key = client ? server_key : client_key;
  k.remote_salt = client ? server_salt : client_salt;
  return k;
}

}  // namespace rtc
