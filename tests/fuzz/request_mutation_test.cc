// Mutated requests through the server's request check and, when it lets them through, through the
// applier on an isolated RIB.  Every mutation starts from a well-formed request of one type; after
// each case the RIB must still hang together: route counts match the trees, best counts fit their
// lists, every path belongs to a live client's contribution, and the applier still serves.
//
// The cases are drawn from fixed seeds, so a failure names the seed and the case to replay.
#include <gtest/gtest.h>
#include <morva/layout.h>
#include <morva/records.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "daemon/client_registry.h"
#include "daemon/request_check.h"
#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"
#include "platform/tree/patricia.h"
#include "platform/tree/ravl.h"
#include "support/rib_fixture.h"

namespace morva::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Answers true to each send and drops the message, so the applier sees every notification as
// delivered and no message queue is needed.
class NullNotifier : public apply::Notifier {
 public:
  bool send(const morva_pib*, const void*, size_t) override { return true; }
};

// The array starts zeroed, and a text that does not parse is reported with EXPECT, so the caller
// carries on and the test fails with the text named.
std::array<uint8_t, 16> address(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_TRUE(store::parse_address(text, a.data())) << text;
  return a;
}

class RequestMutation : public RibFixture {
 protected:
  // The base fixture comes first because the applier is built on its store. Clients are made in
  // the store, announced to the applier, then registered, since the request check looks clients up
  // in the registry and not in the RIB.
  void SetUp() override {
    RibFixture::SetUp();
    platform_test::set_system_log(false);
    platform_test::force_rate_limit_answer(0);
    apply::ApplyConfig config;
    config.ecmp_max = 4;
    // The clock lambda reads now_ms_ through this at each call, so run() moves the applier's time
    // simply by adding to the field.
    applier_ =
        std::make_unique<apply::Applier>(store(), config, &notifier_, [this] { return now_ms_; });
    ospf_ = add_client("ospf");
    bgp_ = add_client("bgp");
    isis_ = add_client("isis");
    applier_->client_added(ospf_);
    applier_->client_added(bgp_);
    applier_->client_added(isis_);
    // check_route() accepts contributions from these three clients alone. Restarts in run() keep
    // the same pointers, so the set holds for the whole run; a test that removes a client must
    // take it out here too.
    clients_ = {ospf_, bgp_, isis_};
    // ospf is this process's own client; bgp belongs to another process.
    server::Registration mine;
    // One Registration serves both local clients: pid and epid stay set from ospf when the isis
    // values are written over the rest. A request from this process may therefore name either of
    // them.
    mine.pib = ospf_;
    mine.link = morva_ptr_link(ospf_);
    mine.pid = getpid();
    mine.epid = ksink_get_epid(getpid());
    std::strcpy(mine.name, "ospf");
    ASSERT_TRUE(registry_.add(mine));
    mine.pib = isis_;
    mine.link = morva_ptr_link(isis_);
    std::strcpy(mine.name, "isis");
    ASSERT_TRUE(registry_.add(mine));
    server::Registration other;
    other.pib = bgp_;
    other.link = morva_ptr_link(bgp_);
    // A pid other than the one feed() gives as the peer makes bgp foreign, which lets
    // expect_well_formed() demand that no accepted request names it.
    other.pid = getpid() + 1;
    other.epid = ksink_get_epid(getpid() + 1);
    std::strcpy(other.name, "bgp");
    ASSERT_TRUE(registry_.add(other));
  }
  void TearDown() override {
    // The applier works on the fixture's store, so it has to go before the base class takes that
    // store down.
    applier_.reset();
    platform_test::clear_rate_limit_answer();
    platform_test::clear_log_lines();
    RibFixture::TearDown();
  }

  // --- Well-formed requests, laid out as the library lays them out ------------------------------
  morva_msg_hdr header(uint16_t minor) const {
    // The pid and epid are this process's own, the same identity feed() puts in the receive info,
    // so an unmutated request agrees with its sender.
    morva_msg_hdr h{};
    h.major = MORVA_REQ_MAJOR;
    h.minor = minor;
    h.pid = uint32_t(getpid());
    h.epid = ksink_get_epid(getpid());
    return h;
  }
  template <class Rec>
  Bytes batch(uint16_t minor, const std::vector<Rec>& recs) const {
    // The records follow the header with no gap, so the length is the header plus count times the
    // record size; expect_well_formed() holds accepted batches to the same sum. An empty list
    // skips the second copy, because data() may then be null and memcpy must not be given a null
    // pointer.
    morva_batch_hdr h{};
    h.hdr = header(minor);
    h.client = morva_ptr_link(ospf_);
    h.sender_epid = ksink_get_epid(getpid());
    h.count = uint32_t(recs.size());
    Bytes m(sizeof h + recs.size() * sizeof(Rec));
    std::memcpy(m.data(), &h, sizeof h);
    if (!recs.empty()) std::memcpy(m.data() + sizeof h, recs.data(), recs.size() * sizeof(Rec));
    return m;
  }
  template <class T>
  static Bytes whole(const T& req) {
    Bytes m(sizeof req);
    std::memcpy(m.data(), &req, sizeof req);
    return m;
  }

  // Returns 19 requests in a fixed order. run() picks them by index, so adding, removing or moving
  // one changes what every seed replays.
  std::vector<Bytes> seeds() const {
    std::vector<Bytes> out;
    const auto p1 = address("2001:db8:1::");
    const auto p2 = address("2001:db8:2::");
    const auto gw1 = address("fe80::1");
    const auto gw2 = address("fe80::2");
    const auto nh = address("2001:db8:1::5");
    // The first two records give p1 two paths through different gateways with otherwise equal
    // ranking, a tie for the best-path count. The recursive next hop 2001:db8:1::5 lies inside
    // p1's /48, so p2 can depend on a route from the same batch.
    std::vector<morva_route_add_rec> adds(4);
    morva_route_add_direct(&adds[0], kDefaultTableId, p1.data(), 48, gw1.data(), 3, 1, 10);
    morva_route_add_direct(&adds[1], kDefaultTableId, p1.data(), 48, gw2.data(), 4, 1, 10);
    morva_route_add_recursive(&adds[2], kDefaultTableId, p2.data(), 64, nh.data(), 200, 0);
    morva_route_add_direct(&adds[3], kDefaultTableId, p2.data(), 64, gw1.data(), 3, 20, 5);
    uint8_t community[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    morva_route_add_attr(&adds[3], 16, community, sizeof community);
    out.push_back(batch(MORVA_REQ_ADD_ROUTES, adds));
    // The edges of the tree and a table the batch creates.
    const auto zero = address("::");
    const auto host = address("2001:db8:1::5");
    // Prefix lengths 0 and 128 are the two ends for IPv6. The /128 is also the recursive next
    // hop's own address, so it is a closer match for it than p1's /48.
    std::vector<morva_route_add_rec> edges(3);
    morva_route_add_direct(&edges[0], kDefaultTableId, zero.data(), 0, gw1.data(), 3, 5, 0);
    morva_route_add_direct(&edges[1], kDefaultTableId, host.data(), 128, gw2.data(), 4, 1, 0);
    morva_route_add_recursive(&edges[2], 7, p1.data(), 48, nh.data(), 1, 0);
    out.push_back(batch(MORVA_REQ_ADD_ROUTES, edges));

    // These aim at what the first batch adds: the gw1 path of p1 goes while its gw2 path may stay,
    // and p2 loses all its paths.
    std::vector<morva_route_del_rec> dels(2);
    morva_route_del_one_path(&dels[0], kDefaultTableId, p1.data(), 48, gw1.data(), 3);
    morva_route_del_all_paths(&dels[1], kDefaultTableId, p2.data(), 64);
    out.push_back(batch(MORVA_REQ_DELETE_ROUTES, dels));

    // Metric and distance are the two keys of the path order, so these changes can force lists to
    // be sorted again.
    std::vector<morva_route_mod_rec> mods(2);
    morva_route_modify(&mods[0], kDefaultTableId, p1.data(), 48, MORVA_MOD_METRIC, 7);
    morva_route_modify(&mods[1], kDefaultTableId, p2.data(), 64, MORVA_MOD_DISTANCE, 2);
    out.push_back(batch(MORVA_REQ_MODIFY_ROUTES, mods));

    // The same records serve for adding and deleting, so an unmutated delete names exactly what an
    // unmutated add tracked.
    std::vector<morva_rnh_rec> rnhs(2);
    morva_rnh_track(&rnhs[0], kDefaultTableId, nh.data(), 128, 11);
    morva_rnh_track(&rnhs[1], kDefaultTableId, p1.data(), 48, 12);
    out.push_back(batch(MORVA_REQ_ADD_RNHS, rnhs));
    out.push_back(batch(MORVA_REQ_DELETE_RNHS, rnhs));

    for (uint16_t minor : {MORVA_REQ_DELETE_ALL_ROUTES, MORVA_REQ_DELETE_ALL_RNHS}) {
      morva_delete_all_req d{};
      d.hdr = header(minor);
      d.client = morva_ptr_link(ospf_);
      d.sender_epid = ksink_get_epid(getpid());
      out.push_back(whole(d));
    }
    for (uint16_t minor : {MORVA_REQ_NOTIFY, MORVA_REQ_DENOTIFY}) {
      morva_notify_req n{};
      n.hdr = header(minor);
      n.client = morva_ptr_link(ospf_);
      n.key = 5;
      n.sender_epid = ksink_get_epid(getpid());
      n.kinds = 0xff;
      std::strcpy(n.name, "bgp");
      n.param = 9;
      out.push_back(whole(n));
    }
    // With no records these are a bare header with a count of zero, the smallest batch there is.
    for (uint16_t minor : {MORVA_REQ_NOTIFY_ACK, MORVA_REQ_NOTIFY_ACK_OTHER}) {
      out.push_back(batch(minor, std::vector<morva_rnh_rec>{}));
    }
    for (uint16_t minor :
         {MORVA_REQ_CONVERGENCE_NFY, MORVA_REQ_CONVERGED, MORVA_REQ_CONVERGED_ALL}) {
      morva_convergence_req c{};
      c.hdr = header(minor);
      c.table_id = kDefaultTableId;
      std::strcpy(c.name, "ospf");
      c.client = morva_ptr_link(ospf_);
      c.sender_epid = ksink_get_epid(getpid());
      out.push_back(whole(c));
    }
    morva_stale_time_req s{};
    s.hdr = header(MORVA_REQ_STALE_TIME);
    std::strcpy(s.name, "ospf");
    s.client = morva_ptr_link(ospf_);
    s.sender_epid = ksink_get_epid(getpid());
    s.stale_time = 30;
    out.push_back(whole(s));
    // This request sets no client, so feed() has to cope with a checked request whose client link
    // is zero.
    morva_aged_rt_interval_req a{};
    a.hdr = header(MORVA_REQ_AGED_RT_INTERVAL);
    a.interval = MORVA_AGED_RT_INTERVAL_MIN;
    out.push_back(whole(a));
    // Registration requests go no further than the check here: the server, not the applier,
    // takes them.
    Bytes reg(40 + 60, 0);
    // Registration messages are built by raw offset: epid at 24 and name at 40. The buffer is
    // zero-filled, so copying just the four letters still leaves the name terminated.
    morva_msg_hdr rh = header(MORVA_REQ_REGISTER);
    std::memcpy(reg.data(), &rh, sizeof rh);
    const uint64_t epid = ksink_get_epid(getpid());
    std::memcpy(reg.data() + 24, &epid, sizeof epid);
    reg[32] = 1;
    std::memcpy(reg.data() + 40, "isis", 4);
    out.push_back(reg);
    Bytes dereg(100, 0);
    rh = header(MORVA_REQ_DEREGISTER);
    std::memcpy(dereg.data(), &rh, sizeof rh);
    std::memcpy(dereg.data() + 24, &epid, sizeof epid);
    std::memcpy(dereg.data() + 40, "ospf", 4);
    out.push_back(dereg);
    return out;
  }

  // --- Mutations -------------------------------------------------------------------------------
  template <class T>
  static void put(Bytes& m, size_t at, T v) {
    // A write that would not fit is dropped whole. Steps stack, so an earlier truncation may have
    // removed the field that a later step aims at.
    if (at + sizeof v <= m.size()) std::memcpy(m.data() + at, &v, sizeof v);
  }
  // The message comes by value, so the shared base request stays intact. Every choice is drawn
  // from the caller's generator, which makes the number and order of draws part of what a seed
  // means.
  Bytes mutate(Bytes m, std::mt19937& rng) const {
    // Values around the 8-, 16-, 31- and 32-bit limits, and around the prefix lengths 32 and 128.
    static constexpr uint32_t kEdges[] = {0,          1,          2,      0x7f,       0x80,
                                          0xff,       0x100,      0xffff, 0x7fffffff, 0x80000000,
                                          0xfffffffe, 0xffffffff, 33,     128,        129};
    // The argument must not be zero, which is why the cases below test for an empty message first.
    // Plain modulo is used because the standard fixes the mt19937 sequence but leaves the results
    // of its distributions to each library.
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // One to three steps, each working on the result of the one before.
    const int steps = 1 + int(pick(3));
    for (int s = 0; s < steps; ++s) {
      switch (pick(10)) {
        case 0:  // bit flips
          if (!m.empty()) {
            for (size_t i = 0, n = 1 + pick(4); i < n; ++i)
              m[pick(m.size())] ^= uint8_t(1u << pick(8));
          }
          break;
        case 1:  // truncation
          // The new size is drawn below the old one, so at least one byte always goes and the
          // message may end up empty.
          m.resize(m.empty() ? 0 : pick(m.size()));
          break;
        case 2: {  // extension, sometimes by whole records
          // The header's count is left alone, so a batch grown this way no longer agrees with its
          // length unless another step happens to mend it.
          static constexpr size_t kGrow[] = {1, 4, 28, 32, 52, 136, 200};
          const size_t n = kGrow[pick(std::size(kGrow))];
          for (size_t i = 0; i < n; ++i) m.push_back(uint8_t(rng()));
          break;
        }
        case 3:  // the record count
          // Offset 40 is the count in a batch header; in other layouts the same write lands on
          // whatever lies there.
          put<uint32_t>(m, 40, kEdges[pick(std::size(kEdges))]);
          break;
        case 4:  // an edge value in some aligned word
          // Needs one whole word, or the modulo would be by zero. A 50-byte message has 12 words,
          // so offsets run from 0 to 44 and the last two bytes are out of reach.
          if (m.size() >= 4)
            put<uint32_t>(m, 4 * pick(m.size() / 4), kEdges[pick(std::size(kEdges))]);
          break;
        case 5:  // an edge value in some byte of the records (lengths, distances, scopes, fields)
          // The cast keeps the low byte: 0x100 and 0x80000000 become 0, 0xffff becomes 0xff, while
          // 33, 128 and 129 pass unchanged.
          if (m.size() > 48) m[48 + pick(m.size() - 48)] = uint8_t(kEdges[pick(std::size(kEdges))]);
          break;
        case 6:  // random bytes over a stretch
          if (!m.empty()) {
            // The stretch is 1 to 40 bytes, cut at the end of the message: starting three bytes
            // before the end, it covers at most three.
            const size_t at = pick(m.size());
            const size_t n = std::min(m.size() - at, 1 + pick(40));
            for (size_t i = 0; i < n; ++i) m[at + i] = uint8_t(rng());
          }
          break;
        case 7: {  // a name field without its terminator
          // These are the name offsets that expect_well_formed() tests, so a whole field of 'x'
          // leaves no terminator in the matching request type.
          static constexpr size_t kNames[] = {20, 24, 40, 41};
          const size_t at = kNames[pick(std::size(kNames))];
          for (size_t i = at; i < at + MORVA_NAME_LEN && i < m.size(); ++i) m[i] = 'x';
          break;
        }
        case 8: {  // the client field: another process's client, a stray address, nothing
          // isis appears twice and so comes up in two draws of six. It belongs to this process, so
          // such a request may pass the check and be applied for isis instead of ospf. The random
          // link is drawn from the generator whichever entry is chosen.
          const uint32_t links[] = {morva_ptr_link(bgp_),
                                    morva_ptr_link(isis_),
                                    morva_ptr_link(isis_),
                                    morva_ptr_link(ospf_) + 8,
                                    0,
                                    uint32_t(rng())};
          // The offset depends on the length alone, 60 for 72 to 80 bytes and 20 otherwise, so a
          // message resized by an earlier step may be hit in some other field.
          put<uint32_t>(m, m.size() >= 72 && m.size() <= 80 ? 60 : 20, links[pick(6)]);
          break;
        }
        case 9:  // another request type
          // Only the type changes, to a value from 0 to 39, so a body laid out for one request is
          // read as another.
          put<uint16_t>(m, 2, uint16_t(pick(40)));
          break;
      }
    }
    return m;
  }

  // --- One case ---------------------------------------------------------------------------------
  void feed(const Bytes& m) {
    // The check works on a copy, so the later comparisons and the applier see the bytes as they
    // were generated, whatever the check does to its buffer.
    Bytes copy = m;
    if (copy.empty()) copy.push_back(0);  // an address to hand over even for no bytes
    mts_recv_info info{};
    info.opcode = MTS_OPC_MORVA;
    info.dest = {MTS_RIB_NODE, MTS_RIB_SAP};
    info.length = uint32_t(m.size());
    info.peer = {getpid(), getuid(), getgid()};
    server::CheckedRequest r = server::check_request(copy.data(), info, registry_);
    if (!r.accepted) {
      ++refused_;
      // A refusal has to say why. As in the other helpers, ASSERT leaves only this function; run()
      // notices the failure through HasFailure().
      ASSERT_NE(r.reason, nullptr);
      return;
    }
    ++accepted_;
    expect_well_formed(m, r);
    if (r.hdr.minor == MORVA_REQ_REGISTER || r.hdr.minor == MORVA_REQ_DEREGISTER) return;
    // A request without a client is applied on behalf of ospf. Otherwise the link must resolve in
    // the registry, and its owner becomes the sender, so isis requests reach the applier as isis.
    morva_pib* sender = ospf_;
    if (r.client != 0) {
      server::Registration* owner = registry_.by_link(r.client);
      ASSERT_NE(owner, nullptr);
      sender = owner->pib;
    }
    // The server hands the applier exactly the bytes that came in.
    Bytes exact(m.begin(), m.end());
    // The vector is sized to the message, without the padding byte that copy may carry, so a read
    // past the end leaves the allocation, where a memory checker can catch it.
    applier_->apply_message(sender, exact.data(), exact.size());
  }

  // What an accepted request must be, whatever the check's own rules look like inside.
  void expect_well_formed(const Bytes& m, const server::CheckedRequest& r) const {
    // The expectations are written against the raw bytes and fixed offsets, not the check's own
    // view, so a mistake in the check cannot hide itself here.
    ASSERT_GE(m.size(), sizeof(morva_msg_hdr));
    EXPECT_EQ(r.hdr.pid, uint32_t(getpid()));
    EXPECT_NE(r.client, morva_ptr_link(bgp_)) << "another process's client";
    size_t record = 0;
    switch (r.hdr.minor) {
      case MORVA_REQ_ADD_ROUTES:
        record = sizeof(morva_route_add_rec);
        break;
      case MORVA_REQ_DELETE_ROUTES:
        record = sizeof(morva_route_del_rec);
        break;
      case MORVA_REQ_ADD_RNHS:
      case MORVA_REQ_DELETE_RNHS:
        record = sizeof(morva_rnh_rec);
        break;
      default:
        break;
    }
    if (record != 0) {
      uint32_t count;
      std::memcpy(&count, m.data() + 40, sizeof count);
      // The product is taken in size_t, so with a 64-bit size_t a count of 0xffffffff gives a huge
      // length that cannot match, where 32-bit arithmetic could wrap round to a small one.
      EXPECT_EQ(m.size(), sizeof(morva_batch_hdr) + size_t(count) * record);
    }
    // The field must lie wholly inside the message before it is searched; && keeps memchr from
    // running past the end.
    auto terminated = [&](size_t at) {
      return at + MORVA_NAME_LEN <= m.size() &&
             std::memchr(m.data() + at, '\0', MORVA_NAME_LEN) != nullptr;
    };
    switch (r.hdr.minor) {
      case MORVA_REQ_NOTIFY:
      case MORVA_REQ_DENOTIFY:
        EXPECT_TRUE(terminated(41));
        break;
      case MORVA_REQ_CONVERGENCE_NFY:
      case MORVA_REQ_CONVERGED:
      case MORVA_REQ_CONVERGED_ALL:
        EXPECT_TRUE(terminated(24));
        break;
      case MORVA_REQ_STALE_TIME:
        EXPECT_TRUE(terminated(20));
        break;
      case MORVA_REQ_DEREGISTER:
        EXPECT_TRUE(terminated(40));
        break;
      default:
        break;
    }
  }

  // --- Invariants -------------------------------------------------------------------------------
  struct TableCheck {
    // Context for the tree walk, which passes its callback a single pointer. The failure text
    // lives in check_rib(), and that is where a broken rule is noticed.
    RequestMutation* self;
    uint32_t table_id = 0;
    uint32_t routes = 0;
    std::string* failure;
  };
  static int check_leaf(pt_leaf* leaf, void* ctx) {
    auto* t = static_cast<TableCheck*>(ctx);
    // A leaf without a route is passed over and not counted, so route_count must match the leaves
    // that carry one.
    const morva_link link = morva_leaf_route(leaf);
    if (link == 0) return 0;
    ++t->routes;
    const std::string why = t->self->check_route(morva_link_to<morva_rte>(link), t->table_id);
    if (!why.empty()) {
      *t->failure = why;
      return 1;
    }
    return 0;
  }
  // Returns the first broken rule, or an empty string for a sound route. It relies on entries_ as
  // check_rib() has just filled it.
  std::string check_route(const morva_rte* rte, uint32_t table_id) {
    const auto paths = list_paths(rte);
    if (rte->best_count > paths.size()) return "best count above the paths on the list";
    if (rte->best_count > applier_->config().ecmp_max) return "best count above the maximum";
    if (!list_paths(rte, true).empty()) return "multicast paths from unicast clients";
    // Neighbours are compared by distance first, then metric: (1, 10) may precede (1, 20) or
    // another (1, 10), but (5, 0) before (1, 10) is a failure.
    for (size_t i = 1; i < paths.size(); ++i) {
      if (std::make_pair(paths[i - 1]->distance, paths[i - 1]->metric) >
          std::make_pair(paths[i]->distance, paths[i]->metric)) {
        return "paths out of order";
      }
    }
    // Each path is reachable twice, from the route's list and from its client's chain. Counting
    // the chained ones shows when a removal has updated one side and not the other.
    size_t chained = 0;
    for (const morva_rte_nib* c : contributions(rte)) {
      const auto* nib = morva_link_to<morva_nib>(c->nib);
      if (nib == nullptr) return "contribution without a NIB";
      const auto* owner = morva_link_to<morva_pib>(nib->pib);
      if (clients_.count(owner) == 0) return "contribution of a client that is gone";
      // Looking the NIB up again by owner and table must lead back to the same object; a different
      // or missing one means the contribution outlived its NIB.
      if (store().find_nib(owner, table_id) != nib) return "contribution through a stale NIB";
      for (const morva_nh* nh : chain_paths(c)) {
        if (nh->nib != c->nib) return "path on another client's chain";
        ++chained;
      }
    }
    if (chained != paths.size()) return "paths on the list and on the chains differ";
    for (const morva_nh* nh : paths) {
      const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
      if (info == nullptr) return "path without next-hop info";
      // Only a path with rnh set uses the recursive arm of the union. The entry pointer is merely
      // looked up in the set and never followed, so a dangling one is reported instead of read.
      if (nh->rnh != 0 &&
          entries_.count(morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry)) == 0) {
        return "recursive path through a next-hop entry the store no longer holds";
      }
    }
    return {};
  }
  std::string check_rib() {
    std::string failure;
    // Taken afresh on each call, because any case may add or drop next-hop entries and an old
    // snapshot would misjudge the paths.
    const auto entries = store().rnh_entries();
    entries_.clear();
    entries_.insert(entries.begin(), entries.end());
    const morva_shm_root* root = store().main_root();
    ravl_iterator it;
    ravl_init_iterator(&root->tib_tree_head, &it);
    for (void* n = ravl_get_first_node(&root->tib_tree_head, &it); n != nullptr;
         n = ravl_get_next_node(&root->tib_tree_head, &it)) {
      auto* tib = static_cast<morva_tib*>(n);
      // A new context per table starts the route tally at zero. A table without a tree skips the
      // walk and must then have a route_count of zero.
      TableCheck t{this, tib->table_id, 0, &failure};
      if (tib->route_tree != 0) pt_walk(tib->route_tree, &check_leaf, &t);
      if (!failure.empty()) return failure;
      if (t.routes != tib->route_count) {
        return "table " + std::to_string(tib->table_id) + " counts " +
               std::to_string(tib->route_count) + " routes, its tree holds " +
               std::to_string(t.routes);
      }
    }
    return failure;
  }

  // The applier still takes a plain request and the route shows up whole.
  void expect_still_serves() {
    // Neither this prefix nor this gateway occurs in the seeds, so finding them shows that this
    // request took effect and not an earlier one.
    const auto p = address("2001:db8:ffff::");
    const auto gw = address("fe80::99");
    std::vector<morva_route_add_rec> recs(1);
    morva_route_add_direct(&recs[0], kDefaultTableId, p.data(), 48, gw.data(), 9, 1, 0);
    Bytes m = batch(MORVA_REQ_ADD_ROUTES, recs);
    feed(m);
    store::Prefix prefix;
    ASSERT_TRUE(store::parse_prefix("2001:db8:ffff::/48", &prefix));
    const morva_rte* rte = store().find_route(default_table(), prefix);
    ASSERT_NE(rte, nullptr);
    bool found = false;
    // Looks among ospf's paths only, the client that batch() names, and accepts a match anywhere,
    // since other paths may have been left there.
    for (const morva_nh* nh : store().client_paths(rte, ospf_)) {
      found |=
          std::memcmp(morva_link_to<morva_nh_info>(nh->nh_info)->u.gateway, gw.data(), 16) == 0;
    }
    EXPECT_TRUE(found);
  }

  // The RIB carries over from case to case, so replaying a failure means running its seed from the
  // start up to the case named.
  void run(uint32_t seed, int cases) {
    std::mt19937 rng(seed);
    const std::vector<Bytes> base = seeds();
    for (int i = 0; i < cases; ++i) {
      // Now and then a well-formed request, so that mutations meet routes, paths and tracked
      // next hops to act on.
      const Bytes& from = base[rng() % base.size()];
      const Bytes m = (rng() % 4 == 0) ? from : mutate(from, rng);
      feed(m);
      // Stops before the clock and timers move on, so the reported case is the one whose request
      // failed.
      if (HasFailure()) FAIL() << "seed " << seed << " case " << i;
      ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << " case " << i;
      // Up to 4999 ms per case, about 2.5 s on average, so 10000 cases cover nearly seven hours of
      // applier time and its timers get to expire.
      now_ms_ += rng() % 5000;
      applier_->run_timers();
      // About 50 restarts in 10000 cases. The RIB is checked after the timers and any restart, so
      // their damage is charged to the same case.
      if (rng() % 200 == 0) applier_->client_restarted(rng() % 2 ? ospf_ : isis_);
      const std::string why = check_rib();
      ASSERT_EQ(why, "") << "seed " << seed << " case " << i;
      // Drops the captured log lines every 500 cases, so they do not pile up over a long run.
      if (i % 500 == 499) platform_test::clear_log_lines();
    }
    expect_still_serves();
  }

  uint64_t now_ms_ = 1000;
  NullNotifier notifier_;
  // Declared after the notifier and clock it uses, so it is destroyed before them even if
  // TearDown() has not reset it.
  std::unique_ptr<apply::Applier> applier_;
  server::ClientRegistry registry_;
  morva_pib* ospf_ = nullptr;
  morva_pib* bgp_ = nullptr;
  morva_pib* isis_ = nullptr;
  std::set<const morva_pib*> clients_;
  std::set<const morva_rnh_entry*> entries_;
  uint64_t accepted_ = 0;
  uint64_t refused_ = 0;
};

class SeededMutation : public RequestMutation, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SeededMutation, MutatedRequestsLeaveTheRibWhole) {
  // A fatal failure inside run() only returns here, so the count checks below still execute and
  // may fail as well after an early stop; the message with seed and case is the one to follow.
  run(GetParam(), 10000);
  RecordProperty("accepted", std::to_string(accepted_));
  RecordProperty("refused", std::to_string(refused_));
  // Both sides of the check must see traffic, or the run proves little.
  EXPECT_GT(accepted_, 400u);
  EXPECT_GT(refused_, 400u);
}

// Each value becomes a test of its own with a fresh fixture and 10000 cases, so a failing seed can
// be run alone.
INSTANTIATE_TEST_SUITE_P(Seeds, SeededMutation, ::testing::Values(1u, 2u, 3u, 20261222u, 77u));

}  // namespace
}  // namespace morva::testing
