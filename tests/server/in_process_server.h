// The RIB server in a thread of the test process, on a VDC and runtime directory of the test's
// own, with the platform stand-ins reset and the system log quiet around every test.  A derived
// fixture may set handler_ in its constructor to replace the default handler.
#pragma once

#include <gtest/gtest.h>
#include <morva/layout.h>
#include <semaphore.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "daemon/server.h"
#include "platform/testing/platform_test.h"
#include "server/request_builder.h"
#include "server/rib_client.h"
#include "support/vdc_claim.h"

namespace morva::server {

class InProcessServerTest : public ::testing::Test {
 protected:
  // `dir_template` is in mkdtemp form; `rate_limit_answer` is what the log's rate limit answers
  // for the whole test.
  InProcessServerTest(const char* dir_template, int rate_limit_answer)
      : dir_template_(dir_template), rate_limit_answer_(rate_limit_answer) {}

  void SetUp() override {
    platform_test::reset();
    platform_test::set_system_log(false);
    platform_test::force_rate_limit_answer(rate_limit_answer_);
    vdc_ = morva::test::claim_vdc();
    ASSERT_NE(vdc_, 0u);
    std::string dir = dir_template_;
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    base_ = dir;
    ServerConfig config;
    config.vdc = vdc_;
    config.rundir = base_ + "/run";
    config.trace_path = base_ + "/trace";
    server_ = std::make_unique<Server>(std::move(handler_));
    ASSERT_TRUE(server_->start(config));
    serving_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    if (server_ != nullptr) {
      server_->request_stop();
      if (serving_.joinable()) serving_.join();
      server_->shutdown();
    }
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    sem_unlink(morva::test::gate_name(vdc_).c_str());
    platform_test::reset();
  }

  // Sends and waits until the server has read and checked the message (and, being one thread,
  // handled every earlier one).
  void send(test::RibConnection& c, const test::Message& m) {
    const uint64_t before = server_->stats().received;
    ASSERT_EQ(c.send(m), 0);
    ASSERT_TRUE(test::eventually([&] { return server_->stats().received > before; }));
  }

  // Registration is handled right after the message is counted; a second message on the same
  // connection proves it done.
  void send_and_settle(test::RibConnection& c, const test::Message& m) {
    send(c, m);
    send(c, test::deregistration("no-such-client"));
  }

  const morva_pib* pib(const std::string& name) {
    return test::find_pib(server_->store().pib_root()->first_pib, name);
  }
  size_t pib_count() { return test::count_pibs(server_->store().pib_root()->first_pib); }

  uint32_t vdc_ = 0;
  std::string base_;
  std::unique_ptr<RequestHandler> handler_;  // set before SetUp to replace the default
  std::unique_ptr<Server> server_;
  std::thread serving_;

 private:
  const char* dir_template_;
  int rate_limit_answer_;
};

}  // namespace morva::server
