// tarvonic-test-backend: the test backend as a program, for whole-agent tests and manual runs.
//
//   tarvonic-test-backend [--port N] [--address A] [--tls] [--ca-out FILE] [--close-after-hello]
//
// Every message an agent sends is printed as one line on standard output: a text as it is, a
// binary message as "[binary N bytes]". Every line read from standard input is sent to the newest
// agent connection as one text message. Connections, ends and the listening URL go to standard
// error. With --tls the certificate is signed by a CA made at start; --ca-out copies its PEM file
// so that the agent can trust it (SSL_CERT_FILE). With --close-after-hello every connection is
// closed with 1013 "try again later" as soon as the agent's first message arrives.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tools/test_backend/test_backend.hpp"

namespace {

[[noreturn]] void usage() {
  std::cerr << "usage: tarvonic-test-backend [--port N] [--address A] [--tls] [--ca-out FILE] [--close-after-hello]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  testkit::TestBackend::Options options;
  std::string ca_out;
  bool close_after_hello = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port") {
      std::string v = value();
      char* end = nullptr;
      unsigned long p = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p > 65535) usage();
      options.port = static_cast<std::uint16_t>(p);
    } else if (a == "--address") {
      options.address = value();
    } else if (a == "--tls") {
      options.tls = true;
    } else if (a == "--ca-out") {
      ca_out = value();
    } else if (a == "--close-after-hello") {
      close_after_hello = true;
    } else {
      usage();
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::ios::sync_with_stdio(true);

  testkit::TestBackend backend(options);
  if (close_after_hello) backend.set_admission(testkit::TestBackend::Admission::close_after_hello);
  if (!ca_out.empty()) {
    if (!options.tls) usage();
    std::filesystem::copy_file(backend.ca_file(), ca_out, std::filesystem::copy_options::overwrite_existing);
  }
  std::cerr << "listening on " << backend.url() << std::endl;

  std::thread printer([&backend] {
    using Kind = testkit::TestBackend::Event::Kind;
    int seen = 0;
    for (;;) {
      auto e = backend.next(std::chrono::milliseconds(200));
      int now = backend.connections();
      for (; seen < now; ++seen) std::cerr << "connection " << seen + 1 << " open" << std::endl;
      if (!e) continue;
      switch (e->kind) {
        case Kind::text:
          std::cout << e->data << std::endl;
          break;
        case Kind::binary:
          std::cout << "[binary " << e->data.size() << " bytes]" << std::endl;
          break;
        case Kind::close:
          std::cerr << "connection " << e->connection << " closed by the agent (" << e->close_code << " "
                    << e->data << ")" << std::endl;
          break;
        case Kind::end:
          std::cerr << "connection " << e->connection << " ended" << (e->data.empty() ? "" : ": ") << e->data
                    << std::endl;
          break;
      }
    }
  });
  printer.detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!backend.send_text(line)) std::cerr << "no agent connection; line not sent" << std::endl;
  }
  // Standard input ended: keep serving until the process is stopped.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
