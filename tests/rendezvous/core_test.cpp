// The rendezvous core without a transport: registration, look-ups, connect tickets, limits.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "base/fill.h"
#include "rendezvous/registry.h"
#include "rendezvous/fixtures.h"

namespace kalondra::rendezvous {
namespace {

using testing::FakeClock;
using testing::FakeDevice;
using testing::FakeRelayEnd;
using testing::KeyPair;
using testing::msg;

class CoreTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their own limits here; plain `CoreTest` tests run with the defaults of
  // `Limits`.
  explicit CoreTest(Limits limits = Limits{}) {
    registry_ = std::move(Registry::open(":memory:").value());
    // The hub holds on to the registry, the clock and a callback that writes to `log_` through
    // `this`. All members are already constructed when this body runs, so a line logged during
    // construction has somewhere to go.
    hub_ = std::make_unique<Hub>(*registry_, clock_, limits,
                                 [this](std::string_view line) { log_.emplace_back(line); });
  }

  // A device registered from `endpoint`; by default each from an address of its own.
  std::unique_ptr<FakeDevice> online(std::string endpoint = "") {
    if (endpoint.empty())
      endpoint = "198.51." + std::to_string(100 + next_address_ / 250) + "." +
                 std::to_string(1 + next_address_ % 250) + ":40000";
    ++next_address_;
    auto d = std::make_unique<FakeDevice>(*hub_, std::move(endpoint));
    auto r = d->register_device();
    EXPECT_EQ(r.type, "registered") << r.message.value_or("");
    return d;
  }

  // Connect `from` to `to`; the ticket both were given.
  std::string connect(FakeDevice& from, FakeDevice& to) {
    // The requester gets its ticket in the direct answer, while the target learns of it through an
    // "incoming" message in its own outbox.
    auto ready = from.request("connect", to.id);
    EXPECT_EQ(ready.type, "connect_ready") << ready.message.value_or("");
    // Discards the target's "incoming", so that a later check of its outbox sees only what came
    // after this connect. Tests that need the notice itself call `request` directly instead of
    // this helper.
    to.outbox->take();
    return ready.ticket.value_or("");
  }

  // Moves only when a test calls `advance`, which makes ticket lifetimes and one-minute windows
  // exact. The registry is opened without it and does not follow it.
  FakeClock clock_;
  // Declared before `hub_`, and so destroyed after it: the hub refers to both the registry and the
  // clock.
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Hub> hub_;
  std::vector<std::string> log_;
  int next_address_ = 0;
};

// Walks through the handshake message by message instead of using `register_device`, so that each
// intermediate answer can be checked: hello, challenge, proof, registered.
TEST_F(CoreTest, RegistersWithSignedChallenge) {
  FakeDevice d(*hub_, "203.0.113.5:51000");
  auto hello = msg("hello");
  hello.pubkey = d.keys.pubkey();
  hello.version = "kalondra/0.1.0";
  EXPECT_EQ(d.session->handle(hello), Session::Next::Continue);
  auto challenge = d.outbox->last();
  ASSERT_EQ(challenge.type, "challenge");
  auto nonce = base64::decode(challenge.nonce.value_or(""));
  // Has to be fatal, because the lines below dereference the decoded nonce.
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);

  auto proof = msg("proof");
  // The signature covers the 32 decoded bytes, not the base64 text that carried them.
  proof.signature = d.keys.sign(*nonce);
  EXPECT_EQ(d.session->handle(proof), Session::Next::Continue);
  auto registered = d.outbox->last();
  ASSERT_EQ(registered.type, "registered");
  EXPECT_TRUE(is_device_id(registered.id.value_or(""))) << *registered.id;
  EXPECT_EQ(registered.endpoint, "203.0.113.5:51000");
  EXPECT_TRUE(d.session->registered());

  // Every hello gets its own nonce, and the nonce never reaches the log whole.
  FakeDevice other(*hub_, "203.0.113.6:51000");
  // Sends the very same hello, with the first device's public key, so a nonce derived from the key
  // alone would repeat and fail the next check.
  other.session->handle(hello);
  EXPECT_NE(other.outbox->last().nonce, challenge.nonce);
  for (const auto& line : log_) EXPECT_EQ(line.find(*challenge.nonce), std::string::npos) << line;
}

TEST_F(CoreTest, RefusesBadRegistrations) {
  KeyPair other;
  std::array<std::uint8_t, 32> identity_point{1};  // small order: not a usable public key
  struct Case {
    const char* what;
    std::function<void(FakeDevice&)> run;  // sends messages to the session
    const char* code;
  };
  auto hello_with = [](std::optional<std::string> pubkey) {
    return [pubkey](FakeDevice& d) {
      auto m = msg("hello");
      m.pubkey = pubkey;
      d.session->handle(m);
    };
  };
  // Says hello properly, then answers the challenge with `sign(nonce)`.
  auto proof_with =
      [](std::function<std::optional<std::string>(FakeDevice&, std::vector<std::uint8_t>)> sign) {
        return [sign](FakeDevice& d) {
          auto hello = msg("hello");
          hello.pubkey = d.keys.pubkey();
          d.session->handle(hello);
          auto nonce = base64::decode(d.outbox->last().nonce.value_or("")).value();
          auto proof = msg("proof");
          proof.signature = sign(d, nonce);
          d.session->handle(proof);
        };
      };
  std::vector<Case> cases = {
      {"hello without pubkey", hello_with(std::nullopt), "saludo_no_valido"},
      {"pubkey not base64", hello_with("not base64!"), "clave_no_valida"},
      {"pubkey with padding", hello_with(KeyPair().pubkey() + "="), "clave_no_valida"},
      {"pubkey of 31 bytes", hello_with(base64::encode(std::vector<std::uint8_t>(31, 7))),
       "clave_no_valida"},
      {"pubkey not a curve point", hello_with(base64::encode(identity_point)), "clave_no_valida"},
      {"signature by another key",
       proof_with([&](FakeDevice&, std::vector<std::uint8_t> n) { return other.sign(n); }),
       "firma_no_valida"},
      {"signature over other bytes", proof_with([](FakeDevice& d, std::vector<std::uint8_t> n) {
         n.push_back(0);
         return d.keys.sign(n);
       }),
       "firma_no_valida"},
      {"signature over the nonce text", proof_with([](FakeDevice& d, std::vector<std::uint8_t> n) {
         std::string text = base64::encode(n);
         return d.keys.sign(
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
       }),
       "firma_no_valida"},
      {"proof without signature",
       proof_with([](FakeDevice&, std::vector<std::uint8_t>) { return std::nullopt; }),
       "firma_no_valida"},
      {"lookup before hello", [](FakeDevice& d) { d.request("lookup", "123456789"); },
       "no_registrado"},
      {"ping between hello and proof",
       [](FakeDevice& d) {
         auto hello = msg("hello");
         hello.pubkey = d.keys.pubkey();
         d.session->handle(hello);
         EXPECT_EQ(d.session->handle(msg("ping")), Session::Next::Close);
       },
       "no_registrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice d(*hub_, "192.0.2.1:1000");
    c.run(d);
    auto answer = d.outbox->last();
    EXPECT_EQ(answer.type, "error");
    EXPECT_EQ(answer.code, c.code);
    EXPECT_FALSE(answer.message.value_or("").empty());
    EXPECT_FALSE(d.session->registered());
  }
}

// A claimed ID sent along with registration has no say in the result; the key alone decides it.
// Checked both ways: a new key claiming a taken ID, and a known key claiming someone else's.
TEST_F(CoreTest, IdBelongsToTheKeyNotToTheClaim) {
  auto a = online();
  // Copied so that a second connection can sign as the same device while the first one is still
  // there.
  KeyPair a_keys = a->keys;
  // Another key claiming A's ID gets an ID of its own.
  FakeDevice b(*hub_, "192.0.2.2:1000");
  EXPECT_EQ(b.register_device(a->id).type, "registered");
  EXPECT_NE(b.id, a->id);
  EXPECT_TRUE(is_device_id(b.id));
  // A's key on a new connection, claiming B's ID, still gets A's ID.
  FakeDevice a_again(*hub_, "192.0.2.3:1000", a_keys);
  EXPECT_EQ(a_again.register_device(b.id).type, "registered");
  EXPECT_EQ(a_again.id, a->id);
}

// Tells apart three states: online with an endpoint, known but offline without one, and not known
// at all. Offline still counts as a successful look-up.
TEST_F(CoreTest, LooksUpOnlineOfflineAndUnknownDevices) {
  auto asker = online("192.0.2.10:1");
  auto up = online("192.0.2.11:2");
  auto gone = online("192.0.2.12:3");
  // Saved first, because `reset` on the next line destroys the object that holds it.
  std::string gone_id = gone->id;
  gone.reset();  // its signalling ended

  struct Case {
    std::string target;
    const char* type;
    bool online;
    std::optional<std::string> endpoint;
  };
  // The fixed endpoints above reappear here as expected values. A device may look itself up. Text
  // that is no ID, including one with quotes and SQL in it, gets the same plain "not found" as an
  // unused number.
  std::vector<Case> cases = {
      {up->id, "lookup_ok", true, "192.0.2.11:2"},
      {gone_id, "lookup_ok", false, std::nullopt},
      {asker->id, "lookup_ok", true, "192.0.2.10:1"},
      {"999999999", "lookup_fail", false, std::nullopt},
      {"12345", "lookup_fail", false, std::nullopt},
      {"1' OR '1'='1", "lookup_fail", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = asker->request("lookup", c.target);
    EXPECT_EQ(answer.type, c.type);
    // The target is echoed on failure too, so a client can match the answer to its question.
    EXPECT_EQ(answer.id, c.target);
    EXPECT_EQ(answer.online, c.online);
    EXPECT_EQ(answer.endpoint, c.endpoint);
    if (answer.type == "lookup_fail") {
      EXPECT_FALSE(answer.reason.value_or("").empty());
    }
  }
}

// Checks the two messages one connect produces: each side receives the other's ID, public key and
// endpoint, and both receive the same ticket.
TEST_F(CoreTest, ConnectNotifiesBothSidesWithOneTicket) {
  auto viewer = online("192.0.2.20:5000");
  auto host = online("192.0.2.21:6000");
  auto ready = viewer->request("connect", host->id);
  ASSERT_EQ(ready.type, "connect_ready");
  EXPECT_EQ(ready.to_id, host->id);
  EXPECT_EQ(ready.to_pubkey, host->keys.pubkey());
  EXPECT_EQ(ready.to_endpoint, "192.0.2.21:6000");
  ASSERT_TRUE(ready.ticket);
  EXPECT_GE(ready.ticket->size(), 32u);  // 128 bits

  auto notices = host->outbox->take();
  // An exact count works because `register_device` leaves nothing from the handshake in the
  // outbox.
  ASSERT_EQ(notices.size(), 1u);
  const auto& incoming = notices[0];
  EXPECT_EQ(incoming.type, "incoming");
  EXPECT_EQ(incoming.from_id, viewer->id);
  EXPECT_EQ(incoming.from_pubkey, viewer->keys.pubkey());
  EXPECT_EQ(incoming.from_endpoint, "192.0.2.20:5000");
  EXPECT_EQ(incoming.ticket, ready.ticket);

  // A second connect gets a different ticket; no ticket reaches the log whole.
  auto again = viewer->request("connect", host->id);
  // Asked for again by the same pair, with the first ticket still unused, so a pending ticket is
  // not handed out twice.
  EXPECT_NE(again.ticket, ready.ticket);
  for (const auto& line : log_) {
    EXPECT_EQ(line.find(*ready.ticket), std::string::npos) << line;
    EXPECT_EQ(line.find(*again.ticket), std::string::npos) << line;
  }
}

// Each reason for refusal has its own code, except that a malformed ID and an unused one share
// "desconocido". A known device that is offline is reported differently from one never seen.
TEST_F(CoreTest, RefusesConnectsThatCannotBeServed) {
  auto viewer = online();
  auto gone = online();
  std::string gone_id = gone->id;
  gone.reset();
  struct Case {
    std::optional<std::string> target;
    const char* code;
  };
  std::vector<Case> cases = {
      {gone_id, "desconectado"},
      {"999999999", "desconocido"},
      {"no es un id", "desconocido"},
      {viewer->id, "mismo_dispositivo"},
      {std::nullopt, "solicitud_no_valida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.value_or("(none)"));
    // Built by hand so that the target can be left out altogether, as in the last case.
    auto m = msg("connect");
    m.target_id = c.target;
    // A refused connect does not end the session, which is why one viewer can go through the whole
    // table.
    EXPECT_EQ(viewer->session->handle(m), Session::Next::Continue);
    auto answer = viewer->outbox->last();
    EXPECT_EQ(answer.type, "error");
    EXPECT_EQ(answer.code, c.code);
    EXPECT_FALSE(answer.message.value_or("").empty());
  }
}

TEST_F(CoreTest, PruningForgetsTheUnseenButNotTheDevicesOnline) {
  auto online_now = online();
  auto gone = online();
  const std::string gone_id = gone->id;
  gone.reset();  // its connection ends
  // The registry counts whole seconds: both registrations are now in the past.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  hub_->forget_unseen(std::chrono::seconds(0));
  EXPECT_EQ(log_.back(), "registro podado: 1 dispositivo sin registrarse en 0 días olvidado");
  auto asker = online();
  EXPECT_EQ(asker->request("lookup", online_now->id).type, "lookup_ok");
  EXPECT_EQ(asker->request("lookup", gone_id).type, "lookup_fail");
}

// Shows that a registered session survives messages it cannot serve: each one gets an answer and
// `Continue`, so the same device is used for all of them.
TEST_F(CoreTest, AnswersOtherMessagesOnceRegistered) {
  auto d = online();
  struct Case {
    protocol::Msg in;
    const char* type;
    std::optional<std::string> code;
  };
  // Only ping succeeds and so carries no code. Types are matched exactly: "Ping" with a capital is
  // as unknown as an empty type. "lookup" fails here for lack of a target.
  std::vector<Case> cases = {
      {msg("ping"), "pong", std::nullopt},
      {msg("hello"), "error", "ya_registrado"},
      {msg("proof"), "error", "ya_registrado"},
      {msg("relay_open"), "error", "flujo_equivocado"},
      {msg("lookup"), "error", "solicitud_no_valida"},
      {msg("Ping"), "error", "tipo_desconocido"},
      {msg(""), "error", "tipo_desconocido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.type);
    EXPECT_EQ(d->session->handle(c.in), Session::Next::Continue);
    auto answer = d->outbox->last();
    EXPECT_EQ(answer.type, c.type);
    EXPECT_EQ(answer.code, c.code);
  }
  EXPECT_TRUE(d->session->registered());
  // Called directly because `handle` takes a message that has already been parsed, and this is the
  // path for input that could not be.
  d->session->refuse_unreadable(Error("trailing characters", ErrorKind::InvalidData));
  EXPECT_EQ(d->outbox->last().code, "mensaje_no_valido");
}

TEST_F(CoreTest, CarriesFeatureListsOnlyWhenBothEndsSentOne) {
  // "registered" says that lists are carried: one extra key, empty.
  auto first = std::make_unique<FakeDevice>(*hub_, "192.0.2.30:5000");
  EXPECT_EQ(first->register_device().features, "");

  struct Case {
    const char* name;
    std::optional<std::string> viewer_offers, host_offers;
    std::optional<std::string> viewer_learns, host_learns;
  };
  const Case cases[] = {
      {"nobody sends a list", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // One list alone would make the ends disagree on what is on: neither learns anything.
      {"only the host sends one", std::nullopt, "vp9", std::nullopt, std::nullopt},
      {"only the viewer sends one (the host's is still on its way)", "vp9", std::nullopt,
       std::nullopt, std::nullopt},
      {"names in normal form, unknown ones kept, junk dropped", "zz-nueva vp9 vp9 NO! a_b", "vp9",
       "vp9", "vp9 zz-nueva"},
      {"an empty list is still a list", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viewer = online();
    auto host = online();
    for (auto [device, offer] :
         {std::pair{viewer.get(), c.viewer_offers}, std::pair{host.get(), c.host_offers}}) {
      if (!offer) continue;
      auto m = msg("features");
      m.features = *offer;
      EXPECT_EQ(device->session->handle(m), Session::Next::Continue);
      EXPECT_TRUE(device->outbox->take().empty());  // no answer
    }
    auto ready = viewer->request("connect", host->id);
    ASSERT_EQ(ready.type, "connect_ready");
    EXPECT_EQ(ready.features, c.viewer_learns);
    auto notices = host->outbox->take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].features, c.host_learns);
    // Without a list the message is that of any server, byte for byte.
    if (!c.viewer_learns) {
      EXPECT_EQ(to_json(ready).find("features"), std::string::npos);
    }
    if (!c.host_learns) {
      EXPECT_EQ(to_json(notices[0]).find("features"), std::string::npos);
    }
  }

  // A later list replaces the earlier one; a list from a connection another one took over from
  // changes nothing.
  auto viewer = online();
  auto host = online();
  auto offer = [](FakeDevice& d, std::string list) {
    auto m = msg("features");
    m.features = std::move(list);
    d.session->handle(m);
  };
  offer(*viewer, "vp9");
  offer(*host, "vp9");
  offer(*host, "portapapeles");
  EXPECT_EQ(viewer->request("connect", host->id).features, "portapapeles");
  FakeDevice again(*hub_, "192.0.2.31:5000", host->keys);
  ASSERT_EQ(again.register_device().type, "registered");
  offer(again, "vp9");
  offer(*host, "otra");
  EXPECT_EQ(viewer->request("connect", host->id).features, "vp9");
}

// One device may hold only one live connection: registering the same key again replaces the
// earlier connection and tells it so.
TEST_F(CoreTest, NewerConnectionOfTheSameDeviceTakesOver) {
  auto old = online("192.0.2.30:1");
  FakeDevice fresh(*hub_, "192.0.2.30:2", old->keys);
  ASSERT_EQ(fresh.register_device().type, "registered");
  EXPECT_EQ(old->outbox->last().code, "sustituida");
  auto viewer = online();
  connect(*viewer, fresh);  // "incoming" went to the new connection, checked inside
  // Still the takeover notice, so the "incoming" of the connect above did not reach the old
  // connection.
  EXPECT_EQ(old->outbox->last().code, "sustituida");
  old.reset();  // the old connection leaving does not take the device offline
  EXPECT_TRUE(viewer->request("lookup", fresh.id).online);
}

TEST_F(CoreTest, TicketOpensOneRelayPerSide) {
  auto viewer = online();
  auto host = online();
  auto stranger = online();
  std::string ticket = connect(*viewer, *host);

  auto first = std::make_shared<FakeRelayEnd>();
  auto waiting = hub_->open_relay(viewer->conn(), ticket, first);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->partner, nullptr);
  EXPECT_EQ(waiting->device, viewer->id);

  struct Case {
    ConnectionId conn;
    std::string ticket;
    const char* code;
  };
  std::vector<Case> refused = {
      {viewer->conn(), ticket, "ticket_usado"},          // the same side again
      {stranger->conn(), ticket, "ticket_no_valido"},    // another connection
      {host->conn(), ticket + "0", "ticket_no_valido"},  // no such ticket
      {host->conn(), "", "ticket_no_valido"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.code);
    auto r = hub_->open_relay(c.conn, c.ticket, std::make_shared<FakeRelayEnd>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }

  auto joined = hub_->open_relay(host->conn(), ticket, std::make_shared<FakeRelayEnd>());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->partner, first);
  EXPECT_EQ(joined->device, host->id);
  EXPECT_EQ(joined->partner_device, viewer->id);
  EXPECT_TRUE(first->abandoned.empty());
  EXPECT_EQ(hub_->open_relays(viewer->id), 1u);
  EXPECT_EQ(hub_->open_relays(host->id), 1u);

  // Used by both sides: presented again, it is refused with a reason, and only to its sides.
  for (auto* d : {viewer.get(), host.get()}) {
    auto again = hub_->open_relay(d->conn(), ticket, std::make_shared<FakeRelayEnd>());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "ticket_usado");
    EXPECT_NE(again.error().message.find("ya está abierto"), std::string::npos);
  }
  EXPECT_EQ(
      hub_->open_relay(stranger->conn(), ticket, std::make_shared<FakeRelayEnd>()).error().code,
      "ticket_no_valido");
  EXPECT_TRUE(first->abandoned.empty()) << "the joined ends are left alone";
  hub_->close_relay(viewer->id);
  hub_->close_relay(host->id);
  EXPECT_EQ(hub_->open_relays(viewer->id), 0u);
  EXPECT_EQ(hub_->open_relays(host->id), 0u);
}

TEST_F(CoreTest, TicketsExpireAfterSixtySecondsUnused) {
  auto viewer = online();
  auto host = online();

  // Just inside the lifetime both sides still get in.
  std::string in_time = connect(*viewer, *host);
  clock_.advance(std::chrono::seconds(59));
  ASSERT_TRUE(hub_->open_relay(viewer->conn(), in_time, std::make_shared<FakeRelayEnd>()));
  ASSERT_TRUE(hub_->open_relay(host->conn(), in_time, std::make_shared<FakeRelayEnd>()));
  hub_->close_relay(viewer->id);
  hub_->close_relay(host->id);

  // Nobody came: refused at 60 s.
  std::string unused = connect(*viewer, *host);
  clock_.advance(std::chrono::seconds(60));
  auto late = hub_->open_relay(host->conn(), unused, std::make_shared<FakeRelayEnd>());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "ticket_caducado");

  // One side came and waits; the other got its "incoming" and ignores it. The sweep once the
  // relay wait has passed gives up on the waiting end, tells it who did not come, and frees its
  // relay slot; the late side learns that nobody waits any more.
  const Limits limits;
  for (int waits = 0; waits < 2; ++waits) {
    SCOPED_TRACE(waits == 0 ? "the viewer waits" : "the host waits");
    FakeDevice& early = waits == 0 ? *viewer : *host;
    FakeDevice& late_side = waits == 0 ? *host : *viewer;
    std::string half = connect(*viewer, *host);
    auto end = std::make_shared<FakeRelayEnd>();
    ASSERT_TRUE(hub_->open_relay(early.conn(), half, end));
    EXPECT_EQ(hub_->open_relays(early.id), 1u);
    clock_.advance(limits.relay_wait - std::chrono::seconds(1));
    hub_->sweep();
    EXPECT_TRUE(end->abandoned.empty());
    clock_.advance(std::chrono::seconds(1));
    hub_->sweep();
    const std::string named = "el dispositivo " + late_side.id + " no ha abierto su lado del túnel";
    EXPECT_NE(end->abandoned.find(named), std::string::npos) << end->abandoned;
    EXPECT_EQ(end->abandoned.find("no atiende") != std::string::npos, waits == 0) << end->abandoned;
    EXPECT_EQ(hub_->open_relays(early.id), 0u);
    auto too_late = hub_->open_relay(late_side.conn(), half, std::make_shared<FakeRelayEnd>());
    ASSERT_FALSE(too_late);
    EXPECT_EQ(too_late.error().code, "ticket_caducado");
    EXPECT_NE(too_late.error().message.find("dejó de esperar"), std::string::npos);
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
      return line.find("túnel de " + early.id + " sin pareja") != std::string::npos;
    }));
  }
}

// Without a sweep or any passing of time: the departure of the viewer alone is enough to release
// the host's waiting end and its slot.
TEST_F(CoreTest, WaitingRelayIsAbandonedWhenThePeerLeaves) {
  auto viewer = online();
  auto host = online();
  std::string ticket = connect(*viewer, *host);
  auto end = std::make_shared<FakeRelayEnd>();
  ASSERT_TRUE(hub_->open_relay(host->conn(), ticket, end));
  viewer.reset();
  EXPECT_FALSE(end->abandoned.empty());
  EXPECT_EQ(hub_->open_relays(host->id), 0u);
}

TEST_F(CoreTest, LimitsConnectsPerPairRequesterAddressAndTarget) {
  const Limits limits;
  auto a = online();
  std::vector<std::unique_ptr<FakeDevice>> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(online());

  // Per pair: the first 10 in a minute pass, the 11th is refused; no "incoming" for it.
  for (unsigned i = 0; i < limits.connects_per_pair; ++i) connect(*a, *targets[0]);
  auto refused = a->request("connect", targets[0]->id);
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.code, "limite");
  EXPECT_TRUE(targets[0]->outbox->sent.empty());
  // Another requester still gets through: the limit is on the pair, not on the target.
  auto b = online();
  EXPECT_EQ(b->request("connect", targets[0]->id).type, "connect_ready");

  // Per requester: 30 a minute across targets.
  for (unsigned i = 0; i < limits.connects_per_pair; ++i) connect(*a, *targets[1]);
  for (unsigned i = 0; i < limits.connects_per_pair; ++i) connect(*a, *targets[2]);
  EXPECT_EQ(a->request("connect", targets[3]->id).code, "limite");

  // Per address: fresh keys at one address share 30 a minute, and 10 of them to one target.
  std::vector<std::unique_ptr<FakeDevice>> same_place;
  for (int i = 0; i < 4; ++i) same_place.push_back(online("203.0.113.50:" + std::to_string(i)));
  unsigned to_one = 0;
  for (unsigned i = 0; i < limits.connects_per_pair; ++i) {
    for (int k = 0; k < 2; ++k) {
      if (same_place[k]->request("connect", targets[2]->id).type == "connect_ready") ++to_one;
    }
  }
  EXPECT_EQ(to_one, limits.connects_per_address_to_target);
  unsigned granted = to_one;
  for (int k = 0; k < 4; ++k) {
    for (unsigned i = 0; i < limits.connects_per_pair; ++i) {
      if (same_place[k]->request("connect", targets[k == 1 ? 3 : 0]->id).type == "connect_ready")
        ++granted;
    }
  }
  EXPECT_EQ(granted, limits.connects_per_address);

  // Per target: a generous ceiling, reached only by many requesters at many addresses; past it
  // each further address still gets its few reserved requests.
  std::vector<std::unique_ptr<FakeDevice>> crowd;
  std::vector<unsigned> granted_each;
  for (int i = 0; i < 8; ++i) {
    crowd.push_back(online());
    granted_each.push_back(0);
    for (unsigned j = 0; j < limits.connects_per_pair; ++j) {
      auto answer = crowd.back()->request("connect", targets[1]->id);
      if (answer.type == "connect_ready") ++granted_each.back();
      if (answer.code == "limite") {
        EXPECT_NE(answer.message->find(targets[1]->id), std::string::npos) << "says which";
      }
    }
  }
  // a sent 10 of the 60; five more addresses fill the ceiling, the last three get 2 each.
  EXPECT_EQ(granted_each, (std::vector<unsigned>{10, 10, 10, 10, 10, 2, 2, 2}));

  // A minute later all is forgotten.
  clock_.advance(std::chrono::seconds(60));
  hub_->sweep();
  EXPECT_EQ(a->request("connect", targets[3]->id).type, "connect_ready");
  EXPECT_EQ(a->request("connect", targets[0]->id).type, "connect_ready");
}

// Only keys the registry has not seen count against the address; devices it already knows register
// freely.
TEST_F(CoreTest, OneAddressMintsOnlySoManyNewDevicesAMinute) {
  const Limits limits;
  std::vector<std::unique_ptr<FakeDevice>> minted;
  for (unsigned i = 0; i < limits.new_devices_per_address; ++i) {
    minted.push_back(online("192.0.2.77:" + std::to_string(i)));
  }
  FakeDevice one_more(*hub_, "192.0.2.77:999");
  auto refused = one_more.register_device();
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.code, "limite");
  // A known key registers again at once, and other addresses are not held back.
  FakeDevice known_again(*hub_, "192.0.2.77:1000", minted[0]->keys);
  EXPECT_EQ(known_again.register_device().type, "registered");
  online("192.0.2.78:1");
  // A minute later the address may mint again.
  clock_.advance(std::chrono::seconds(60));
  // The same keys that were refused a minute ago, so the refusal was not held against them.
  FakeDevice later(*hub_, "192.0.2.77:1001", one_more.keys);
  EXPECT_EQ(later.register_device().type, "registered");
}

TEST_F(CoreTest, StrangersFloodingADeviceDoNotLockOutTheViewerItWaitsFor) {
  // 200 connects from 20 fresh keys at one address (minted over two minutes, as the address
  // may): the host opens a relay for each "incoming" it gets, and the strangers never come.
  auto host = online("192.0.2.1:1");
  std::vector<std::unique_ptr<FakeDevice>> strangers;
  std::vector<std::shared_ptr<FakeRelayEnd>> waiting;
  for (int k = 0; k < 20; ++k) {
    if (k == 10) clock_.advance(std::chrono::seconds(60));
    strangers.push_back(online("203.0.113.66:" + std::to_string(k)));
  }
  for (int round = 0; round < 10; ++round) {
    for (auto& s : strangers) {
      auto ready = s->request("connect", host->id);
      if (ready.type != "connect_ready") continue;
      host->outbox->take();
      waiting.push_back(std::make_shared<FakeRelayEnd>());
      (void)hub_->open_relay(host->conn(), *ready.ticket, waiting.back());
    }
  }
  // The helper the host waits for connects at once and gets its relay joined.
  auto helper = online("198.18.0.9:5000");
  auto ready = helper->request("connect", host->id);
  ASSERT_EQ(ready.type, "connect_ready") << ready.message.value_or("");
  auto incoming = host->outbox->last();
  host->outbox->take();
  ASSERT_EQ(incoming.type, "incoming");
  auto host_end =
      hub_->open_relay(host->conn(), *incoming.ticket, std::make_shared<FakeRelayEnd>());
  ASSERT_TRUE(host_end) << host_end.error().message;
  auto helper_end =
      hub_->open_relay(helper->conn(), *ready.ticket, std::make_shared<FakeRelayEnd>());
  ASSERT_TRUE(helper_end) << helper_end.error().message;
  EXPECT_TRUE(helper_end->partner) << "joined with the host's end";
  EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(), [](const auto& end) {
    return !end->abandoned.empty();
  })) << "a stranger's waiting end gave way";
}

// Fresh keys at a few addresses, each sending the host all that its own limits allow, all at
// once and anew every minute: whoever the host waits for still gets in every time, whether new
// to it (at an address of its own) or a device that had a session with it before (even behind
// the strangers' address). Only a fresh key at a flooding address shares that address's fate.
TEST_F(CoreTest, AFloodFromFreshKeysAtFewAddressesLocksNobodyOut) {
  const Limits limits;
  auto host = online("192.0.2.1:1");
  auto known = online("203.0.113.70:900");
  {
    std::string t = connect(*known, *host);
    ASSERT_TRUE(hub_->open_relay(known->conn(), t, std::make_shared<FakeRelayEnd>()));
    ASSERT_TRUE(hub_->open_relay(host->conn(), t, std::make_shared<FakeRelayEnd>()));
    hub_->close_relay(known->id);
    hub_->close_relay(host->id);
  }
  std::vector<std::unique_ptr<FakeDevice>> keep;
  auto flood = [&](const std::string& address, int keys) {
    for (int k = 0; k < keys; ++k) {
      keep.push_back(online(address + ":" + std::to_string(keep.size())));
      for (unsigned i = 0; i < limits.connects_per_pair; ++i) {
        keep.back()->request("connect", host->id);
      }
    }
  };
  auto gets_in = [&](FakeDevice& d) {
    auto answer = d.request("connect", host->id);
    EXPECT_EQ(answer.type, "connect_ready") << answer.message.value_or("");
    return answer.type == "connect_ready";
  };
  for (int minute = 0; minute < 3; ++minute) {
    SCOPED_TRACE(fill("minute {}", minute));
    if (minute > 0) clock_.advance(std::chrono::seconds(60));
    // Six fresh keys on two addresses: 60 requests.
    flood("203.0.113.70", 3);
    flood("203.0.113.71", 3);
    auto newcomer = online();
    EXPECT_TRUE(gets_in(*newcomer));
    EXPECT_TRUE(gets_in(*known));
    auto neighbour = online("203.0.113.70:" + std::to_string(1000 + minute));
    EXPECT_EQ(neighbour->request("connect", host->id).code, "limite");
    // Then one fresh key at each of twenty more addresses: the ceiling fills, and still a
    // newcomer at another address gets in, and the known device too.
    for (int a = 0; a < 20; ++a) flood(fill("198.18.{}.{}", minute, a + 1), 1);
    auto another = online();
    EXPECT_TRUE(gets_in(*another));
    EXPECT_TRUE(gets_in(*known));
    auto answer = keep.back()->request("connect", host->id);
    EXPECT_EQ(answer.code, "limite") << "a flooding address has had its share";
  }
}

class RelayLimitTest : public CoreTest {
 protected:
  // The values are positional and follow the order of the fields in `Limits`; reordering those
  // would change what this sets. The 3 is the number of relays a device may have, which the test
  // below counts against.
  RelayLimitTest() : CoreTest(Limits{100, 100, 3, std::chrono::seconds(60)}) {}
};

// Joined relays are firm and can fill a device up, while waiting ones only borrow a place. The
// test moves between three joined and two joined by closing one relay on either side.
TEST_F(RelayLimitTest, BoundsJoinedRelaysPerDeviceAndWaitingOnesGiveWay) {
  auto viewer = online();
  auto host = online();
  auto other = online();
  // After three rounds both viewer and host have three joined relays.
  for (int i = 0; i < 3; ++i) {
    std::string t = connect(*viewer, *host);
    ASSERT_TRUE(hub_->open_relay(viewer->conn(), t, std::make_shared<FakeRelayEnd>()));
    ASSERT_TRUE(hub_->open_relay(host->conn(), t, std::make_shared<FakeRelayEnd>()));
  }
  // The host is full: nobody can start a fourth, and the answer says why.
  auto refused = other->request("connect", host->id);
  EXPECT_EQ(refused.code, "demasiados_tuneles");
  EXPECT_NE(refused.message->find(host->id), std::string::npos);
  // The limit works in the other direction too: `other` has room, but the requester itself is
  // full.
  EXPECT_EQ(viewer->request("connect", other->id).code, "demasiados_tuneles");

  // Tickets issued while there was room are refused at the relay while three are joined.
  hub_->close_relay(host->id);
  hub_->close_relay(viewer->id);
  std::string to_host = connect(*viewer, *host);
  std::string to_other = connect(*viewer, *other);
  auto first_waiting = std::make_shared<FakeRelayEnd>();
  // Joining this pair brings viewer and host from two back to three.
  ASSERT_TRUE(hub_->open_relay(host->conn(), to_host, std::make_shared<FakeRelayEnd>()));
  ASSERT_TRUE(hub_->open_relay(viewer->conn(), to_host, std::make_shared<FakeRelayEnd>()));
  // All three of the viewer's relays are joined, so no waiting end can make room and the newcomer
  // is refused.
  auto full = hub_->open_relay(viewer->conn(), to_other, first_waiting);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "demasiados_tuneles");

  // With two joined, a waiting end holds the third place until a newer one needs it.
  hub_->close_relay(host->id);
  hub_->close_relay(viewer->id);
  // The ticket refused a moment ago works now, so that refusal did not use it up.
  ASSERT_TRUE(hub_->open_relay(viewer->conn(), to_other, first_waiting));
  // Granted although the viewer has two joined and one waiting: waiting ends do not count when a
  // connect is decided.
  std::string newer = connect(*viewer, *other);
  ASSERT_TRUE(hub_->open_relay(viewer->conn(), newer, std::make_shared<FakeRelayEnd>()));
  EXPECT_FALSE(first_waiting->abandoned.empty()) << "the older waiting end gave way";
  EXPECT_FALSE(hub_->open_relay(other->conn(), to_other, std::make_shared<FakeRelayEnd>()))
      << "its ticket is gone";
  EXPECT_TRUE(hub_->open_relay(other->conn(), newer, std::make_shared<FakeRelayEnd>()));
}

class LookupLimitTest : public CoreTest {
 protected:
  LookupLimitTest() : CoreTest(limits()) {}
  // Static because it runs before the base class is constructed. Setting fields by name leaves the
  // other limits at their defaults.
  static Limits limits() {
    Limits l;
    l.lookups_per_connection = 5;
    l.lookups_per_address = 8;
    return l;
  }
};

TEST_F(LookupLimitTest, LookUpsAreLimitedPerConnectionAndPerAddressAndCountedNotLogged) {
  auto target = online("192.0.2.1:1000");
  auto scanner = online("198.51.100.7:40000");
  auto neighbour = online("198.51.100.7:40001");  // same address, another connection
  auto elsewhere = online("203.0.113.9:5000");
  const std::size_t lines_before = log_.size();

  for (int i = 0; i < 5; ++i) EXPECT_EQ(scanner->request("lookup", target->id).type, "lookup_ok");
  auto refused = scanner->request("lookup", target->id);
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.code, "limite");
  EXPECT_EQ(scanner->request("lookup", "000000000").code, "limite") << "unknown IDs count too";

  // The address has 3 more; then its other connection is refused as well.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(neighbour->request("lookup", target->id).type, "lookup_ok");
  EXPECT_EQ(neighbour->request("lookup", target->id).code, "limite");
  EXPECT_EQ(elsewhere->request("lookup", target->id).type, "lookup_ok")
      << "other addresses are not";

  // Served look-ups write no line; a refusing connection writes one per minute.
  std::vector<std::string> lines(log_.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                 log_.end());
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("limitadas"), std::string::npos) << lines[0];

  // A minute later there is room again; the sweep logs the counts.
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(scanner->request("lookup", target->id).type, "lookup_ok");
  hub_->sweep();
  EXPECT_NE(log_.back().find("10 atendidas, 3 rechazadas"), std::string::npos) << log_.back();
}

}  // namespace
}  // namespace kalondra::rendezvous
