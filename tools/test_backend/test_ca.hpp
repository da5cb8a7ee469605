#pragma once
// A throw-away certificate authority and one server certificate signed by it, made at run time
// so that no key ever lives in the repository.
#include <string>
#include <vector>

namespace testkit {

struct TestPki {
  std::string ca_pem;    // the CA's certificate: what a client must trust
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

// `names` are the server certificate's subject alternative names: DNS names or IP literals.
// Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::vector<std::string>& names);

}  // namespace testkit
