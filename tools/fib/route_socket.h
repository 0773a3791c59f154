// A netlink route socket: dumps of the kernel's IPv6 routes, and batches of route requests sent
// many to a datagram without waiting for acknowledgements (the kernel reports only failures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "fib/kernel_route.h"

struct mnl_socket;

namespace morva::fib {

class RouteSocket {
 public:
  RouteSocket() = default;
  ~RouteSocket();
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Opens the socket; `groups` (RTMGRP_* bits) makes it a listener of those events.  False with
  // errno on failure.
  bool open(uint32_t groups = 0);
  int fd() const;

  // The IPv6 routes of one table (0: every table) and protocol (0: any), handed to `fn` as the
  // kernel reports them.  The kernel filters where it can; `fn` still sees only matches.  False
  // with errno when the dump could not be read whole.
  bool dump_routes(const std::function<void(const ParsedRoute&)>& fn, uint32_t table = 0,
                   uint8_t protocol = 0);
  // Every link, as (ifindex, flags).
  bool dump_links(const std::function<void(uint32_t, uint32_t)>& fn);

  // Reads what is waiting without blocking and hands each message to `fn`.  False on a read
  // error other than "nothing waits" (ENOBUFS: events were lost).
  bool read_events(const std::function<void(const struct nlmsghdr*)>& fn);

  // A request that failed, with the tag it was queued under and the kernel's error number.
  struct Failure {
    uint64_t tag;
    int error;
  };

  // Queues one request; the batch goes out when it is full or on flush().
  void queue_replace(const KernelTarget& target, const Prefix& p, const KernelRoute& r,
                     uint64_t tag);
  void queue_delete(const KernelTarget& target, const Prefix& p, const KernelRoute& r,
                    uint64_t tag);
  // Sends what is queued and collects the kernel's refusals into failures().  False when the
  // batch could not be sent or its answers were lost; failures() is then incomplete.
  bool flush();
  std::vector<Failure>& failures() { return failures_; }
  size_t queued() const { return tags_.size(); }
  uint64_t messages_sent() const { return messages_sent_; }

 private:
  bool dump(uint16_t type, size_t header_size, const std::function<void(nlmsghdr*)>& fill,
            const std::function<void(const nlmsghdr*)>& fn);
  void make_room();
  bool collect_answers();

  mnl_socket* sock_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 1;
  std::vector<char> batch_;
  size_t used_ = 0;
  uint32_t first_seq_ = 0;
  std::vector<uint64_t> tags_;
  std::vector<Failure> failures_;
  uint64_t messages_sent_ = 0;
};

}  // namespace morva::fib
