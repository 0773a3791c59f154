// morvad's command line: the options, their defaults and the refusals.

#include "daemon/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sys/settings.h"

namespace morva::server {
namespace {

// Runs parse_command_line on argument lists built in memory and checks both its result and the
// ServerConfig it fills. A result of -1 means the daemon may go on, 0 ends it after the help text,
// and a positive value ends it after bad usage. parse puts the program name in front as argv[0]
// and takes the strings by value, since argv needs writable characters that live until the call
// returns.
int parse(std::vector<std::string> args, ServerConfig* config) {
  args.insert(args.begin(), "morvad");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return parse_command_line(int(argv.size()), argv.data(), config);
}

TEST(CommandLine, EveryOptionIsTaken) {
  ServerConfig config;
  ASSERT_EQ(parse({"--vdc", "12", "--rundir", "/tmp/x", "--trace", "/tmp/x/trace"}, &config), -1);
  EXPECT_EQ(config.vdc, 12u);
  EXPECT_EQ(config.rundir, "/tmp/x");
  EXPECT_EQ(config.trace_path, "/tmp/x/trace");
}

TEST(CommandLine, WithoutOptionsThePlatformSettingsHold) {
  // Sets a number of its own, so that 5 in the config can have come from nowhere but the platform
  // setting.
  platform::set_vdc_number(5);
  ServerConfig config;
  ASSERT_EQ(parse({}, &config), -1);
  EXPECT_EQ(config.vdc, 5u);
  EXPECT_TRUE(config.rundir.empty());
  EXPECT_TRUE(config.trace_path.empty());
}

TEST(CommandLine, HelpEndsWithSuccess) {
  ServerConfig config;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parse({"--help"}, &config), 0);
  std::string help = ::testing::internal::GetCapturedStdout();
  for (const char* option : {"--vdc", "--rundir", "--trace", "SIGTERM"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

TEST(CommandLine, BadUsageEndsWithFailure) {
  const std::vector<std::vector<std::string>> cases = {
      {"--vdc", "seven"}, {"--vdc", "10000"}, {"--vdc"}, {"--bogus"}, {"stray"}};
  for (const auto& args : cases) {
    ServerConfig config;
    ::testing::internal::CaptureStderr();
    EXPECT_GT(parse(args, &config), 0) << args[0];
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace morva::server
