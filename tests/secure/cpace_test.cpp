// CPace on ristretto255 and SHA-512: the draft's known answers (vectors/cpace.json, copied from
// the draft; the confirmation tags, which the draft leaves without vectors, come from
// vectors/make_cpace_tags.py), the refusal of bad shares, and two parties run against each other.

#include "secure/cpace.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "secure/harness.h"

namespace kalondra::secure::cpace {
namespace {

using kalondra::testing::array_of;
using kalondra::testing::bytes_of;
using kalondra::testing::from_hex;
using Bytes = std::vector<std::uint8_t>;

const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(KALONDRA_CPACE_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return v;
}

Bytes hex_at(const nlohmann::json& j) { return from_hex(j.get<std::string>()); }

template <class Container>
Bytes vec(const Container& c) {
  return Bytes(c.begin(), c.end());
}

Bytes dsi() { return bytes_of(kDsi); }

// The draft's inputs, owned here so that Inputs can point into them.
struct DraftRun {
  Bytes prs = hex_at(vectors()["generator"]["prs"]);
  Bytes ci = hex_at(vectors()["generator"]["ci"]);
  Bytes sid = hex_at(vectors()["generator"]["sid"]);
  Bytes ada = hex_at(vectors()["initiator"]["ad"]);
  Bytes adb = hex_at(vectors()["responder"]["ad"]);
  std::array<std::uint8_t, 32> ya = array_of<32>(hex_at(vectors()["initiator"]["scalar"]));
  std::array<std::uint8_t, 32> yb = array_of<32>(hex_at(vectors()["responder"]["scalar"]));

  Inputs initiator() const { return {.prs = prs, .ci = ci, .sid = sid, .ad = ada}; }
  Inputs responder() const { return {.prs = prs, .ci = ci, .sid = sid, .ad = adb}; }
};

TEST(CpaceEncodingTest, PrependLenLvCatAndTranscriptMatchDraft) {
  Bytes range128(128);
  for (std::size_t i = 0; i < range128.size(); ++i) range128[i] = static_cast<std::uint8_t>(i);
  const Bytes range127(range128.begin(), range128.end() - 1);
  struct Row {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const auto& pl = vectors()["prepend_len"];
  const Row rows[] = {
      {"prepend_len empty", prepend_len({}), from_hex("00")},
      {"prepend_len 1234", prepend_len(bytes_of("1234")), from_hex("0431323334")},
      {"prepend_len 127 bytes", prepend_len(range127), hex_at(pl["range_127"])},
      {"prepend_len 128 bytes", prepend_len(range128), hex_at(pl["range_128"])},
      {"lv_cat", lv_cat({bytes_of("1234"), bytes_of("5"), {}, bytes_of("678")}),
       from_hex("043132333401350003363738")},
      {"transcript_ir 3",
       transcript_ir(bytes_of("123"), bytes_of("PartyA"), bytes_of("234"), bytes_of("PartyB")),
       from_hex("03313233065061727479410332333406506172747942")},
      {"transcript_ir 4",
       transcript_ir(bytes_of("3456"), bytes_of("PartyA"), bytes_of("2345"), bytes_of("PartyB")),
       from_hex("043334353606506172747941043233343506506172747942")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(CpaceEncodingTest, LengthsPastTwoLeb128BytesKeepSevenBitsAByte) {
  struct Row {
    std::size_t size;
    Bytes prefix;
  };
  for (const Row& row :
       {Row{300, {0xac, 0x02}}, Row{16383, {0xff, 0x7f}}, Row{16384, {0x80, 0x80, 0x01}}}) {
    SCOPED_TRACE(row.size);
    const auto out = prepend_len(Bytes(row.size, 0x5a));
    ASSERT_EQ(out.size(), row.prefix.size() + row.size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(row.prefix.size())),
              row.prefix);
  }
}

TEST(CpaceGeneratorTest, StringHashAndPointMatchDraft) {
  const auto& v = vectors()["generator"];
  const DraftRun run;
  const auto gen_str = generator_string(dsi(), run.prs, run.ci, run.sid);
  EXPECT_EQ(gen_str, hex_at(v["generator_string"]));

  std::array<std::uint8_t, 64> hash;
  crypto_hash_sha512(hash.data(), gen_str.data(), gen_str.size());
  EXPECT_EQ(vec(hash), hex_at(v["hash"]));

  EXPECT_EQ(vec(calculate_generator(run.prs, run.ci, run.sid).bytes()), hex_at(v["g"]));
}

// DSI, password and padding fill exactly one 128-byte block while the password is short, and
// the padding disappears (an empty field) once they no longer fit.
TEST(CpaceGeneratorTest, PaddingFillsTheFirstHashBlock) {
  const Bytes ci = bytes_of("ci");
  const Bytes sid = bytes_of("sid");
  for (std::size_t prs_len : {0u, 1u, 8u, 107u, 108u, 109u, 126u, 127u, 128u, 200u}) {
    SCOPED_TRACE(prs_len);
    const Bytes prs(prs_len, 0x61);
    const std::size_t prs_field = prepend_len(prs).size();
    const std::size_t dsi_field = 1 + kDsi.size();
    const std::size_t zpad =
        dsi_field + prs_field + 1 < kHashBlockSize ? kHashBlockSize - dsi_field - prs_field - 1 : 0;
    const auto got = generator_string(dsi(), prs, ci, sid);
    EXPECT_EQ(got, lv_cat({dsi(), prs, Bytes(zpad, 0), ci, sid}));
    EXPECT_EQ(dsi_field + prs_field + 1 + zpad,
              std::max(kHashBlockSize, dsi_field + prs_field + 1));
  }
}

TEST(CpaceExchangeTest, StepsMatchDraft) {
  const auto& v = vectors();
  const DraftRun run;
  const auto g = calculate_generator(run.prs, run.ci, run.sid);
  const Scalar ya(run.ya);
  const Scalar yb(run.yb);

  auto share_a = scalar_mult(ya, g.bytes());
  auto share_b = scalar_mult(yb, g.bytes());
  ASSERT_TRUE(share_a && share_b);
  EXPECT_EQ(vec(*share_a), hex_at(v["initiator"]["share"]));
  EXPECT_EQ(vec(*share_b), hex_at(v["responder"]["share"]));

  auto k_a = scalar_mult_vfy(ya, *share_b);
  auto k_b = scalar_mult_vfy(yb, *share_a);
  ASSERT_TRUE(k_a && k_b);
  EXPECT_EQ(vec(k_a->bytes()), hex_at(v["k"]));
  EXPECT_EQ(vec(k_b->bytes()), hex_at(v["k"]));

  const auto transcript = transcript_ir(*share_a, run.ada, *share_b, run.adb);
  EXPECT_EQ(transcript, hex_at(v["transcript_ir"]));
  // The hashed input, rebuilt from the pieces, is what the draft hashes.
  Bytes dsi_isk = bytes_of(std::string(kDsi) + "_ISK");
  EXPECT_EQ(dsi_isk, hex_at(v["dsi_isk"]));
  Bytes isk_input = lv_cat({dsi_isk, run.sid, k_a->bytes()});
  isk_input.insert(isk_input.end(), transcript.begin(), transcript.end());
  EXPECT_EQ(isk_input, hex_at(v["isk_input"]));

  const Isk isk = derive_isk(run.sid, *k_a, transcript);
  EXPECT_EQ(vec(isk.bytes()), hex_at(v["isk"]));
  EXPECT_EQ(vec(sid_output(transcript)), hex_at(v["sid_output"]));

  const auto& c = v["confirmation"];
  const MacKey key = mac_key(run.sid, isk);
  EXPECT_EQ(vec(key.bytes()), hex_at(c["mac_key"]));
  EXPECT_EQ(vec(confirmation_tag(key, *share_a, run.ada)), hex_at(c["initiator_tag"]));
  EXPECT_EQ(vec(confirmation_tag(key, *share_b, run.adb)), hex_at(c["responder_tag"]));
}

TEST(CpaceExchangeTest, PartiesWithDraftScalarsReachDraftIskAndTags) {
  const auto& v = vectors();
  const DraftRun run;
  auto a = Party::start(Role::Initiator, run.initiator(), run.ya);
  auto b = Party::start(Role::Responder, run.responder(), run.yb);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(vec(a->share()), hex_at(v["initiator"]["share"]));
  EXPECT_EQ(vec(b->share()), hex_at(v["responder"]["share"]));

  auto out_a = a->finish(b->share(), b->ad());
  auto out_b = b->finish(a->share(), a->ad());
  ASSERT_TRUE(out_a) << out_a.error().one_line();
  ASSERT_TRUE(out_b) << out_b.error().one_line();
  EXPECT_EQ(vec(out_a->isk.bytes()), hex_at(v["isk"]));
  EXPECT_EQ(vec(out_b->isk.bytes()), hex_at(v["isk"]));

  const auto& c = v["confirmation"];
  EXPECT_EQ(vec(out_a->own_tag), hex_at(c["initiator_tag"]));
  EXPECT_EQ(vec(out_a->peer_tag), hex_at(c["responder_tag"]));
  EXPECT_EQ(vec(out_b->own_tag), hex_at(c["responder_tag"]));
  EXPECT_EQ(vec(out_b->peer_tag), hex_at(c["initiator_tag"]));
  EXPECT_TRUE(out_a->check_peer_tag(out_b->own_tag));
  EXPECT_TRUE(out_b->check_peer_tag(out_a->own_tag));
}

TEST(CpaceScalarMultVfyTest, ValidPointMatchesDraft) {
  const auto& m = vectors()["scalar_mult"];
  const Scalar s(array_of<32>(hex_at(m["s"])));
  auto got = scalar_mult_vfy(s, hex_at(m["x"]));
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(vec(got->bytes()), hex_at(m["result"]));
  auto direct = scalar_mult(s, array_of<32>(hex_at(m["x"])));
  ASSERT_TRUE(direct);
  EXPECT_EQ(vec(*direct), hex_at(m["result"]));
}

TEST(CpaceScalarMultVfyTest, RefusesBadEncodingsAndTheNeutralElement) {
  const auto& m = vectors()["scalar_mult"];
  const auto& bad = vectors()["invalid_shares"];
  const Scalar s(array_of<32>(hex_at(m["s"])));
  Bytes valid = hex_at(m["x"]);
  Bytes negative = valid;  // odd field element: not a canonical ristretto encoding
  negative[0] |= 1;
  struct Row {
    const char* name;
    Bytes x;
    const char* message;
  };
  const char* not_element = "el valor público del otro extremo no es un elemento del grupo";
  const char* neutral = "el valor público del otro extremo es el elemento neutro";
  const Row rows[] = {
      {"draft: invalid encoding", hex_at(bad["invalid_encoding"]), not_element},
      {"draft: neutral element", hex_at(bad["neutral_element"]), neutral},
      {"odd encoding", negative, not_element},
      {"all ones, above the field prime", Bytes(32, 0xff), not_element},
      {"too short", Bytes(valid.begin(), valid.end() - 1), not_element},
      {"too long",
       [&] {
         Bytes b = valid;
         b.push_back(0);
         return b;
       }(),
       not_element},
      {"empty", {}, not_element},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = scalar_mult_vfy(s, row.x);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(got.error().root(), row.message);
  }
}

// Two parties with fresh random scalars, the initiator's and responder's inputs given apart.
struct Pair {
  Outcome a;
  Outcome b;
};

std::optional<Pair> run_pair(const Inputs& initiator, const Inputs& responder,
                             Role responder_role = Role::Responder) {
  auto a = Party::start(Role::Initiator, initiator);
  auto b = Party::start(responder_role, responder);
  if (!a || !b) return std::nullopt;
  auto out_a = a->finish(b->share(), b->ad());
  auto out_b = b->finish(a->share(), a->ad());
  if (!out_a || !out_b) return std::nullopt;
  return Pair{std::move(*out_a), std::move(*out_b)};
}

TEST(CpacePartyTest, SamePasswordAgreesAndTagsConfirm) {
  const Bytes pw = bytes_of("contraseña 1234");
  const Bytes sid = bytes_of("sesión 7");
  const Bytes ada = bytes_of("visor");
  const Bytes adb = bytes_of("anfitrión");
  auto pair = run_pair({.prs = pw, .sid = sid, .ad = ada}, {.prs = pw, .sid = sid, .ad = adb});
  ASSERT_TRUE(pair);
  EXPECT_EQ(vec(pair->a.isk.bytes()), vec(pair->b.isk.bytes()));
  EXPECT_NE(vec(pair->a.isk.bytes()), Bytes(kIskSize, 0));
  EXPECT_EQ(pair->a.own_tag, pair->b.peer_tag);
  EXPECT_NE(pair->a.own_tag, pair->a.peer_tag);
  EXPECT_TRUE(pair->a.check_peer_tag(pair->b.own_tag));
  EXPECT_TRUE(pair->b.check_peer_tag(pair->a.own_tag));

  // A second run with the same inputs draws new scalars, so a new key.
  auto again = run_pair({.prs = pw, .sid = sid, .ad = ada}, {.prs = pw, .sid = sid, .ad = adb});
  ASSERT_TRUE(again);
  EXPECT_NE(vec(again->a.isk.bytes()), vec(pair->a.isk.bytes()));
}

TEST(CpacePartyTest, AnyMismatchGivesDifferentKeysAndFailedConfirmation) {
  const Bytes pw = bytes_of("contraseña"), other_pw = bytes_of("contraseñA");
  const Bytes ci = bytes_of("canal"), other_ci = bytes_of("canal2");
  const Bytes sid = bytes_of("sid"), other_sid = bytes_of("sie");
  const Bytes ada = bytes_of("A"), adb = bytes_of("B");
  const Inputs a{.prs = pw, .ci = ci, .sid = sid, .ad = ada};
  struct Row {
    const char* name;
    Inputs responder;
    Role responder_role;
  };
  const Row rows[] = {
      {"password", {.prs = other_pw, .ci = ci, .sid = sid, .ad = adb}, Role::Responder},
      {"empty password", {.prs = {}, .ci = ci, .sid = sid, .ad = adb}, Role::Responder},
      {"channel identifier", {.prs = pw, .ci = other_ci, .sid = sid, .ad = adb}, Role::Responder},
      {"session id", {.prs = pw, .ci = ci, .sid = other_sid, .ad = adb}, Role::Responder},
      // Both think they speak first: the transcripts are in opposite orders.
      {"both initiators", {.prs = pw, .ci = ci, .sid = sid, .ad = adb}, Role::Initiator},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pair = run_pair(a, row.responder, row.responder_role);
    ASSERT_TRUE(pair);
    EXPECT_NE(vec(pair->a.isk.bytes()), vec(pair->b.isk.bytes()));
    auto check = pair->a.check_peer_tag(pair->b.own_tag);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().kind(), ErrorKind::Denied);
    EXPECT_FALSE(pair->b.check_peer_tag(pair->a.own_tag));
  }
}

// Any bit of the peer's share or of its associated data changed on the way either makes the
// share unusable or changes the key.
TEST(CpacePartyTest, TamperedMessageIsRefusedOrChangesTheKey) {
  const DraftRun run;
  const Bytes isk = hex_at(vectors()["isk"]);
  const Bytes yb = hex_at(vectors()["responder"]["share"]);
  auto finish_with = [&](std::span<const std::uint8_t> share, std::span<const std::uint8_t> ad) {
    auto a = Party::start(Role::Initiator, run.initiator(), run.ya);
    EXPECT_TRUE(a);
    return a->finish(share, ad);
  };
  auto honest = finish_with(yb, run.adb);
  ASSERT_TRUE(honest);
  ASSERT_EQ(vec(honest->isk.bytes()), isk);

  int refused = 0;
  for (std::size_t bit = 0; bit < 8 * yb.size(); ++bit) {
    SCOPED_TRACE(bit);
    Bytes share = yb;
    share[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto out = finish_with(share, run.adb);
    if (out) {
      EXPECT_NE(vec(out->isk.bytes()), isk);
    } else {
      EXPECT_EQ(out.error().kind(), ErrorKind::InvalidData);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);  // most flips leave no valid encoding

  auto other_ad = finish_with(yb, bytes_of("ADc"));
  ASSERT_TRUE(other_ad);
  EXPECT_NE(vec(other_ad->isk.bytes()), isk);
}

TEST(CpacePartyTest, RefusesNeutralOrMissizedSharesAndASecondFinish) {
  const DraftRun run;
  const Bytes yb = hex_at(vectors()["responder"]["share"]);
  struct Row {
    const char* name;
    Bytes share;
    const char* message;
  };
  const Row rows[] = {
      {"neutral element", Bytes(32, 0), "el valor público del otro extremo es el elemento neutro"},
      {"31 bytes", Bytes(yb.begin(), yb.end() - 1),
       "el valor público del otro extremo debe medir 32 bytes, mide 31"},
      {"empty", {}, "el valor público del otro extremo debe medir 32 bytes, mide 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = Party::start(Role::Initiator, run.initiator());
    ASSERT_TRUE(a);
    auto out = a->finish(row.share, run.adb);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(out.error().root(), row.message);
    // The scalar went with the failed attempt: a valid share afterwards is refused too.
    auto retry = a->finish(yb, run.adb);
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().kind(), ErrorKind::Protocol);
  }

  auto a = Party::start(Role::Initiator, run.initiator(), run.ya);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->finish(yb, run.adb));
  auto second = a->finish(yb, run.adb);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().root(), "el intercambio de claves por contraseña ya terminó");
}

TEST(CpacePartyTest, ScalarZeroModuloTheOrderIsRefused) {
  const DraftRun run;
  // 0 and the group order itself, little-endian.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (const Bytes& scalar : {Bytes(32, 0), order}) {
    auto party = Party::start(Role::Responder, run.responder(), array_of<32>(scalar));
    ASSERT_FALSE(party);
    EXPECT_EQ(party.error().root(), "el escalar es nulo");
  }
}

TEST(CpaceSecretTest, MovingLeavesZerosAndRandomScalarsDiffer) {
  Isk isk(array_of<64>(Bytes(64, 0xab)));
  Isk moved(std::move(isk));
  EXPECT_EQ(vec(isk.bytes()), Bytes(64, 0));
  EXPECT_EQ(vec(moved.bytes()), Bytes(64, 0xab));

  const Scalar s1 = sample_scalar();
  const Scalar s2 = sample_scalar();
  EXPECT_NE(vec(s1.bytes()), vec(s2.bytes()));
  EXPECT_NE(vec(s1.bytes()), Bytes(32, 0));
}

}  // namespace
}  // namespace kalondra::secure::cpace
