// What a client holds a server to beyond the system's authorities: certificates it trusts as
// well, and, when it does not verify the server, its own check of the server's certificate.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "quic/loopback_fixture.h"
#include "quic/quic.h"

namespace kalondra::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(FingerprintTest, PairsAndCountsOfCertificates) {
  EXPECT_EQ(fingerprint_text("0a1bff"), "0A:1B:FF");
  EXPECT_EQ(fingerprint_text(""), "");
  auto a = make_self_signed("localhost");
  auto b = make_self_signed("localhost");
  ASSERT_TRUE(a && b);

  auto own = key_pair_fingerprint(a->cert_pem, a->key_pem);
  ASSERT_TRUE(own) << own.error().one_line();
  EXPECT_EQ(*own, a->sha256_fingerprint);
  struct Mismatch {
    const char* name;
    std::string cert, key;
    const char* error;
  };
  for (const Mismatch& c : {Mismatch{"another's key", a->cert_pem, b->key_pem, "no es la del"},
                            Mismatch{"no certificate", "x", a->key_pem, "leyendo el certificado"},
                            Mismatch{"no key", a->cert_pem, a->cert_pem, "leyendo la clave"}}) {
    SCOPED_TRACE(c.name);
    auto r = key_pair_fingerprint(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().one_line().find(c.error), std::string::npos) << r.error().one_line();
  }

  auto two = count_certificates(a->cert_pem + b->cert_pem);
  ASSERT_TRUE(two) << two.error().one_line();
  EXPECT_EQ(*two, 2u);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (const std::string& pem :
       {std::string(), std::string("nada\n"), a->key_pem, a->cert_pem + broken}) {
    EXPECT_FALSE(count_certificates(pem)) << pem;
  }
}

class TrustTest : public testing::LoopbackFixture {
 protected:
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  void start_server() {
    ServerConfig config;
    config.listen = "127.0.0.1:0";
    config.cert_pem = cert_.cert_pem;
    config.key_pem = cert_.key_pem;
    auto s = Server::create(io_.get_executor(), config);
    ASSERT_TRUE(s) << s.error().one_line();
    server_ = *s;
  }

  Result<std::shared_ptr<Connection>> connect_with(const ClientConfig& config) {
    return run(connect(server_endpoint(), config));
  }
};

TEST_F(TrustTest, TheUnverifiedCheckSeesTheServersCertificateAndItsRefusalIsTheError) {
  start_server();
  auto accepted = asio::co_spawn(io_, server_->accept(), asio::use_future);
  std::mutex mutex;
  std::vector<std::string> seen;  // the fingerprints the check was shown
  auto check = [&](bool accept) {
    return [&, accept](std::span<const std::uint8_t> leaf) -> Result<> {
      std::lock_guard lock(mutex);
      seen.push_back(certificate_fingerprint(leaf));
      if (accept) return {};
      return fail("no es el servidor de antes", ErrorKind::Tls);
    };
  };
  ClientConfig config;
  config.server_name = "localhost";
  config.insecure = true;

  // Refused: the handshake fails with the check's own words, and the server never hands out
  // the connection.
  config.check_unverified_certificate = check(false);
  auto refused = connect_with(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "no es el servidor de antes");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Tls);
  EXPECT_EQ(accepted.wait_for(300ms), std::future_status::timeout);

  config.check_unverified_certificate = check(true);
  auto welcome = connect_with(config);
  ASSERT_TRUE(welcome) << welcome.error().one_line();
  auto on_server = accepted.get();
  ASSERT_TRUE(on_server) << on_server.error().one_line();
  EXPECT_EQ(seen, std::vector<std::string>(2, cert_.sha256_fingerprint));

  // Verifying, the check is not asked: the chain is the system's to judge, and refused.
  config.insecure = false;
  config.check_unverified_certificate = check(true);
  EXPECT_FALSE(connect_with(config));
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(TrustTest, TrustedCertificatesVerifyASelfSignedServerByName) {
  start_server();
  auto other = make_self_signed("localhost");
  ASSERT_TRUE(other) << other.error().one_line();
  struct Case {
    const char* name;
    std::string trusted;
    std::string server_name;
    const char* refusal;  // part of the error text; nullptr: connects
  };
  const Case cases[] = {
      {"its own certificate", cert_.cert_pem, "localhost", nullptr},
      {"among others", other->cert_pem + cert_.cert_pem, "localhost", nullptr},
      {"another name", cert_.cert_pem, "encuentro.example", "verificación: "},
      {"another certificate", other->cert_pem, "localhost", "NOT trusted"},
      {"none", "", "localhost", "NOT trusted"},
      {"no certificate in it", "esto no es PEM\n", "localhost", "certificados de confianza"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config;
    config.server_name = c.server_name;
    config.trusted_pem = c.trusted;
    auto r = connect_with(config);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r) << r.error().one_line();
      if (r) run((*r)->close());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().one_line().find(c.refusal), std::string::npos) << r.error().one_line();
    }
  }
}

}  // namespace
}  // namespace kalondra::quic
