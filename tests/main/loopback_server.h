#pragma once
// A rendezvous server running inside the test on 127.0.0.1, with a self-signed certificate.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <thread>

#include "quic/quic.h"
#include "rendezvous/clock.h"
#include "rendezvous/hub.h"
#include "rendezvous/registry.h"
#include "rendezvous/service.h"

namespace kalondra::main {

// A fresh self-signed certificate for 127.0.0.1; empty, with a test failure, when it cannot be
// made.
inline quic::SelfSigned loopback_certificate() {
  auto cert = quic::make_self_signed("127.0.0.1");
  if (!cert) {
    ADD_FAILURE() << cert.error().one_line();
    return {};
  }
  return std::move(*cert);
}

// The line a client that does not verify the server shows the first time it meets it.
inline std::string first_meeting_line(const std::string& address, const quic::SelfSigned& cert) {
  return "servidor " + address + " sin verificar: huella SHA-256 " +
         quic::fingerprint_text(cert.sha256_fingerprint) +
         "; se recordará para las próximas conexiones\n";
}

// A QUIC server on a free port of 127.0.0.1 with `cert` (by default a fresh self-signed one);
// null, with a test failure, when it cannot start.
inline std::shared_ptr<quic::Server> start_quic_server(
    boost::asio::io_context& io, const std::string& listen = "127.0.0.1:0",
    const quic::SelfSigned& cert = loopback_certificate()) {
  quic::ServerConfig config;
  config.listen = listen;
  config.cert_pem = cert.cert_pem;
  config.key_pem = cert.key_pem;
  auto server = quic::Server::create(io.get_executor(), config);
  if (!server) {
    ADD_FAILURE() << server.error().one_line();
    return nullptr;
  }
  return *server;
}

class LoopbackServer {
 public:
  // `listen` may name a port a stopped server used; `db` keeps the devices' IDs across servers,
  // and `cert` the server's certificate (kalondra-server --self-signed keeps its own).
  explicit LoopbackServer(const std::string& listen = "127.0.0.1:0",
                          const std::string& db = ":memory:",
                          quic::SelfSigned cert = loopback_certificate())
      : cert_(std::move(cert)) {
    registry_ = std::move(rendezvous::Registry::open(db).value());
    hub_ = std::make_unique<rendezvous::Hub>(*registry_, clock_, rendezvous::Limits{},
                                             [](std::string_view) {});
    service_ = std::make_unique<rendezvous::Service>(io_.get_executor(), *hub_);
    server_ = start_quic_server(io_, listen, cert_);
    if (!server_) return;
    address_ = "127.0.0.1:" + std::to_string(server_->local_endpoint().port());
    boost::asio::co_spawn(io_, service_->run(server_), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    // Closing the server ends every connection and task, so the thread runs out of work.
    if (server_) {
      boost::asio::post(io_, [this] {
        service_->stop();
        server_->close();
      });
    }
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return address_; }
  const quic::SelfSigned& certificate() const { return cert_; }

 private:
  quic::SelfSigned cert_;
  boost::asio::io_context io_;
  rendezvous::SteadyClock clock_;
  std::unique_ptr<rendezvous::Registry> registry_;
  std::unique_ptr<rendezvous::Hub> hub_;
  std::unique_ptr<rendezvous::Service> service_;
  std::shared_ptr<quic::Server> server_;
  std::string address_;
  std::thread thread_;
};

}  // namespace kalondra::main
