// Route notifications: subscriptions by key and kind, what each message's changes produce,
// acknowledgements and the bounded backlog.
#include "apply_fixture.h"

namespace morva::testing {
namespace {

using Notifications = ApplyTest;

// One message that changes two routes yields one notification with two records. The subscription's
// parameter, 99, comes back in the header's aux field, and its key in each record.
TEST_F(Notifications, ABestPathChangeIsNotifiedWithItsRoute) {
  ASSERT_TRUE(send(
      bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, kDefaultTableId, nullptr, MORVA_NOTIFY_BEST, 99)));
  add(ospf_,
      {direct("2001:db8::/32", "fe80::1", 5, 110), direct("2001:db8:1::/48", "fe80::1", 5, 110)});
  ASSERT_EQ(notifier_.sent.size(), 1u);
  const SentNotification& n = notifier_.sent[0];
  EXPECT_EQ(n.to, bgp_);
  const morva_batch_hdr h = n.header();
  EXPECT_EQ(h.hdr.major, MORVA_REQ_MAJOR);
  EXPECT_EQ(h.hdr.minor, MORVA_NFY_ROUTES);
  EXPECT_EQ(h.client, morva_ptr_link(bgp_));
  EXPECT_EQ(h.aux, 99u);
  ASSERT_EQ(h.count, 2u);
  ASSERT_EQ(n.bytes.size(), sizeof h + 2 * sizeof(morva_route_nfy_rec));
  auto rec = n.record<morva_route_nfy_rec>(0);
  EXPECT_EQ(rec.table_id, kDefaultTableId);
  EXPECT_EQ(rec.prefix_len, 32);
  EXPECT_EQ(std::memcmp(rec.prefix, addr("2001:db8::").data(), 16), 0);
  EXPECT_EQ(rec.kind, MORVA_NOTIFY_BEST);
  EXPECT_EQ(rec.best_count, 1);
  EXPECT_EQ(rec.key, kDefaultTableId);
}

// The subscription is for backup paths, so the path with distance 110 behind the one with 20 is
// told.
TEST_F(Notifications, KindsSelectWhatIsHeard) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 20)});
  ASSERT_TRUE(send(bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, 0, nullptr, MORVA_NOTIFY_BACKUP, 0)));
  // A worse path changes only the backup paths.
  add(ospf_, {direct("2001:db8::/32", "fe80::2", 6, 110)});
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].record<morva_route_nfy_rec>(0).kind, MORVA_NOTIFY_BACKUP);
  // A better one changes the best paths: not subscribed.
  add(ospf_, {direct("2001:db8::/32", "fe80::3", 7, 1)});
  // The path with distance 1 pushes the old best one back among the backups, yet this counts as a
  // change of the best paths and not of the backups.
  EXPECT_EQ(notifier_.sent.size(), 1u);
}

// Without an interval the deletion would remove the route; with one it leaves an aged route, told
// under its own kind alone. 900 is the shortest interval accepted.
TEST_F(Notifications, AnAgedRouteIsItsOwnKind) {
  applier().set_aged_route_interval(900);
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 20)});
  ASSERT_TRUE(send(bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, 0, nullptr, MORVA_NOTIFY_AGED, 0)));
  del(ospf_, {del_all("2001:db8::/32")});
  ASSERT_EQ(notifier_.sent.size(), 1u);
  auto rec = notifier_.sent[0].record<morva_route_nfy_rec>(0);
  EXPECT_EQ(rec.kind, MORVA_NOTIFY_AGED);
  EXPECT_EQ(rec.flags & MORVA_RTE_FLAG_AGED, MORVA_RTE_FLAG_AGED);
}

// The first subscription picks "blue" by its table id. The second has key 5, which is no table's
// id here, and finds the default table by the name "base". The parameters 1 and 2 show in aux
// which subscription was answered.
TEST_F(Notifications, KeysAndNamesPickTables) {
  add_table(0x80000002u, "blue");
  ASSERT_TRUE(
      send(bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, 0x80000002u, nullptr, MORVA_NOTIFY_BEST, 1)));
  ASSERT_TRUE(send(bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, 5, "base", MORVA_NOTIFY_BEST, 2)));
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 20)});
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].header().aux, 2u);
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 20, 0, 0x80000002u)});
  ASSERT_EQ(notifier_.sent.size(), 2u);
  EXPECT_EQ(notifier_.sent[1].header().aux, 1u);
  // Withdrawn, the subscription is silent.
  ASSERT_TRUE(send(bgp_, notify_req(MORVA_REQ_DENOTIFY, bgp_, 5, "base", 0, 0)));
  add(ospf_, {direct("2001:db8:1::/48", "fe80::1", 5, 20)});
  EXPECT_EQ(notifier_.sent.size(), 2u);
}

// Seventy changes in seventy messages meet a limit of 64 unacknowledged notifications: 64 are sent
// and 6 dropped, and the shortage is logged once, not six times.
TEST_F(Notifications, AcknowledgementsClearTheBacklogWhichIsBounded) {
  ASSERT_TRUE(send(bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, 0, nullptr, MORVA_NOTIFY_BEST, 0)));
  for (int i = 0; i < 70; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "2001:db8:%x::/48", i);
    add(ospf_, {direct(prefix, "fe80::1", 5, 20)});
  }
  EXPECT_EQ(notifier_.sent.size(), 64u);
  EXPECT_EQ(applier().unacked_notifications(bgp_), 64u);
  EXPECT_EQ(applier().stats().notifications_dropped, 6u);
  EXPECT_EQ(logged("No buffer for client \"bgp\""), 1u);
  // Sequence numbers tell the notifications apart; an acknowledgement hands the block back.
  EXPECT_EQ(notifier_.sent[0].header().buf_addr + 1, notifier_.sent[1].header().buf_addr);
  // An acknowledgement is the notification's own header sent back with the minor replaced, so its
  // buf_addr tells which one is meant.
  morva_batch_hdr ack = notifier_.sent[3].header();
  ack.hdr.minor = MORVA_REQ_NOTIFY_ACK;
  ASSERT_TRUE(applier().apply_message(bgp_, &ack, sizeof ack));
  EXPECT_EQ(applier().unacked_notifications(bgp_), 63u);
  // An acknowledgement of nothing pending is logged and changes nothing.
  ASSERT_TRUE(applier().apply_message(bgp_, &ack, sizeof ack));
  EXPECT_EQ(applier().unacked_notifications(bgp_), 63u);
  EXPECT_EQ(logged("no notification"), 1u);
  // The one at index 3 was acknowledged above; answering it again takes nothing further off the
  // count.
  for (const SentNotification& n : notifier_.sent) applier().acknowledge(bgp_, n.header(), true);
  EXPECT_EQ(applier().unacked_notifications(bgp_), 0u);
  add(ospf_, {direct("2001:db8:ffff::/48", "fe80::1", 5, 20)});
  ASSERT_EQ(notifier_.sent.size(), 65u);
  // If the first notification has number s, the 64th has s + 63. The dropped ones used up s + 64
  // to s + 69, so the next is s + 70, seven further on.
  EXPECT_EQ(notifier_.sent[64].header().buf_addr, notifier_.sent[63].header().buf_addr + 7)
      << "the six dropped ones leave a gap the client can see";
}

// A notification the server could not hand to the client is logged and takes no place in the
// backlog, so the client hears of later changes once it can take them again.
TEST_F(Notifications, AnUndeliveredNotificationTakesNoPlaceInTheBacklog) {
  ASSERT_TRUE(send(bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, 0, nullptr, MORVA_NOTIFY_BEST, 0)));
  notifier_.deliver = false;
  // Seventy is more than the limit of 64, so if undelivered notifications were held in the
  // backlog, the last six would not be offered.
  for (int i = 0; i < 70; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "2001:db8:%x::/48", i);
    add(ospf_, {direct(prefix, "fe80::1", 5, 20)});
  }
  EXPECT_EQ(notifier_.sent.size(), 70u);  // every one offered: none is held as unacknowledged
  EXPECT_EQ(applier().unacked_notifications(bgp_), 0u);
  EXPECT_EQ(logged("No buffer for client \"bgp\""), 0u);
  EXPECT_GE(logged("not delivered"), 1u);
  notifier_.deliver = true;
  add(ospf_, {direct("2001:db8:ffff::/48", "fe80::1", 5, 20)});
  EXPECT_EQ(notifier_.sent.size(), 71u);
  EXPECT_EQ(applier().unacked_notifications(bgp_), 1u);
}

// The notifier is not called at all when nobody has subscribed.
TEST_F(Notifications, NothingIsBuiltWithoutSubscribers) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 20)});
  EXPECT_TRUE(notifier_.sent.empty());
}

}  // namespace
}  // namespace morva::testing
