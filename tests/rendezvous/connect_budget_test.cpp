// The windows of connect requests on their own: addresses grouped as one machine holds them,
// all-or-none counting, the reserve past a full ceiling, and the memory of past sessions.

#include <gtest/gtest.h>

#include "rendezvous/connect_budget.h"

namespace kalondra::rendezvous {
namespace {

using namespace std::chrono_literals;

std::string fill_key(int n) { return "k" + std::to_string(n); }

TEST(NetworkOf, GroupsAnIpv6NetworkAndLeavesTheRestAlone) {
  struct Case {
    const char* address;
    const char* network;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.9", "192.0.2.9"},
      {"no es una dirección", "no es una dirección"},
  };
  for (const auto& c : cases) EXPECT_EQ(network_of(c.address), c.network) << c.address;
}

class ConnectBudgetTest : public ::testing::Test {
 protected:
  static ConnectShares shares() {
    ConnectShares s;
    s.per_requester = 100;
    s.per_pair = 3;
    s.per_address = 8;
    s.per_address_to_target = 4;
    s.per_target = 6;
    s.reserved_per_address = 1;
    s.remember_sessions = 3600s;
    s.max_remembered = 20;
    return s;
  }

  // One request, counted here: the limit that refused it, or nothing.
  std::optional<Limit> ask(const std::string& requester, const std::string& address,
                           const std::string& target) {
    auto plan = budget_.plan(requester, address, target, now_);
    auto r = admit(plan, [&](std::span<const ClusterWindow> w) {
      return Result<std::optional<std::size_t>>(budget_.take(w, now_));
    });
    EXPECT_TRUE(r);
    return r.value_or(std::nullopt);
  }

  ConnectBudget budget_{shares()};
  TimePoint now_ = TimePoint(1000h);
};

TEST_F(ConnectBudgetTest, EachShareHoldsAndARefusalCountsNowhere) {
  // One key: its pair share first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("a", "10.0.0.1", "t"), std::nullopt);
  EXPECT_EQ(ask("a", "10.0.0.1", "t"), Limit::ConnectsPerPair);
  // Another key at that address: the address's share of the target is 4, one left.
  EXPECT_EQ(ask("b", "10.0.0.1", "t"), std::nullopt);
  EXPECT_EQ(ask("b", "10.0.0.1", "t"), Limit::ConnectsPerAddress);
  // The refused ones took nothing: b still has all of its pair share for another target, and
  // the address 8 in all, of which 4 are used.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("b", "10.0.0.1", "u"), std::nullopt);
  EXPECT_EQ(ask("c", "10.0.0.1", "v"), std::nullopt);
  EXPECT_EQ(ask("c", "10.0.0.1", "v"), Limit::ConnectsPerAddress);
  // A minute later, all of it again.
  now_ += 60s;
  budget_.sweep(now_);
  EXPECT_EQ(ask("a", "10.0.0.1", "t"), std::nullopt);
}

TEST_F(ConnectBudgetTest, PastAFullCeilingEachAddressKeepsItsReserve) {
  // Two addresses fill t's ceiling of 6 (4 + 2).
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(fill_key(i), "10.0.0.1", "t"), std::nullopt);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(fill_key(10 + i), "10.0.0.2", "t"), std::nullopt);
  // Each of them and each new one gets its one reserved request, then no more.
  for (const char* address : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ask(std::string("n") + address, address, "t"), std::nullopt);
    EXPECT_EQ(ask(std::string("m") + address, address, "t"), Limit::ConnectsPerTarget);
  }
  // The one whose share of t is used up is refused by that share, not the reserve.
  EXPECT_EQ(ask("z", "10.0.0.1", "t"), Limit::ConnectsPerAddress);
  // Other targets are not touched.
  EXPECT_EQ(ask("z", "10.0.0.1", "u"), std::nullopt);
}

TEST_F(ConnectBudgetTest, DevicesThatHadASessionAreNotCountedWithStrangers) {
  budget_.remember_session("host", "friend", now_);
  EXPECT_TRUE(budget_.known("friend", "host", now_));
  EXPECT_TRUE(budget_.known("host", "friend", now_)) << "both ways";
  EXPECT_FALSE(budget_.known("friend", "other", now_));
  // Strangers at the friend's address use up the address and the host's ceiling...
  for (int i = 0; i < 8; ++i) ask(fill_key(i), "10.0.0.1", i < 4 ? "host" : "elsewhere");
  for (int i = 0; i < 6; ++i) ask(fill_key(20 + i), fill_key(40 + i), "host");
  EXPECT_EQ(ask("stranger", "10.0.0.1", "host"), Limit::ConnectsPerAddress);
  // ...and the friend still has its own pair share, and the host its way back.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("friend", "10.0.0.1", "host"), std::nullopt);
  EXPECT_EQ(ask("friend", "10.0.0.1", "host"), Limit::ConnectsPerPair);
  EXPECT_EQ(ask("host", "10.0.0.9", "friend"), std::nullopt);
  // The memory lasts as long as set, then the pair are strangers again.
  now_ += 3599s;
  EXPECT_TRUE(budget_.known("friend", "host", now_));
  now_ += 1s;
  budget_.sweep(now_);
  EXPECT_FALSE(budget_.known("friend", "host", now_));
  EXPECT_EQ(budget_.remembered(), 0u);
}

TEST_F(ConnectBudgetTest, RemembersABoundedNumberOfPairsDroppingTheOldestFirst) {
  for (int i = 0; i < 25; ++i) {
    budget_.remember_session("host", fill_key(i), now_);
    now_ += 1s;
  }
  EXPECT_LE(budget_.remembered(), 20u);
  EXPECT_FALSE(budget_.known("host", fill_key(0), now_));
  EXPECT_TRUE(budget_.known("host", fill_key(24), now_));
  // A pair seen again is kept as new: the older ones around it go first.
  budget_.remember_session("host", fill_key(10), now_);
  now_ += 1s;
  for (int i = 25; i < 35; ++i) {
    budget_.remember_session("host", fill_key(i), now_);
    now_ += 1s;
  }
  EXPECT_LE(budget_.remembered(), 20u);
  EXPECT_TRUE(budget_.known("host", fill_key(10), now_));
  EXPECT_FALSE(budget_.known("host", fill_key(9), now_));
}

}  // namespace
}  // namespace kalondra::rendezvous
