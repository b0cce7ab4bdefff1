/*
 * Prepares keys and certificates by running the openssl command, loads them into a TLS context,
 * and binds a loopback socket, all in the constructor. Only then does a background thread start
 * running the accept loop, which shares the context, the socket and the reply body with the
 * object. The destructor raises a flag, waits for that thread, and then releases what it was
 * using.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace veltrane::test {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "TlsTestServer: %s\n", what.c_str());
  std::abort();
}

// Runs `openssl` with `args` in `dir`; aborts when it fails.
void openssl(const TempDir& dir, std::vector<std::string> args) {
  // argv[0] is the program name by convention, which leaves the subcommand at args[1] for the
  // failure message. The argv pointers refer to the strings in args, so args must not change
  // before the spawn.
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs inside the directory, so bare file names such as ca.key resolve there.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // waitpid runs only if the spawn succeeded, as pid is not valid otherwise.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    die("openssl " + args[1] + " failed");
  }
}

// Reads one request: the head, then a body of Content-Length bytes.
bool read_request(SSL* ssl) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  // The 4 is the blank-line marker: with head_end at 60 and a 12-byte body, reading goes on until
  // 76 bytes are held. Without a Content-Length the body counts as empty.
  while (head_end == std::string::npos || data.size() < head_end + 4 + body_length) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    // The search covers all data so far, since the marker may be split between two reads.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = data.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break keeps a longer header name ending in content-length from matching.
      // The searched text is 17 characters long, and strtoul skips the spaces after it.
      size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) body_length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
  }
  return true;
}

}  // namespace

TlsTestServer::TlsTestServer(std::string json_body) : body_(std::move(json_body)) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};
  // Inserts the key options at index 2, after the subcommand and its first flag, giving "req -x509
  // -newkey ec ...".
  auto with = [&ec](std::vector<std::string> args, size_t at) {
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), ec.begin(), ec.end());
    return args;
  };
  openssl(dir_, with({"req", "-x509", "-keyout", "ca.key", "-out", "ca.crt", "-subj",
                      "/CN=veltrane test authority", "-days", "2"},
                     2));
  openssl(dir_, with({"req", "-new", "-keyout", "server.key", "-out", "server.csr", "-subj",
                      "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                     2));
  // Copying the extensions carries the subjectAltName from the request into the certificate;
  // clients check the address against it.
  openssl(dir_,
          {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
           "-CAcreateserial", "-days", "2", "-copy_extensions", "copy", "-out", "server.crt"});

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, dir_.file("server.crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, dir_.file("server.key").c_str(), SSL_FILETYPE_PEM) !=
          1) {
    die("cannot set up the TLS context");
  }
  context_ = context;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so bind lets the system pick a free one and getsockname reads it
  // back.
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  // Raising the flag must precede the join, and the join must precede the cleanup, because the
  // loop uses the socket and the context until it returns.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsTestServer::serve() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets an idle loop notice the stop flag; a blocking accept could wait
    // forever.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A stuck client must not hold up the server's end.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && read_request(ssl)) {
      std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                          std::to_string(body_.size()) + "\r\nconnection: close\r\n\r\n" + body_;
      // Failed handshakes, incomplete requests and failed writes are not counted.
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) > 0) ++answered_;
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }
}

}  // namespace veltrane::test
