// The handshake between two real ends, against the python-computed vectors with a scripted
// peer, and every refusal a peer's key line (or the server's key text) can cause.

#include "secure/handshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "secure/harness.h"

namespace kalondra::secure {
namespace {

namespace asio = boost::asio;
using identity::DeviceIdentity;
using kalondra::testing::array_of;
using kalondra::testing::bytes_of;
using kalondra::testing::from_hex;
using kalondra::testing::text_of;
using Bytes = std::vector<std::uint8_t>;
using IdentityPtr = std::shared_ptr<const DeviceIdentity>;

// Parsed once, on the first call, then shared by all tests in this file. The reference stays valid
// until the process ends, so coroutines may read from it too.
const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(KALONDRA_SECURE_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return v;
}

Bytes hex_at(const nlohmann::json& j) { return from_hex(j.get<std::string>()); }

// The seed fixes the key pair, so separate calls for one side give separate objects with the same
// identity. Tests rely on this when they work out a key text apart from the identity that run_both
// creates.
IdentityPtr identity_of(const char* side) {
  return std::make_shared<const DeviceIdentity>(
      DeviceIdentity::from_seed(array_of<32>(hex_at(vectors()[side]["identity_seed"]))));
}

// The text has no padding: 32 bytes give 43 characters. Tests that want the padded form append one
// "=".
std::string key_text(const IdentityPtr& id) { return base64::encode(id->public_key()); }

// Records every byte written through it, so tests can compare what went on the wire.
class TapStream final : public ByteStream {
 public:
  TapStream(ByteStreamPtr inner, std::shared_ptr<Bytes> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> b) override {
    return inner_->read_some(b);
  }
  Task<Result<>> write_all(std::span<const std::uint8_t> d) override {
    // The bytes are recorded before they are passed on, so the sink also holds those of a write
    // that then fails.
    sink_->insert(sink_->end(), d.begin(), d.end());
    return inner_->write_all(d);
  }
  Task<Result<>> finish() override { return inner_->finish(); }
  void reset(std::uint64_t code) override { inner_->reset(code); }

 private:
  ByteStreamPtr inner_;
  // Shared with the test, because the stream itself disappears into the channel while the test
  // still has to read what was written.
  std::shared_ptr<Bytes> sink_;
};

// Stands in for the random source with the bytes from the vectors, which makes the ephemeral key
// repeatable. The lambda owns its copy of them. All of `raw` is copied into a 32-byte span, so the
// vector entry must not be longer than that.
EphemeralSource fixed_random(const char* side) {
  auto raw = hex_at(vectors()[side]["ephemeral_random"]);
  return [raw](std::span<std::uint8_t, 32> out) { std::copy(raw.begin(), raw.end(), out.begin()); };
}

using MaybeChannel = std::optional<Result<SecureChannel>>;

// co_spawn with use_future needs a default-constructible result.
Task<MaybeChannel> handshake(protocol::MsgStream stream, IdentityPtr id, std::string peer_key,
                             std::string ticket, Role role, EphemeralSource random = {},
                             std::string binding = {}) {
  co_return co_await establish_secure_channel(std::move(stream), std::move(id), std::move(peer_key),
                                              std::move(ticket), role, std::move(random),
                                              std::move(binding));
}

struct Ends {
  Result<SecureChannel> caller;
  Result<SecureChannel> callee;
};

// Both ends for real, each on its own end of one pipe; `then` runs on both channels afterwards.
Ends run_both(asio::io_context& io, std::string caller_ticket, std::string callee_ticket,
              std::string caller_sees = "", std::string callee_sees = "",
              std::shared_ptr<Bytes> caller_wire = nullptr, std::string caller_binding = {},
              std::string callee_binding = {}) {
  auto caller_id = identity_of("caller");
  auto callee_id = identity_of("callee");
  if (caller_sees.empty()) caller_sees = key_text(callee_id);
  if (callee_sees.empty()) callee_sees = key_text(caller_id);
  auto [x, y] = kalondra::testing::memory_pipe(io.get_executor());
  ByteStreamPtr caller_stream = x;
  if (caller_wire) caller_stream = std::make_shared<TapStream>(x, caller_wire);
  auto c = asio::co_spawn(io,
                          handshake(protocol::MsgStream(caller_stream), caller_id, caller_sees,
                                    caller_ticket, Role::Caller, {}, caller_binding),
                          asio::use_future);
  auto s = asio::co_spawn(io,
                          handshake(protocol::MsgStream(y), callee_id, callee_sees, callee_ticket,
                                    Role::Callee, {}, callee_binding),
                          asio::use_future);
  io.run();
  return Ends{*c.get(), *s.get()};
}

// One record each way ("hola" from the caller, "adiós" from the callee); what each end received.
struct Greetings {
  Result<Bytes> at_callee;
  Result<Bytes> at_caller;
};
Greetings greet(asio::io_context& io, Ends& ends) {
  auto done = asio::co_spawn(
      io,
      [&]() -> Task<std::optional<Greetings>> {
        EXPECT_TRUE(co_await send_record(*ends.caller, bytes_of("hola")));
        EXPECT_TRUE(co_await send_record(*ends.callee, bytes_of("adiós")));
        auto at_callee = co_await receive_record(*ends.callee);
        auto at_caller = co_await receive_record(*ends.caller);
        co_return Greetings{std::move(at_callee), std::move(at_caller)};
      },
      asio::use_future);
  io.restart();
  io.run();
  return *done.get();
}

TEST(HandshakeTest, BothRolesAgreeAndRecordsFlowBothWays) {
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "server keys with padding" : "unpadded server keys");
    asio::io_context io;
    std::string pad = padded ? "=" : "";
    auto ends = run_both(io, "ticket-1", "ticket-1", key_text(identity_of("callee")) + pad,
                         key_text(identity_of("caller")) + pad);
    ASSERT_TRUE(ends.caller) << ends.caller.error().one_line();
    ASSERT_TRUE(ends.callee) << ends.callee.error().one_line();
    auto got = greet(io, ends);
    EXPECT_TRUE(got.at_callee && *got.at_callee == bytes_of("hola"));
    EXPECT_TRUE(got.at_caller && *got.at_caller == bytes_of("adiós"));
  }
}

TEST(HandshakeTest, BothEndsReadTheSameVerificationCode) {
  asio::io_context io;
  auto ends = run_both(io, "ticket-1", "ticket-1");
  ASSERT_TRUE(ends.caller && ends.callee);
  EXPECT_EQ(ends.caller->digest(), ends.callee->digest());
  const auto code = verification_code(ends.caller->digest());
  EXPECT_EQ(code, verification_code(ends.callee->digest()));
  ASSERT_EQ(code.size(), 7u);
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(code[i], ' ');
    } else {
      EXPECT_TRUE(code[i] >= '0' && code[i] <= '9') << code;
    }
  }
  // A second session between the same two devices reads another code.
  asio::io_context again;
  auto next = run_both(again, "ticket-1", "ticket-1");
  ASSERT_TRUE(next.caller);
  EXPECT_NE(next.caller->digest(), ends.caller->digest());
}

TEST(HandshakeTest, KeysMixedWithTheSameExchangeOutputKeepWorkingAndOthersDoNot) {
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "same output" : "different outputs");
    asio::io_context io;
    auto ends = run_both(io, "ticket-1", "ticket-1");
    ASSERT_TRUE(ends.caller && ends.callee);
    const Bytes output(64, 0x11);
    const Bytes other(64, 0x22);
    ends.caller->mix_keys(output);
    ends.callee->mix_keys(same ? output : other);
    auto got = greet(io, ends);
    if (same) {
      EXPECT_TRUE(got.at_callee && *got.at_callee == bytes_of("hola"));
      EXPECT_TRUE(got.at_caller && *got.at_caller == bytes_of("adiós"));
    } else {
      ASSERT_FALSE(got.at_callee);
      EXPECT_EQ(got.at_callee.error().one_line(), "registro corrupto o manipulado");
      EXPECT_FALSE(got.at_caller);
    }
  }
}

TEST(HandshakeTest, FreshEphemeralKeysGiveFreshSessionKeys) {
  std::vector<Bytes> first_records;
  for (int run = 0; run < 2; ++run) {
    asio::io_context io;
    auto wire = std::make_shared<Bytes>();
    // No random source is given, so each run draws its own ephemeral keys, while the identities
    // come from the same seeds.
    auto ends = run_both(io, "ticket-1", "ticket-1", "", "", wire);
    ASSERT_TRUE(ends.caller && ends.callee);
    // At this point the sink holds just the caller's key line. Whatever is written from here on is
    // the first record, which is cut out below by this offset.
    const std::size_t line_end = wire->size();
    const Bytes plaintext = bytes_of("igual");  // read only once the task runs
    auto sent = asio::co_spawn(io, send_record(*ends.caller, plaintext), asio::use_future);
    io.restart();
    io.run();
    ASSERT_TRUE(sent.get());
    first_records.emplace_back(wire->begin() + static_cast<std::ptrdiff_t>(line_end), wire->end());
  }
  // Same plaintext, same counter 0, same identities and ticket: only the keys differ.
  ASSERT_EQ(first_records[0].size(), first_records[1].size());
  EXPECT_NE(first_records[0], first_records[1]);
}

// The feature lists each end saw go into its keys: lists the server altered for one end make the
// first record fail at the other, while equal lists work like the common handshake.
TEST(HandshakeTest, FeatureBindingsMustMatchForTheFirstRecordToOpen) {
  struct Case {
    const char* name;
    const char* caller;
    const char* callee;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"both common", "", "", true},
      {"both bound alike", "caller:vp9|callee:vp9", "caller:vp9|callee:vp9", true},
      {"one end bound, the other common", "caller:vp9|callee:vp9", "", false},
      {"lists that differ", "caller:vp9|callee:cpace vp9", "caller:vp9|callee:vp9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ends = run_both(io, "ticket-1", "ticket-1", "", "", nullptr, c.caller, c.callee);
    ASSERT_TRUE(ends.caller && ends.callee);  // the handshake itself cannot tell
    auto done = asio::co_spawn(
        io,
        [&]() -> Task<Result<Bytes>> {
          EXPECT_TRUE(co_await send_record(*ends.caller, bytes_of("contraseña")));
          co_return co_await receive_record(*ends.callee);
        },
        asio::use_future);
    io.restart();
    io.run();
    auto got = done.get();
    if (c.opens) {
      ASSERT_TRUE(got) << got.error().one_line();
      EXPECT_EQ(*got, bytes_of("contraseña"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().one_line(), "registro corrupto o manipulado");
    }
  }
}

TEST(HandshakeTest, DifferentTicketsFailAtBothEnds) {
  asio::io_context io;
  auto ends = run_both(io, "ticket-1", "ticket-2");
  // Each end signs with its own ticket and checks the peer's signature against a transcript built
  // with that same ticket. The mismatch therefore shows at both ends, and neither is left waiting
  // for the other.
  for (auto* end : {&ends.caller, &ends.callee}) {
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().one_line(),
              "la firma del otro equipo no cuadra: podría haber alguien en medio");
  }
}

// One real end against a scripted peer on the raw pipe. The peer sends `reply(our_line)`: before
// reading (our_line empty) or, when `after_reading`, once the real end's key line arrived.
struct Script {
  // The argument stays empty unless `after_reading` is set, and the function is not called at all
  // when `reset_first` is set.
  std::function<std::string(const std::string& our_line)> reply;
  bool after_reading = false;
  bool reset_first = false;  // the peer abandons the stream before anything happens
};

// The channel itself is dropped before its io_context goes away.
struct Outcome {
  // Holds only success or the error, since the SecureChannel must not leave run_scripted.
  Result<> channel;
  std::string sent;  // the key line the real end wrote, if any
};

Outcome run_scripted(Role role, std::string peer_key, Script script) {
  asio::io_context io;
  const char* me = role == Role::Caller ? "caller" : "callee";
  auto [x, y] = kalondra::testing::memory_pipe(io.get_executor());
  // Done before either task is spawned, so the very first write of the real end already meets a
  // reset stream.
  if (script.reset_first) y->reset();
  auto peer = asio::co_spawn(
      io,
      [y = y, script]() -> Task<std::string> {
        protocol::BufferedReader reader(y);
        std::string line;
        // The result is ignored on purpose: a read that fails simply leaves no line, which is what
        // a row expecting nothing to be sent looks for. The limit is 65536 bytes.
        if (script.after_reading) (void)co_await reader.read_line(line, 1 << 16);
        if (!script.reset_first) {
          (void)co_await y->write_all(bytes_of(script.reply(line)));
          (void)co_await y->finish();
        }
        // When the reply went out first, the real end's line is collected now. It is read even if
        // the handshake is refused, because the test checks whether the line was sent.
        if (!script.after_reading) (void)co_await reader.read_line(line, 1 << 16);
        co_return line;
      },
      asio::use_future);
  auto real = asio::co_spawn(
      io, handshake(protocol::MsgStream(x), identity_of(me), peer_key, "ticket-1", role),
      asio::use_future);
  // From here only the two tasks hold the pipe's ends, so an end can go away as soon as its task
  // is done with it, instead of living until this function returns.
  x.reset();
  y.reset();
  io.run();
  auto channel = real.get();
  Outcome out{Result<>{}, peer.get()};
  // The error is copied out and a success keeps the default value. The channel is declared after
  // the io_context, so it is destroyed first on return.
  if (!*channel) out.channel = std::unexpected(channel->error());
  return out;
}

std::string b64_of(const Bytes& b) { return base64::encode(b); }

// A key line as `signer` would send it for `role`, with its fields replaceable.
struct Line {
  // An empty optional leaves the field out of the JSON altogether, which is a different case from
  // a field that is present with bad text.
  std::optional<std::string> type = "e2e_key";
  std::optional<std::string> pubkey;
  std::optional<std::string> signature;
  std::optional<std::string> message;
  std::string text() const {
    // The ordered variant keeps the fields in the order they are added; the plain json type would
    // sort them by name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (type) j["type"] = *type;
    if (pubkey) j["pubkey"] = *pubkey;
    if (signature) j["signature"] = *signature;
    if (message) j["message"] = *message;
    return j.dump() + "\n";
  }
};

Line signed_line(Role role, const IdentityPtr& signer, const Bytes& ephemeral_public,
                 std::string ticket = "ticket-1") {
  // The signature covers role, ticket and ephemeral key together. Passing a wrong one of the three
  // gives a signature that is properly made but does not match what the real end expects. The
  // ticket itself is not part of the line.
  auto t = transcript(role, ticket, array_of<32>(ephemeral_public));
  Line l;
  l.pubkey = b64_of(ephemeral_public);
  auto sig = signer->sign(t);
  l.signature = b64_of(Bytes(sig.begin(), sig.end()));
  return l;
}

// A fixed secret gives the same valid public key each time. The secret is thrown away, since the
// scripted peer stops after its key line and never derives session keys.
Bytes some_ephemeral_public() {
  Bytes secret(32, 0x42), pub(32);
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

TEST(HandshakeTest, RefusalsInTheOrderOfTheSteps) {
  for (Role me_role : {Role::Caller, Role::Callee}) {
    const Role peer_role = other_role(me_role);
    SCOPED_TRACE(role_label(me_role));
    const auto my_id = identity_of(me_role == Role::Caller ? "caller" : "callee");
    const auto peer_id = identity_of(me_role == Role::Caller ? "callee" : "caller");
    // Another valid identity, from a seed of one byte 9 followed by zeros. Its signatures are well
    // formed but do not verify under the peer's key.
    const auto stranger = std::make_shared<const DeviceIdentity>(
        DeviceIdentity::from_seed(std::array<std::uint8_t, 32>{9}));
    const Bytes eph = some_ephemeral_public();
    const Line good = signed_line(peer_role, peer_id, eph);
    // Each change is applied to a copy, so `good` stays intact for the next row.
    auto with = [&](std::function<void(Line&)> change) {
      Line l = good;
      change(l);
      return l.text();
    };
    // Wraps a prepared text as a reply that ignores what the real end sent.
    auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
    const std::string peer_ok = key_text(peer_id);
    const std::string own = key_text(my_id);
    // In the Ed25519 encoding, little-endian, this is y = 1, the neutral point: it lies on the
    // curve but has order 1.
    const std::string small_order =
        b64_of(from_hex("0100000000000000000000000000000000000000000000000000000000000000"));
    // Here y = 2, for which the curve has no point, so decoding must fail.
    const std::string off_curve =
        b64_of(from_hex("0200000000000000000000000000000000000000000000000000000000000000"));
    // This is 2^255 - 1, which is above the field prime 2^255 - 19. The same y has a shorter,
    // reduced form, and only that one is accepted.
    const std::string non_canonical =
        b64_of(from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));

    struct Row {
      std::string name;
      std::string peer_key;
      Script script;
      std::string error;
      bool sends = true;  // whether the real end got as far as sending its key line
    };
    // The rows follow the order in which the real end gets through its steps: peer key, comparison
    // with its own identity, sending its line, then type, ephemeral key and signature of the
    // peer's line. In the last row the signature is valid, so only the key agreement can fail.
    // Inside a script, the two flags after the reply are `after_reading` and `reset_first`.
    const std::vector<Row> rows = {
        {"peer key not base64",
         "no-es-base64!",
         {fixed(good.text())},
         "la clave pública del otro equipo no está en base64",
         false},
        {"peer key with white space",
         " " + peer_ok,
         {fixed(good.text())},
         "la clave pública del otro equipo no está en base64",
         false},
        {"peer key 31 bytes",
         b64_of(Bytes(31, 1)),
         {fixed(good.text())},
         "la clave pública del otro equipo debe medir 32 bytes, mide 31",
         false},
        {"peer key small order",
         small_order,
         {fixed(good.text())},
         "la clave pública del otro equipo no es válida",
         false},
        {"peer key off the curve",
         off_curve,
         {fixed(good.text())},
         "la clave pública del otro equipo no es válida",
         false},
        {"peer key not canonical",
         non_canonical,
         {fixed(good.text())},
         "la clave pública del otro equipo no es válida",
         false},
        {"own key",
         own,
         {fixed(good.text())},
         "el otro extremo presenta nuestra propia identidad",
         false},
        {"own key padded",
         own + "=",
         {fixed(good.text())},
         "el otro extremo presenta nuestra propia identidad",
         false},
        {"stream reset before sending",
         peer_ok,
         {fixed(""), false, true},
         "enviando clave efímera: escribiendo en el flujo: el otro extremo reinició el flujo",
         false},
        {"peer ends without a line",
         peer_ok,
         {fixed("")},
         "esperando clave efímera: el servidor cerró la conexión"},
        {"error with message",
         peer_ok,
         {fixed(R"({"type":"error","code":"x","message":"ticket caducado"})"
                "\n")},
         "el otro equipo no completó la conexión: ticket caducado"},
        {"other type without message",
         peer_ok,
         {fixed(R"({"type":"relay_ok"})"
                "\n")},
         "se esperaba el intercambio de claves, llegó relay_ok"},
        {"neither pubkey nor signature",
         peer_ok,
         {fixed(R"({"type":"e2e_key"})"
                "\n")},
         "el intercambio llegó sin clave efímera"},
        {"pubkey not base64",
         peer_ok,
         {fixed(with([](Line& l) {
           l.pubkey = "%%%";
           // With two things wrong at once, the expected error names the ephemeral key, which pins
           // down that it is decoded before the signature is looked for.
           l.signature.reset();
         }))},
         "la clave efímera del otro equipo no está en base64"},
        {"pubkey 33 bytes",
         peer_ok,
         {fixed(with([](Line& l) { l.pubkey = b64_of(Bytes(33, 5)); }))},
         "la clave efímera del otro equipo debe medir 32 bytes, mide 33"},
        {"no signature",
         peer_ok,
         {fixed(with([](Line& l) { l.signature.reset(); }))},
         "el intercambio llegó sin firma"},
        {"signature not base64",
         peer_ok,
         {fixed(with([](Line& l) { l.signature = "firma?"; }))},
         "la firma no está en base64"},
        {"signature 63 bytes",
         peer_ok,
         {fixed(with([](Line& l) { l.signature = b64_of(Bytes(63, 7)); }))},
         "la firma debe medir 64 bytes, mide 63"},
        {"signature by another identity",
         peer_ok,
         {fixed(signed_line(peer_role, stranger, eph).text())},
         "la firma del otro equipo no cuadra: podría haber alguien en medio"},
        {"signature for our own role",
         peer_ok,
         {fixed(signed_line(me_role, peer_id, eph).text())},
         "la firma del otro equipo no cuadra: podría haber alguien en medio"},
        {"signature over another ticket",
         peer_ok,
         {fixed(signed_line(peer_role, peer_id, eph, "ticket-2").text())},
         "la firma del otro equipo no cuadra: podría haber alguien en medio"},
        {"pubkey swapped after signing",
         peer_ok,
         {fixed(with([&](Line& l) { l.pubkey = b64_of(Bytes(32, 0x33)); }))},
         "la firma del otro equipo no cuadra: podría haber alguien en medio"},
        {"own line reflected",
         peer_ok,
         {[](const std::string& ours) { return ours; }, true},
         "la firma del otro equipo no cuadra: podría haber alguien en medio"},
        {"low-order ephemeral key, validly signed",
         peer_ok,
         {fixed(signed_line(peer_role, peer_id, Bytes(32, 0)).text())},
         "la clave efímera del otro equipo no sirve para acordar el cifrado"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto out = run_scripted(me_role, row.peer_key, row.script);
      ASSERT_FALSE(out.channel);
      EXPECT_EQ(out.channel.error().one_line(), row.error);
      // Bad peer keys have to be refused before anything is written, while faults in the peer's
      // line are found only after our own line has gone out. This holds the boundary between the
      // two.
      EXPECT_EQ(!out.sent.empty(), row.sends) << out.sent;
    }
  }
}

TEST(HandshakeTest, PaddedSignatureAndExtraFieldsAreAccepted) {
  const auto callee_id = identity_of("callee");
  // The 64-byte signature takes 86 characters without padding, so the "==" added next completes it
  // to 88.
  Line line = signed_line(Role::Callee, callee_id, some_ephemeral_public());
  *line.signature += "==";
  // A message counts as an error text only on lines of another type; on an e2e_key line it must be
  // ignored.
  line.message = "ignorado";
  auto out = run_scripted(Role::Caller, key_text(callee_id),
                          {[&](const std::string&) { return line.text(); }});
  ASSERT_TRUE(out.channel) << out.channel.error().one_line();
}

// Each role for real against the vectors' other side: the exact key line, and records that
// arrived in the same write as the peer's line read from the buffer.
TEST(HandshakeTest, ReproducesTheVectorsInEachRole) {
  const auto& v = vectors();
  for (Role role : {Role::Caller, Role::Callee}) {
    const char* me = role == Role::Caller ? "caller" : "callee";
    const char* peer = role == Role::Caller ? "callee" : "caller";
    SCOPED_TRACE(me);
    // The records are named after their sender, so the real end has to produce its own list and
    // read the other.
    const std::string my_records = role == Role::Caller ? "caller_records" : "callee_records";
    const std::string peer_records = role == Role::Caller ? "callee_records" : "caller_records";
    auto ticket = text_of(hex_at(v["ticket"]));

    asio::io_context io;
    auto [x, y] = kalondra::testing::memory_pipe(io.get_executor());
    // The peer's line and both its records in one write.
    Bytes burst = hex_at(v[peer]["line"]);
    // The records follow the key line without a gap, so the read that fetches the line may fetch
    // them as well. The channel must go on from those buffered bytes, or the first receive_record
    // would miss its data.
    for (const auto& rec : v[peer_records]) {
      auto r = hex_at(rec["record"]);
      burst.insert(burst.end(), r.begin(), r.end());
    }
    auto peer_task = asio::co_spawn(
        io,
        [&, y = y]() -> Task<Bytes> {
          EXPECT_TRUE(co_await y->write_all(burst));
          protocol::BufferedReader reader(y);
          // Sized for exactly the key line plus all records, because read_exact finishes only once
          // the whole buffer is filled.
          Bytes got(hex_at(v[me]["line"]).size());
          for (const auto& rec : v[my_records])
            got.resize(got.size() + hex_at(rec["record"]).size());
          EXPECT_TRUE(co_await reader.read_exact(got));
          co_return got;
        },
        asio::use_future);
    auto real = asio::co_spawn(
        io,
        [&, x = x]() -> Task<void> {
          // Named arguments: g++ 12 mishandles some temporaries inside co_await expressions.
          protocol::MsgStream stream(x);
          auto id = identity_of(me);
          auto peer_key = base64::encode(hex_at(v[peer]["identity_public"]));
          // Fixed randomness makes the ephemeral key match the vectors, and Ed25519 signatures are
          // deterministic, so the whole key line can be compared byte for byte.
          auto ch = co_await establish_secure_channel(std::move(stream), id, peer_key, ticket, role,
                                                      fixed_random(me));
          // EXPECT is followed by an explicit co_return because the ASSERT macros use a plain
          // return, which a coroutine does not allow.
          EXPECT_TRUE(ch);
          if (!ch) co_return;
          // The records have to be read in list order, since the counter of the receiving
          // direction moves on with each one.
          for (const auto& rec : v[peer_records]) {
            auto got = co_await receive_record(*ch);
            EXPECT_TRUE(got);
            if (got) {
              EXPECT_EQ(*got, hex_at(rec["plaintext"]));
            }
          }
          for (const auto& rec : v[my_records]) {
            EXPECT_TRUE(co_await send_record(*ch, hex_at(rec["plaintext"])));
          }
        },
        asio::use_future);
    io.run();
    // get() also rethrows an exception that left the coroutine, which would otherwise go
    // unnoticed.
    real.get();
    Bytes expected = hex_at(v[me]["line"]);
    for (const auto& rec : v[my_records]) {
      auto r = hex_at(rec["record"]);
      expected.insert(expected.end(), r.begin(), r.end());
    }
    // Comparing the whole stream, line first and then the records, also shows that nothing else
    // was written before, between or in place of them.
    EXPECT_EQ(peer_task.get(), expected);
  }
}

}  // namespace
}  // namespace kalondra::secure
