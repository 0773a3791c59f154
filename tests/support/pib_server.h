// A RIB server's registration side in a thread of the test process: it listens at the server's
// address, reads every request, and answers register requests the way the server does, by
// writing PIBs through the store.  When it writes them is the test's choice, counted in the
// registration's pauses, so a wait of any length plays out without sleeping:
//
//   pause_hook(n) is called by the test's stand-in for the pause; it hands the server the pause
//   number and returns once the server has done everything due at that pause.
//
// The store is written from the server thread only while the server runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace morva::test {

class PibServer {
 public:
  static constexpr uint32_t kNever = 0xFFFFFFFFu;

  struct Registration {
    uint64_t sender_epid;
    std::vector<std::string> names;
  };

  explicit PibServer(store::Store& store) : store_(store) {}
  ~PibServer() { stop(); }
  PibServer(const PibServer&) = delete;
  PibServer& operator=(const PibServer&) = delete;

  // Listens at the RIB server's address in the current VDC and starts the thread.
  bool start();
  void stop();

  // The PIB of the n-th client named in register requests (0 = the first) is written once the
  // registration has paused `pauses` times (0 = on receipt; kNever = never).  Clients without a
  // rule get `default_pauses`, which starts at 0.
  void answer_client_after(uint32_t nth, uint32_t pauses);
  void answer_after(uint32_t pauses);

  // The server's side of one pause of the registration's wait.
  void pause_hook(uint32_t pause);

  std::vector<Registration> registrations();
  std::vector<std::string> deregistered_names();

 private:
  struct Pending {
    std::string name;
    uint32_t type;
    uint64_t epid;
    uint32_t due;  // pause number at which to write the PIB
  };

  void run();
  void drain_connections();
  bool receive_one(uint32_t handle);
  void handle_register(const uint8_t* message, uint32_t length);
  void handle_deregister(const uint8_t* message, uint32_t length);
  void publish_due(uint32_t pause);
  void publish(const Pending& p);

  store::Store& store_;
  uint32_t listener_ = 0xFFFFFFFFu;
  int wake_fd_ = -1;
  std::vector<uint32_t> connections_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable acted_;
  bool stopping_ = false;
  uint32_t pause_seen_ = 0;   // last pause handed to the server
  uint32_t pause_acted_ = 0;  // last pause the server has finished
  uint32_t clients_seen_ = 0;
  uint32_t default_pauses_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rules_;
  std::vector<Pending> pending_;
  std::vector<Registration> registrations_;
  std::vector<std::string> deregistered_;
};

}  // namespace morva::test
