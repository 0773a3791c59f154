/*
 * Talks rtnetlink over one libmnl socket, in three ways: dumps that read until the kernel ends
 * them, non-blocking reads of events, and batches of route changes. Queued requests gather in one
 * buffer while their tags gather in a parallel list. flush() sends the buffer and uses sequence
 * numbers to trace each refusal back to its tag. open() must succeed before anything is sent, and
 * a dump must not come between queueing and flushing, because it takes a number from the same
 * sequence.
 */
#include "fib/route_socket.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace morva::fib {
namespace {

// One datagram of requests; the kernel works through all of it inside the send.
constexpr size_t kBatchBytes = 512 * 1024;
constexpr int kSendBuffer = 4 << 20;
// Refusals pile up here during the send and are read only afterwards, so this has to hold the
// answers to a whole batch.
constexpr int kReceiveBuffer = 16 << 20;

void set_buffer(int fd, int forced, int plain, int bytes) {
  // The forced form passes the system's ceiling where we may; the plain one is what is left.
  if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

}  // namespace

RouteSocket::~RouteSocket() {
  if (sock_) mnl_socket_close(sock_);
}

bool RouteSocket::open(uint32_t groups) {
  sock_ = mnl_socket_open(NETLINK_ROUTE);
  if (sock_ == nullptr) return false;
  const int fd = mnl_socket_get_fd(sock_);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSendBuffer);
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kReceiveBuffer);
  // Refusals carry only the header of the request, so a batch's answers stay small.
  int one = 1;
  (void)setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  // Lets a dump ask the kernel to filter by table and protocol; older kernels ignore it and
  // the filter below still holds.
  (void)setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  // When the bind fails the socket stays in sock_, and the destructor closes it.
  if (mnl_socket_bind(sock_, groups, MNL_SOCKET_AUTOPID) < 0) return false;
  portid_ = mnl_socket_get_portid(sock_);
  batch_.resize(kBatchBytes);
  return true;
}

int RouteSocket::fd() const { return sock_ ? mnl_socket_get_fd(sock_) : -1; }

// Sends one dump request and passes each reply message to `fn`, reusing the request's buffer for
// the replies. `fill` may narrow the request after its header is in place.
bool RouteSocket::dump(uint16_t type, size_t header_size,
                       const std::function<void(nlmsghdr*)>& fill,
                       const std::function<void(const nlmsghdr*)>& fn) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 8);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const uint32_t seq = seq_++;
  nlh->nlmsg_seq = seq;
  // The family is the first byte of both rtmsg and ifinfomsg, so one write serves either header.
  // libmnl zeroes the rest.
  auto* family = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(nlh, header_size));
  family[0] = type == RTM_GETROUTE ? AF_INET6 : AF_UNSPEC;
  if (fill) fill(nlh);
  if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0) return false;
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* fn;
  } ctx{&fn};
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    (*static_cast<Ctx*>(data)->fn)(m);
    return MNL_CB_OK;
  };
  // A dump spans many datagrams. mnl_cb_run checks sequence and port, returns MNL_CB_STOP at the
  // closing NLMSG_DONE, and gives a negative value on an error message.
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
    if (n < 0) return false;
    const int ret = mnl_cb_run(buf.data(), size_t(n), seq, portid_, cb, &ctx);
    if (ret == MNL_CB_STOP) return true;
    if (ret < 0) return false;
  }
}

bool RouteSocket::dump_routes(const std::function<void(const ParsedRoute&)>& fn, uint32_t table,
                              uint8_t protocol) {
  auto filter = [&](nlmsghdr* nlh) {
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_get_payload(nlh));
    rtm->rtm_protocol = protocol;
    if (table != 0) {
      // rtm_table has only eight bits. Table 254 goes into both the field and the attribute, while
      // table 1000 leaves the field unspecified and travels in RTA_TABLE alone.
      rtm->rtm_table = table < 256 ? uint8_t(table) : uint8_t(RT_TABLE_UNSPEC);
      mnl_attr_put_u32(nlh, RTA_TABLE, table);
    }
  };
  return dump(RTM_GETROUTE, sizeof(rtmsg), filter, [&](const nlmsghdr* m) {
    ParsedRoute r;
    if (!parse_route(m, &r)) return;
    // Repeats the filter here for kernels that ignored it in the request.
    if ((table != 0 && r.table != table) || (protocol != 0 && r.protocol != protocol)) return;
    fn(r);
  });
}

bool RouteSocket::dump_links(const std::function<void(uint32_t, uint32_t)>& fn) {
  return dump(RTM_GETLINK, sizeof(ifinfomsg), nullptr, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    fn(uint32_t(ifi->ifi_index), ifi->ifi_flags);
  });
}

bool RouteSocket::read_events(const std::function<void(const nlmsghdr*)>& fn) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 8);
  for (;;) {
    const ssize_t n = recv(fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    // An empty queue is the normal way out of the loop. Any other error leaves errno for the
    // caller.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
    int left = int(n);
    while (mnl_nlmsg_ok(nlh, left)) {
      fn(nlh);
      nlh = mnl_nlmsg_next(nlh, &left);
    }
  }
}

// Runs before each request is written, so that kMaxRouteMessage bytes are free at used_. For an
// empty batch it records the number the first request will get, which must happen before seq_
// advances.
void RouteSocket::make_room() {
  if (used_ + kMaxRouteMessage > batch_.size()) (void)flush();
  if (tags_.empty()) first_seq_ = seq_;
}

void RouteSocket::queue_replace(const KernelTarget& target, const Prefix& p, const KernelRoute& r,
                                uint64_t tag) {
  make_room();
  used_ += put_replace(batch_.data() + used_, seq_++, target, p, r);
  // One tag per sequence number, in the same order; collect_answers() relies on this to find the
  // tag by position.
  tags_.push_back(tag);
}

void RouteSocket::queue_delete(const KernelTarget& target, const Prefix& p, const KernelRoute& r,
                               uint64_t tag) {
  make_room();
  used_ += put_delete(batch_.data() + used_, seq_++, target, p, r);
  tags_.push_back(tag);
}

// The kernel has handled the whole datagram when the send returns, so every refusal is already
// waiting: read until nothing is left.
bool RouteSocket::collect_answers() {
  return read_events([this](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return;
    const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    const uint32_t seq = err->msg.nlmsg_seq;
    // An error of 0 is a plain acknowledgement. The range test keeps answers to other requests
    // from indexing tags_: with first_seq_ 41 and three tags, a refusal of 43 picks tags_[2], and
    // 44 is ignored. The kernel sends negative errno values, hence the sign change.
    if (err->error != 0 && seq >= first_seq_ && seq - first_seq_ < tags_.size()) {
      failures_.push_back({tags_[seq - first_seq_], -err->error});
    }
  });
}

bool RouteSocket::flush() {
  if (tags_.empty()) return true;
  const ssize_t sent = mnl_socket_sendto(sock_, batch_.data(), used_);
  // A short send counts as failure, and the answers are then not read.
  const bool ok = sent == ssize_t(used_) && collect_answers();
  messages_sent_ += tags_.size();
  // The batch is emptied whether or not it went through, so a failed one is not sent again by the
  // next flush. failures_ is kept and grows across batches.
  used_ = 0;
  tags_.clear();
  return ok;
}

}  // namespace morva::fib
