/*
 * Plays the server from one thread that loops over draining sockets, writing the PIBs now due and
 * reporting the pause as done. Requests become pending entries with a due pause number, and
 * pause_hook() moves that number on and waits for the report. mutex_ guards what the test and the
 * thread share, whereas the sockets belong to the thread until stop() has joined it. The store is
 * written under its own guard, with mutex_ released.
 */
#include "support/pib_server.h"

#include <morva/layout.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/transport/mts.h"

namespace morva::test {

bool PibServer::start() {
  const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  if (mts_listen(&rib, &listener_) != 0) return false;
  // Nonblocking, because run() reads it on every turn, even when a socket or the timeout ended the
  // poll.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void PibServer::stop() {
  // A second call, such as the destructor's after an explicit stop(), ends here.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // The thread uses the connections, the listener and the wake descriptor, so they are closed only
  // after it has ended.
  thread_.join();
  for (uint32_t h : connections_) mts_close(h);
  connections_.clear();
  mts_close(listener_);
  close(wake_fd_);
}

void PibServer::answer_client_after(uint32_t nth, uint32_t pauses) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.emplace_back(nth, pauses);
}

void PibServer::answer_after(uint32_t pauses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A client's due pause is fixed when its request is read, so this changes only clients read
  // later.
  default_pauses_ = pauses;
}

void PibServer::pause_hook(uint32_t pause) {
  // The wait below releases this lock, without which the server thread could neither read the new
  // number nor report it done.
  std::unique_lock<std::mutex> lock(mutex_);
  pause_seen_ = pause;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // Bounded, so that a server that stopped answering fails the test instead of hanging it.
  acted_.wait_for(lock, std::chrono::seconds(10), [&] { return pause_acted_ >= pause; });
}

std::vector<PibServer::Registration> PibServer::registrations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

std::vector<std::string> PibServer::deregistered_names() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deregistered_;
}

void PibServer::run() {
  for (;;) {
    uint32_t pause = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      pause = pause_seen_;
    }
    // Everything the client sent before this pause was in the sockets before the pause was
    // handed over, so draining after reading the pause number sees every request due at it.
    drain_connections();
    // The PIBs are written before the pause is reported, so they are in the store when
    // pause_hook() returns.
    publish_due(pause);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stores the number read at the top of the turn, not pause_seen_, which may have moved on
      // since. If 4 arrives while 3 is being handled, only 3 is reported and the next turn does 4.
      pause_acted_ = pause;
    }
    acted_.notify_all();

    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {mts_handle_fd(listener_), POLLIN, 0}};
    for (uint32_t h : connections_) fds.push_back({mts_handle_fd(h), POLLIN, 0});
    poll(fds.data(), fds.size(), 100);
    // Reading resets the counter, or each later poll would return at once. A pause handed over
    // before the poll leaves the counter nonzero, so its wake-up is not lost.
    uint64_t ticks = 0;
    (void)!read(wake_fd_, &ticks, sizeof ticks);
  }
}

// Accepts and reads until no socket has anything more.
void PibServer::drain_connections() {
  for (bool busy = true; busy;) {
    busy = false;
    pollfd listen_fd{mts_handle_fd(listener_), POLLIN, 0};
    if (poll(&listen_fd, 1, 0) == 1) {
      uint32_t handle = 0;
      if (mts_accept(listener_, &handle, nullptr) == 0) {
        connections_.push_back(handle);
        // Another pass follows, so requests already waiting on the new connection are read in this
        // same drain.
        busy = true;
      }
    }
    for (size_t i = 0; i < connections_.size();) {
      pollfd fd{mts_handle_fd(connections_[i]), POLLIN, 0};
      if (poll(&fd, 1, 0) != 1) {
        ++i;
        continue;
      }
      busy = true;
      if (receive_one(connections_[i])) {
        ++i;
      } else {
        mts_close(connections_[i]);
        // The next connection slides into slot i, so the index stays where it is.
        connections_.erase(connections_.begin() + static_cast<long>(i));
      }
    }
  }
}

bool PibServer::receive_one(uint32_t handle) {
  static thread_local std::vector<uint8_t> buffer(MTS_MAX_MESSAGE);
  mts_recv_info info{};
  if (mts_recv(handle, &info, buffer.data(), static_cast<uint32_t>(buffer.size())) != 0) {
    return false;
  }
  // A message too short for a header is dropped, but its connection stays open; only a failed
  // receive closes it.
  if (info.length < sizeof(morva_msg_hdr)) return true;
  morva_msg_hdr hdr;
  memcpy(&hdr, buffer.data(), sizeof hdr);
  if (hdr.minor == MORVA_REQ_REGISTER) handle_register(buffer.data(), info.length);
  if (hdr.minor == MORVA_REQ_DEREGISTER) handle_deregister(buffer.data(), info.length);
  return true;
}

void PibServer::handle_register(const uint8_t* message, uint32_t length) {
  if (length < sizeof(morva_register_req)) return;
  morva_register_req req;
  memcpy(&req, message, sizeof req);
  // The count must account for the whole message: two clients need the request plus exactly two
  // records.
  if (length != sizeof req + req.num_clients * sizeof(morva_reg_rec)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Registration seen{req.sender_epid, {}};
  for (uint32_t i = 0; i < req.num_clients; ++i) {
    morva_reg_rec rec;
    memcpy(&rec, message + sizeof req + i * sizeof rec, sizeof rec);
    // The name is read up to its first zero byte, so one must exist even if the sender filled the
    // field.
    rec.name[MORVA_NAME_LEN - 1] = '\0';
    uint32_t due = default_pauses_;
    // There is no break, so the last rule for a number wins. With default 0 and a rule (1, 3), the
    // first client is due at pause 0 and the second at 3.
    for (const auto& [nth, pauses] : rules_) {
      if (nth == clients_seen_) due = pauses;
    }
    // The count runs on across requests, so a rule's number refers to the whole life of the
    // server.
    ++clients_seen_;
    seen.names.emplace_back(rec.name);
    pending_.push_back({rec.name, rec.client_type, req.sender_epid, due});
  }
  registrations_.push_back(std::move(seen));
}

void PibServer::handle_deregister(const uint8_t* message, uint32_t length) {
  if (length != MORVA_DEREGISTER_MSG_SIZE) return;
  morva_reg_rec rec;
  memcpy(&rec, message + sizeof(morva_deregister_req), sizeof rec);
  rec.name[MORVA_NAME_LEN - 1] = '\0';
  std::lock_guard<std::mutex> lock(mutex_);
  deregistered_.emplace_back(rec.name);
}

void PibServer::publish_due(uint32_t pause) {
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An entry due at 3 stays through pause 2 and goes at 3 or any later number. A kNever entry
      // stays in the list.
      if (it->due != kNever && it->due <= pause) {
        due.push_back(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : due) publish(p);
}

// A PIB left under the name (by an earlier registration or another process) is taken over and
// rewritten with the registering process's endpoint id, as the server does.
void PibServer::publish(const Pending& p) {
  // Held across lookup, creation and the endpoint id, so the three steps form one write to the
  // store.
  store::Store::WriteGuard guard(store_);
  morva_pib* pib = store_.find_client(p.name.c_str());
  // The type is applied only to a new PIB; one that is found keeps its own.
  if (pib == nullptr) pib = store_.add_client(p.name.c_str(), p.type, 0);
  if (pib != nullptr) morva_pib_set_sender_epid(pib, p.epid);
}

}  // namespace morva::test
