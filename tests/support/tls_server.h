// TlsTestServer: a loopback HTTPS server for tests, with a certificate
// authority of its own.
//
// The constructor makes a fresh certificate authority and a server
// certificate it signs (for 127.0.0.1 and localhost) with the `openssl`
// command, into a temporary directory, then listens on 127.0.0.1 at an
// ephemeral port. One thread serves the connections one after another: the
// TLS handshake (a client that does not trust the authority fails it), one
// request read (head, and a body of Content-Length bytes), the fixed JSON
// reply, and the connection is closed.
//
// Setup failures abort the test program with a message. Destruction stops
// the thread. Public member functions are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace veltrane::test {

class TlsTestServer {
 public:
  // Answers every request with status 200 and `json_body`.
  explicit TlsTestServer(std::string json_body);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  // The PEM file of the certificate authority that signed the server's
  // certificate.
  std::string ca_file() const { return dir_.file("ca.crt"); }
  // Requests answered so far (after a completed handshake).
  std::size_t answered() const { return answered_.load(); }

 private:
  void serve();

  TempDir dir_;
  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

}  // namespace veltrane::test
