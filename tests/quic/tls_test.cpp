// Certificates, the TLS side's own decisions and the server's configuration, without a
// connection.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quic/quic.h"
#include "quic/tls.h"

namespace kalondra::quic {
namespace {

namespace asio = boost::asio;

// An IP literal is never sent as SNI and becomes an IP subjectAltName; anything else is a name.
TEST(IpLiteralTest, TellsAddressesFromNamesAndJunk) {
  struct Case {
    const char* host;
    const char* address;  // what it reads as, or nullptr for no IP literal
  };
  for (const Case& c : {
           Case{"127.0.0.1", "127.0.0.1"},
           Case{"192.0.2.255", "192.0.2.255"},
           Case{"0.0.0.0", "0.0.0.0"},
           Case{"::1", "::1"},
           Case{"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           Case{"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
           Case{"localhost", nullptr},
           Case{"encuentro.kalondra.es", nullptr},
           Case{"192.0.2.1.example", nullptr},
           Case{"", nullptr},
           Case{"256.0.0.1", nullptr},
           Case{"127.1", nullptr},
           Case{"1.2.3", nullptr},
           Case{" 127.0.0.1", nullptr},
           Case{"127.0.0.1 ", nullptr},
           Case{"127.0.0.1:21200", nullptr},
           Case{"[::1]", nullptr},
           Case{"2001:db8::g", nullptr},
           Case{"1::2::3", nullptr},
       }) {
    SCOPED_TRACE(c.host);
    const auto ip = tls::ip_literal(c.host);
    if (c.address == nullptr) {
      EXPECT_FALSE(ip) << ip->to_string();
    } else {
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->to_string(), c.address);
    }
  }
}

TEST(SelfSignedTest, CertificateMatchesItsFingerprintAndName) {
  for (const std::string name : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(name);
    auto cert = make_self_signed(name);
    ASSERT_TRUE(cert) << cert.error().one_line();
    EXPECT_NE(cert->key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    // An independent reading of the certificate.
    char path[] = "/tmp/kalondra-cert-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, cert->cert_pem.data(), cert->cert_pem.size()),
              static_cast<ssize_t>(cert->cert_pem.size()));
    close(fd);
    const std::string cmd =
        std::string(
            "/usr/bin/python3 -c \"import sys\n"
            "from cryptography import x509\n"
            "from cryptography.hazmat.primitives import hashes\n"
            "c = x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read())\n"
            "san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value\n"
            "print(c.fingerprint(hashes.SHA256()).hex())\n"
            "print(c.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)[0].value)\n"
            "print(','.join(str(v.value) for v in san))\" ") +
        path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
    unlink(path);
    EXPECT_EQ(out, cert->sha256_fingerprint + "\n" + name + "\n" + name + "\n");
  }
}

TEST(ServerConfigTest, PemFilesAreReadWhole) {
  auto cert = make_self_signed("localhost");
  ASSERT_TRUE(cert);
  char path[] = "/tmp/kalondra-pem-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, cert->key_pem.data(), cert->key_pem.size()),
            static_cast<ssize_t>(cert->key_pem.size()));
  close(fd);
  auto text = read_pem_file(path);
  unlink(path);
  ASSERT_TRUE(text) << text.error().one_line();
  EXPECT_EQ(*text, cert->key_pem);
  auto missing = read_pem_file(std::string(path) + "-no-existe");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().one_line().find("no-existe"), std::string::npos);
}

TEST(ServerConfigTest, BadListenAddressesAreRefused) {
  asio::io_context io;
  auto cert = make_self_signed("localhost");
  ASSERT_TRUE(cert);
  for (const char* listen : {"127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:70000", "no-es-ip:5"}) {
    SCOPED_TRACE(listen);
    auto s = Server::create(io.get_executor(), ServerConfig{listen, cert->cert_pem, cert->key_pem});
    EXPECT_FALSE(s);
  }
  auto bad_key =
      Server::create(io.get_executor(), ServerConfig{"127.0.0.1:0", cert->cert_pem, "x"});
  EXPECT_FALSE(bad_key);
}

}  // namespace
}  // namespace kalondra::quic
