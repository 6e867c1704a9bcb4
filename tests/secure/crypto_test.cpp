// Known-answer checks of the key schedule, transcript, nonce and record sealing against vectors
// computed independently with python3-cryptography (vectors/make_vectors.py).

#include "secure/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fill.h"
#include "secure/harness.h"

namespace kalondra::secure {
namespace {

using kalondra::testing::array_of;
using kalondra::testing::from_hex;

// The JSON is parsed on the first call and kept for the life of the process, so references into
// it, such as `side` or `v`, stay valid. The object is const, so `[]` cannot add a missing key:
// each name looked up by a test has to exist in the vector file.
const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(KALONDRA_SECURE_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return v;
}

std::vector<std::uint8_t> hex_at(const nlohmann::json& j) { return from_hex(j.get<std::string>()); }

std::string ticket() {
  auto t = hex_at(vectors()["ticket"]);
  return {t.begin(), t.end()};
}

TEST(KeyScheduleTest, TranscriptsMatchVectors) {
  for (auto [name, role] : {std::pair{"caller", Role::Caller}, std::pair{"callee", Role::Callee}}) {
    SCOPED_TRACE(name);
    const auto& side = vectors()[name];
    auto eph = array_of<32>(hex_at(side["ephemeral_public"]));
    auto t = transcript(role, ticket(), eph);
    EXPECT_EQ(t, hex_at(side["transcript"]));
    // Apart from the ticket, the transcript has a fixed size of 56 bytes in both roles, so its
    // length grows byte for byte with the ticket.
    EXPECT_EQ(t.size(), ticket().size() + 56);
  }
}

TEST(KeyScheduleTest, PrkOkmAndDirectionKeysMatchVectors) {
  const auto& v = vectors();
  auto shared = array_of<32>(hex_at(v["shared_secret"]));
  auto caller_pub = array_of<32>(hex_at(v["caller"]["ephemeral_public"]));
  auto callee_pub = array_of<32>(hex_at(v["callee"]["ephemeral_public"]));

  // The salt is the caller's public key followed by the callee's, whichever end computes it.
  // Swapping the two would give another PRK, and the two ends would no longer agree.
  std::vector<std::uint8_t> salt(caller_pub.begin(), caller_pub.end());
  salt.insert(salt.end(), callee_pub.begin(), callee_pub.end());
  auto prk = hkdf_extract(salt, shared);
  EXPECT_EQ(std::vector(prk.begin(), prk.end()), hex_at(v["prk"]));
  std::array<std::uint8_t, 64> okm;
  // The length is passed by hand, so exactly the first 15 bytes of the label enter the expansion.
  // Changing that count changes the whole output.
  hkdf_expand(prk, {reinterpret_cast<const std::uint8_t*>(kProtocolLabel.data()), 15}, okm);
  EXPECT_EQ(std::vector(okm.begin(), okm.end()), hex_at(v["okm"]));

  // The same inputs now go through the single call. The PRK and OKM were compared on their own
  // first, so a failure shows which stage went wrong.
  auto keys = derive_keys(shared, caller_pub, callee_pub);
  auto c2s = keys.caller_to_callee.bytes();
  auto s2c = keys.callee_to_caller.bytes();
  EXPECT_EQ(std::vector(c2s.begin(), c2s.end()), hex_at(v["caller_to_callee_key"]));
  EXPECT_EQ(std::vector(s2c.begin(), s2c.end()), hex_at(v["callee_to_caller_key"]));
}

TEST(KeyScheduleTest, SecretKeyMoveLeavesZeros) {
  auto key = kalondra::testing::key_filled(0xAB);
  SecretKey moved(std::move(key));
  std::array<std::uint8_t, 32> zeros{};
  // Reading `key` after the move is the point here: a moved-from SecretKey must still expose 32
  // bytes, and all of them must be zero, so that no second copy of the key stays in memory.
  EXPECT_TRUE(std::equal(key.bytes().begin(), key.bytes().end(), zeros.begin()));
  EXPECT_EQ(moved.bytes()[31], 0xAB);
}

TEST(RecordNonceTest, CounterBigEndianAfterFourZeros) {
  struct Row {
    std::uint64_t counter;
    std::string hex;
  };
  // 0x0102030405060708 has eight different bytes, so a wrong byte order would show. The largest
  // counter shows that it fills only the last eight of the twelve bytes and never reaches the four
  // leading zeros.
  for (const Row& row : {Row{0, "000000000000000000000000"}, Row{1, "000000000000000000000001"},
                         Row{0x0102030405060708, "000000000102030405060708"},
                         Row{~0ull, "00000000ffffffffffffffff"}}) {
    auto n = record_nonce(row.counter);
    EXPECT_EQ(std::vector(n.begin(), n.end()), from_hex(row.hex)) << row.counter;
  }
  EXPECT_EQ(hex_at(vectors()["nonce_1"]), from_hex("000000000000000000000001"));
}

TEST(RecordSealTest, SealsAndOpensTheVectorRecordsOfBothDirections) {
  const auto& v = vectors();
  for (auto [list, key_name] : {std::pair{"caller_records", "caller_to_callee_key"},
                                std::pair{"callee_records", "callee_to_caller_key"}}) {
    SecretKey key(array_of<32>(hex_at(v[key_name])));
    // Each direction has its own key and its own count from 0, so the vector records must be
    // visited in list order.
    std::uint64_t counter = 0;
    for (const auto& rec : v[list]) {
      SCOPED_TRACE(fill("{} #{}", list, counter));
      auto plain = hex_at(rec["plaintext"]);
      auto wire = hex_at(rec["record"]);
      auto sealed = seal_record(key, counter, plain);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(*sealed, wire);
      // Sealed where it stands, between room that holds stale bytes: the same record.
      std::vector<std::uint8_t> in_place(kLengthSize + plain.size() + kTagSize, 0xAA);
      // The caller of the in-place form puts the plaintext after the length field and leaves room
      // for the tag behind it. For 5 bytes of plaintext the buffer is 4 + 5 + 16 = 25 bytes.
      std::copy(plain.begin(), plain.end(), in_place.begin() + kLengthSize);
      ASSERT_TRUE(seal_record_in_place(key, counter, in_place));
      EXPECT_EQ(in_place, wire);

      auto n = record_body_length(std::span<const std::uint8_t, 4>(wire.data(), 4));
      ASSERT_TRUE(n);
      // The length field counts the ciphertext and the tag but not its own four bytes.
      EXPECT_EQ(*n, wire.size() - 4);
      std::vector<std::uint8_t> body(wire.begin() + 4, wire.end());
      // Decryption overwrites `body` and returns the plaintext length without shrinking the
      // vector, hence the resize before comparing. It is also why the next check starts from a new
      // copy of the wire bytes.
      auto len = open_record_in_place(key, counter, body);
      ASSERT_TRUE(len);
      body.resize(*len);
      EXPECT_EQ(body, plain);
      // The same bytes do not open under the next counter: records cannot be replayed.
      std::vector<std::uint8_t> again(wire.begin() + 4, wire.end());
      EXPECT_FALSE(open_record_in_place(key, counter + 1, again));
      ++counter;
    }
  }
}

TEST(RecordSealTest, LengthFieldBounds) {
  struct Row {
    std::uint32_t n;
    bool ok;
  };
  // Both limits are inclusive: 16 is a record holding nothing but its tag, and 8388608 is the
  // largest body. Each limit is paired with its neighbour just outside.
  for (const Row& row : {Row{0, false}, Row{15, false}, Row{16, true}, Row{8388608, true},
                         Row{8388609, false}, Row{0xFFFFFFFF, false}}) {
    // The field is written most significant byte first, so 8388608 (0x00800000) becomes 00 80 00
    // 00.
    std::array<std::uint8_t, 4> field{
        static_cast<std::uint8_t>(row.n >> 24), static_cast<std::uint8_t>(row.n >> 16),
        static_cast<std::uint8_t>(row.n >> 8), static_cast<std::uint8_t>(row.n)};
    auto n = record_body_length(field);
    EXPECT_EQ(n.has_value(), row.ok) << row.n;
    if (n) {
      EXPECT_EQ(*n, row.n);
    } else {
      EXPECT_EQ(n.error().one_line(), fill("longitud de registro fuera de rango: {}", row.n));
    }
  }
}

TEST(RecordSealTest, PlaintextSizeLimit) {
  auto key = kalondra::testing::key_filled(7);
  std::vector<std::uint8_t> largest(kMaxPlaintext, 0x5A);
  auto ok = seal_record(key, 0, largest);
  ASSERT_TRUE(ok);
  // The limit applies to plaintext plus tag, so kMaxPlaintext is 8388608 - 16 = 8388592. One byte
  // more is reported as 8388609, since the message counts the tag too.
  EXPECT_EQ(ok->size(), 4 + 8388608u);
  EXPECT_EQ((*ok)[0], 0x00);
  EXPECT_EQ((*ok)[1], 0x80);

  std::vector<std::uint8_t> too_big(kMaxPlaintext + 1, 0x5A);
  auto refused = seal_record(key, 0, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "registro de 8388609 bytes, por encima del máximo");

  auto empty = seal_record(key, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 20u);  // N = 16: tag only

  // In place: the same limit, and nothing is touched when it is passed.
  std::vector<std::uint8_t> room(kLengthSize + kMaxPlaintext + 1 + kTagSize, 0x5A);
  // The plaintext size is not passed but follows from the buffer: its size less the 20 bytes of
  // length field and tag.
  auto refused_in_place = seal_record_in_place(key, 0, room);
  ASSERT_FALSE(refused_in_place);
  EXPECT_EQ(refused_in_place.error().one_line(),
            "registro de 8388609 bytes, por encima del máximo");
  EXPECT_EQ(room, std::vector<std::uint8_t>(room.size(), 0x5A));
  room.resize(kLengthSize + kMaxPlaintext + kTagSize);
  EXPECT_TRUE(seal_record_in_place(key, 0, room));
  std::vector<std::uint8_t> only_room(kLengthSize + kTagSize);
  ASSERT_TRUE(seal_record_in_place(key, 0, only_room));
  EXPECT_EQ(only_room, *empty);
  // With 19 bytes there is no room for both length field and tag. This must be refused before any
  // subtraction, which would wrap around in an unsigned size.
  std::vector<std::uint8_t> short_of_room(kLengthSize + kTagSize - 1);
  EXPECT_FALSE(seal_record_in_place(key, 0, short_of_room));
}

TEST(RecordSealTest, EveryFlippedBitIsRefused) {
  auto key = kalondra::testing::key_filled(9);
  const auto plain = kalondra::testing::bytes_of("\x02{\"type\":\"auth_ok\"}");
  auto sealed = seal_record(key, 3, plain);
  ASSERT_TRUE(sealed);
  // The four length bytes are left out, because open_record_in_place takes only the body. The 19
  // bytes of plaintext give a body of 35 bytes, so 280 bits are tried.
  const std::vector<std::uint8_t> body(sealed->begin() + 4, sealed->end());
  // Every bit of the ciphertext and of the tag.
  for (std::size_t bit = 0; bit < body.size() * 8; ++bit) {
    // Opening works in place, so each flip needs an untouched copy.
    auto copy = body;
    copy[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = open_record_in_place(key, 3, copy);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().one_line(), "registro corrupto o manipulado");
  }
}

TEST(KeyDecoderTest, PaddingTolerantStrictOtherwise) {
  const std::string key43 = "Vbxflbj1jvlY1gsYnnTFRZN/CzgaRMYx2qfd3RtBd0k";
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  // 43 characters carry 258 bits, enough for 32 bytes with two bits over. Cutting to 40 gives 30
  // bytes and adding four gives 35. The row ending in "!" still has 43 characters, so it fails on
  // the alphabet and not on the length.
  for (const Row& row : {
           Row{key43, ""},
           Row{key43 + "=", ""},
           Row{key43 + "==", ""},
           Row{"", "la clave debe medir 32 bytes, mide 0"},
           Row{key43.substr(0, 42) + "!", "la clave no está en base64"},
           Row{" " + key43, "la clave no está en base64"},
           Row{key43.substr(0, 40), "la clave debe medir 32 bytes, mide 30"},
           Row{key43 + "AAAA", "la clave debe medir 32 bytes, mide 35"},
       }) {
    SCOPED_TRACE(row.text);
    // The second argument is the subject that opens the error messages.
    auto k = decode_key(row.text, "la clave");
    if (row.error.empty()) {
      ASSERT_TRUE(k);
      EXPECT_EQ(std::vector(k->begin(), k->end()), hex_at(vectors()["caller"]["ephemeral_public"]));
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().one_line(), row.error);
    }
  }
}

}  // namespace
}  // namespace kalondra::secure
