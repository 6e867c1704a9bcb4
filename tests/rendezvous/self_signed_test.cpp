// The server's own self-signed certificate: made once beside the registry, the same after every
// restart, and never replaced behind the operator's back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "quic/quic.h"
#include "rendezvous/registry.h"
#include "rendezvous/self_signed.h"
#include "support/scratch.h"
#include "support/system.h"

namespace kalondra::rendezvous {
namespace {

using kalondra::testing::read_text;
using kalondra::testing::ScratchFolder;
using kalondra::testing::write_text;

unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() &
                               std::filesystem::perms::all);
}

TEST(SelfSignedFiles, MadeOnceThenTheSameAtEveryStart) {
  ScratchFolder dir;
  const auto folder = dir / "datos" / "kalondra-server";
  auto first = load_or_create_self_signed(folder, "127.0.0.1");
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->cert_file, folder / "self-signed.pem");
  EXPECT_EQ(first->key_file, folder / "self-signed.key");
  EXPECT_EQ(read_text(first->cert_file), first->cert_pem);
  EXPECT_EQ(read_text(first->key_file), first->key_pem);
  auto check = quic::key_pair_fingerprint(first->cert_pem, first->key_pem);
  ASSERT_TRUE(check) << check.error().one_line();
  EXPECT_EQ(*check, first->fingerprint);
  if (kalondra::testing::has_posix_modes()) {
    EXPECT_EQ(mode_of(first->cert_file), 0600u);
    EXPECT_EQ(mode_of(first->key_file), 0600u);
  }
  // Nothing but the pair is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);

  auto again = load_or_create_self_signed(folder, "otro.example");
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(again->cert_pem, first->cert_pem);
  EXPECT_EQ(again->key_pem, first->key_pem);
}

TEST(SelfSignedFiles, ABrokenPairIsAnErrorAndLeftAlone) {
  auto other = quic::make_self_signed("localhost");
  ASSERT_TRUE(other) << other.error().one_line();
  struct Case {
    const char* name;
    std::function<void(const SelfSignedFiles&)> damage;
    const char* error;  // part of the error text
  };
  const Case cases[] = {
      {"no key", [](const SelfSignedFiles& f) { std::filesystem::remove(f.key_file); }, "falta "},
      {"no certificate", [](const SelfSignedFiles& f) { std::filesystem::remove(f.cert_file); },
       "falta "},
      {"corrupt certificate",
       [](const SelfSignedFiles& f) { write_text(f.cert_file, "no es un certificado\n"); },
       "no son un certificado"},
      {"another key", [&](const SelfSignedFiles& f) { write_text(f.key_file, other->key_pem); },
       "la clave no es la del certificado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    auto made = load_or_create_self_signed(folder.path(), "localhost");
    ASSERT_TRUE(made) << made.error().one_line();
    c.damage(*made);
    const bool cert_kept = std::filesystem::exists(made->cert_file);
    const bool key_kept = std::filesystem::exists(made->key_file);
    const std::string cert_before = cert_kept ? read_text(made->cert_file) : "";
    const std::string key_before = key_kept ? read_text(made->key_file) : "";

    auto loaded = load_or_create_self_signed(folder.path(), "localhost");
    ASSERT_FALSE(loaded);
    const std::string text = loaded.error().one_line();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // The message names the files and how to start afresh.
    EXPECT_NE(text.find(folder.path().string()), std::string::npos) << text;
    EXPECT_NE(text.find("para generar uno nuevo"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::exists(made->cert_file), cert_kept);
    EXPECT_EQ(std::filesystem::exists(made->key_file), key_kept);
    if (cert_kept) {
      EXPECT_EQ(read_text(made->cert_file), cert_before);
    }
    if (key_kept) {
      EXPECT_EQ(read_text(made->key_file), key_before);
    }
  }
}

TEST(SelfSignedFiles, LiveBesideTheRegistryFileOrTheDefaultOne) {
  auto fallback = default_registry_path();
  ASSERT_TRUE(fallback) << fallback.error().one_line();
  struct Case {
    std::filesystem::path db, folder;
  };
  const Case cases[] = {
      {std::filesystem::path("srv") / "registry.db", "srv"},
      {"registry.db", ""},  // the working folder, like the file
      {":memory:", fallback->parent_path()},
      {"postgresql://k@db/kalondra", fallback->parent_path()},
      {"host=db dbname=kalondra", fallback->parent_path()},
  };
  for (const Case& c : cases) {
    auto folder = self_signed_folder(c.db);
    ASSERT_TRUE(folder) << folder.error().one_line();
    EXPECT_EQ(*folder, c.folder) << c.db;
  }
}

}  // namespace
}  // namespace kalondra::rendezvous
