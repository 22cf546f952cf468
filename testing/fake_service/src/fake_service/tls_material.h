// A certificate authority and a server certificate for 127.0.0.1, made
// with OpenSSL when a TLS fake starts.
#pragma once

#include <string>

namespace pvtest {

struct TlsMaterial {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Throws std::runtime_error when OpenSSL fails (test set-up only).
TlsMaterial make_tls_material();

}  // namespace pvtest
