// The hub's parts on their own: the ticket book's pairing and relay counts, the request limits'
// windows, and which connection is a device's online one.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures.h"
#include "rendezvous/online_devices.h"
#include "rendezvous/request_limits.h"
#include "rendezvous/ticket_book.h"

namespace kalondra::rendezvous {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart = TimePoint(std::chrono::hours(1000));

Presence node(std::string name) { return Presence{std::move(name), "10.0.0.9:5000", "", {}}; }

class TicketBookTest : public ::testing::Test {
 protected:
  TicketBookTest() : book(limits) {}
  std::string ticket(ConnectionId a = 1, ConnectionId b = 2) {
    return book.issue({a, "A"}, {b, "B"}, kStart);
  }
  std::shared_ptr<testing::FakeRelayEnd> end() { return std::make_shared<testing::FakeRelayEnd>(); }
  Limits limits;
  TicketBook book;
};

TEST_F(TicketBookTest, TheSecondSideGetsTheFirstAsItsPartner) {
  const std::string t = ticket();
  auto first = end();
  auto opened = book.open(2, t, first, kStart + 1s);  // the target may come first
  ASSERT_TRUE(opened.answer);
  EXPECT_EQ(opened.answer->partner, nullptr);
  EXPECT_FALSE(opened.joined);
  EXPECT_EQ(book.relays("B"), 1u);
  EXPECT_EQ(book.joined_relays("B"), 0u) << "a waiting end is not a joined relay";

  opened = book.open(1, t, end(), kStart + 2s);
  ASSERT_TRUE(opened.answer);
  EXPECT_EQ(opened.answer->partner, first);
  EXPECT_EQ(opened.answer->device, "A");
  EXPECT_EQ(opened.answer->partner_device, "B");
  EXPECT_TRUE(opened.joined);
  EXPECT_EQ(book.joined_relays("A"), 1u);
  EXPECT_EQ(book.joined_relays("B"), 1u);

  // Presented again by either side: the answer names the open tunnel.
  for (ConnectionId conn : {1, 2}) {
    auto again = book.open(conn, t, end(), kStart + 3s);
    ASSERT_FALSE(again.answer);
    EXPECT_EQ(again.answer.error(), refusals::ticket_joined());
  }
  book.close_relay("A");
  book.close_relay("B");
  EXPECT_EQ(book.relays("A") + book.relays("B"), 0u);
}

TEST_F(TicketBookTest, RefusesWhatIsNotThisConnectionsToPresent) {
  const std::string t = ticket();
  struct Case {
    const char* what;
    ConnectionId conn;
    std::string text;
    TimePoint at;
    Refusal want;
  };
  ASSERT_TRUE(book.open(1, t, end(), kStart).answer);
  const Case cases[] = {
      {"unknown text", 1, "nada", kStart, refusals::ticket_unknown()},
      {"a third connection", 3, t, kStart, refusals::ticket_not_yours()},
      {"the same side twice", 1, t, kStart, refusals::ticket_used()},
      {"after its lifetime", 2, t, kStart + limits.ticket_lifetime, refusals::ticket_expired()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = book.open(c.conn, c.text, end(), c.at);
    ASSERT_FALSE(opened.answer);
    EXPECT_EQ(opened.answer.error(), c.want);
  }
  EXPECT_EQ(book.relays("A"), 0u) << "the expired ticket's waiting end no longer counts";
}

TEST_F(TicketBookTest, AtTheLimitTheLongestWaitingEndGivesWay) {
  limits.relays_per_device = 2;
  const std::string older = ticket(1, 2);
  const std::string newer = book.issue({1, "A"}, {3, "C"}, kStart + 1s);
  auto waits_longest = end();
  ASSERT_TRUE(book.open(1, older, waits_longest, kStart + 2s).answer);
  ASSERT_TRUE(book.open(1, newer, end(), kStart + 3s).answer);
  EXPECT_EQ(book.relays("A"), 2u);

  const std::string third = book.issue({1, "A"}, {4, "D"}, kStart + 4s);
  auto opened = book.open(1, third, end(), kStart + 5s);
  ASSERT_TRUE(opened.answer) << opened.answer.error().message;
  EXPECT_EQ(opened.given_way, waits_longest);
  EXPECT_EQ(book.relays("A"), 2u);
  EXPECT_FALSE(book.open(2, older, end(), kStart + 6s).answer) << "its ticket went with it";
}

TEST_F(TicketBookTest, JoinedRelaysAtTheLimitRefuseANewEnd) {
  limits.relays_per_device = 1;
  const std::string t = ticket(1, 2);
  ASSERT_TRUE(book.open(1, t, end(), kStart).answer);
  ASSERT_TRUE(book.open(2, t, end(), kStart).answer);
  const std::string next = book.issue({1, "A"}, {3, "C"}, kStart);
  auto opened = book.open(1, next, end(), kStart);
  ASSERT_FALSE(opened.answer);
  EXPECT_TRUE(opened.relay_limit);
  EXPECT_EQ(opened.answer.error(), refusals::too_many_relays(1));
}

TEST_F(TicketBookTest, ALeavingConnectionTakesItsTicketsAndFreesWaitingEnds) {
  const std::string t = ticket(1, 2);
  auto waiting = end();
  ASSERT_TRUE(book.open(1, t, waiting, kStart).answer);
  ticket(5, 2);  // another requester's ticket to the same target stays
  auto dropped = book.drop_connection(2);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], waiting);
  EXPECT_EQ(book.relays("A"), 0u);
  EXPECT_EQ(book.drop_connection(5).size(), 0u) << "only its own tickets went";
}

TEST_F(TicketBookTest, SweepEndsExpiredTicketsAndEndsWhosePartnerNeverCame) {
  const std::string to_b = ticket(1, 2);
  const std::string from_c = book.issue({3, "C"}, {1, "A"}, kStart + 10s);
  auto requester_waits = end(), target_waits = end();
  ASSERT_TRUE(book.open(1, to_b, requester_waits, kStart).answer);
  ASSERT_TRUE(book.open(1, from_c, target_waits, kStart + 10s).answer);

  auto swept = book.sweep(kStart + limits.relay_wait);
  ASSERT_EQ(swept.gave_up.size(), 1u);
  EXPECT_EQ(swept.gave_up[0].first, requester_waits);
  EXPECT_EQ(swept.gave_up[0].second,
            abandoned::partner_never_came("B", limits.relay_wait.count(), true));
  ASSERT_EQ(swept.lines.size(), 1u);
  EXPECT_NE(swept.lines[0].find("túnel de A sin pareja"), std::string::npos) << swept.lines[0];
  // The late side learns why.
  auto late = book.open(2, to_b, end(), kStart + limits.relay_wait + 1s);
  ASSERT_FALSE(late.answer);
  EXPECT_EQ(late.answer.error(), refusals::partner_gave_up());

  swept = book.sweep(kStart + 10s + limits.relay_wait);
  ASSERT_EQ(swept.gave_up.size(), 1u);
  EXPECT_EQ(swept.gave_up[0].second,
            abandoned::partner_never_came("C", limits.relay_wait.count(), false));

  const std::string unused = ticket(7, 8);
  swept = book.sweep(kStart + limits.ticket_lifetime);
  EXPECT_TRUE(swept.expired.empty()) << "nobody waited on it";
  auto gone = book.open(7, unused, end(), kStart + limits.ticket_lifetime);
  ASSERT_FALSE(gone.answer);
  EXPECT_EQ(gone.answer.error(), refusals::ticket_unknown()) << "swept, not merely expired";
}

TEST_F(TicketBookTest, AnEndFromAnotherNodeMeetsTheRequesterHere) {
  const std::string t = book.issue({1, "A"}, {0, "B", node("n2")}, kStart);
  auto requester = end();
  ASSERT_TRUE(book.open(1, t, requester, kStart).answer);
  struct Case {
    const char* node;
    const char* device;
    Refusal want;
  };
  for (const Case& c : {Case{"n3", "B", refusals::ticket_not_yours()},
                        Case{"n2", "C", refusals::ticket_not_yours()}}) {
    auto opened = book.open_from_node(c.node, t, c.device, end(), kStart);
    ASSERT_FALSE(opened.answer);
    EXPECT_EQ(opened.answer.error(), c.want);
  }
  auto opened = book.open_from_node("n2", t, "B", end(), kStart);
  ASSERT_TRUE(opened.answer);
  EXPECT_TRUE(opened.answer->device_remote);
  EXPECT_EQ(opened.answer->partner, requester);
  EXPECT_TRUE(opened.joined);
  EXPECT_EQ(book.relays("B"), 0u) << "the remote side counts at its own node";

  // A ticket of another node: the target here goes there.
  ASSERT_TRUE(book.accept_from_node("remote", {0, "C", node("n3")}, {4, "D"}, kStart));
  EXPECT_FALSE(book.accept_from_node("remote", {0, "C", node("n3")}, {4, "D"}, kStart));
  opened = book.open(4, "remote", end(), kStart);
  ASSERT_TRUE(opened.answer);
  ASSERT_TRUE(opened.answer->pipe_to);
  EXPECT_EQ(opened.answer->pipe_to->node, "n3");
}

TEST(RequestLimitsTest, SharesPerNetworkConnectionAndAddress) {
  Limits limits;
  limits.new_devices_per_address = 2;
  limits.lookups_per_connection = 2;
  limits.lookups_per_address = 3;
  RequestLimits requests(limits);

  EXPECT_TRUE(requests.admit_new_device("10.0.0.0", kStart));
  EXPECT_TRUE(requests.admit_new_device("10.0.0.0", kStart));
  EXPECT_FALSE(requests.admit_new_device("10.0.0.0", kStart));
  EXPECT_TRUE(requests.admit_new_device("10.0.0.1", kStart)) << "another network";
  EXPECT_TRUE(requests.admit_new_device("10.0.0.0", kStart + 1min)) << "a minute later";

  EXPECT_FALSE(requests.admit_lookup(1, "a", kStart));
  EXPECT_FALSE(requests.admit_lookup(1, "a", kStart));
  auto own = requests.admit_lookup(1, "a", kStart);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->limit, Limit::LookupsPerConnection);
  EXPECT_EQ(own->share, 2u);
  EXPECT_TRUE(own->log_now);
  EXPECT_FALSE(requests.admit_lookup(1, "a", kStart + 30s)->log_now) << "one line a minute";

  EXPECT_FALSE(requests.admit_lookup(2, "a", kStart));
  auto address = requests.admit_lookup(3, "a", kStart);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->limit, Limit::LookupsPerAddress);

  const auto tally = requests.sweep(kStart + 30s);
  EXPECT_EQ(tally.served, 3u);
  EXPECT_EQ(tally.refused, 3u);
  EXPECT_EQ(requests.sweep(kStart + 30s).served, 0u) << "counted since the last sweep";

  requests.forget(1);
  EXPECT_TRUE(requests.admit_lookup(1, "b", kStart + 30s) == std::nullopt)
      << "a new connection under the same number starts afresh";
}

TEST(OnlineDevicesTest, TheNewestConnectionOfADeviceIsTheOnlineOne) {
  OnlineDevices devices;
  auto old_box = std::make_shared<testing::FakeOutbox>();
  auto new_box = std::make_shared<testing::FakeOutbox>();
  EXPECT_EQ(devices.add(1, {"A", {}, "a:1", old_box, {}}), nullptr);
  EXPECT_EQ(devices.add(2, {"A", {}, "a:2", new_box, {}}), old_box) << "the old one is told";
  ConnectionId conn = 0;
  ASSERT_NE(devices.online("A", &conn), nullptr);
  EXPECT_EQ(conn, 2u);
  EXPECT_EQ(devices.size(), 1u);

  // The superseded connection offers a list and leaves: the device stays online.
  EXPECT_EQ(devices.offer_features(1, "vp9"), std::nullopt);
  EXPECT_EQ(devices.offer_features(2, "vp9"), "A");
  auto removed = devices.remove(1);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->was_online);
  EXPECT_TRUE(devices.is_online("A"));
  ASSERT_EQ(devices.list().size(), 1u);
  EXPECT_EQ(devices.list()[0].features, "vp9");

  EXPECT_EQ(devices.take_offline("A"), new_box);
  EXPECT_FALSE(devices.is_online("A"));
  ASSERT_NE(devices.find(2), nullptr) << "registered still, at another node now";
  removed = devices.remove(2);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->was_online);
  EXPECT_FALSE(devices.remove(2));
}

}  // namespace
}  // namespace kalondra::rendezvous
