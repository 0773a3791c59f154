// The catalogue pattern and the debug trace pattern, observed through the platform's log store.
#include "core/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/lib_priv.h"
#include "platform/testing/platform_test.h"

namespace pt = morva::platform_test;

namespace {

// Sends messages, assertion reports and traces through the logging calls and reads back the lines
// the test platform stored, where M marks a message, T a traceback and D a debug line. The fixture
// points the global sdwrap_sys_facility at its own record, so a test changes name or level by
// writing to facility_. A message passes in this order: facility present, severity within
// fac_level, rate limiter answering 1, line written, then a traceback if the record is flagged.
// Lines, counters and the facility pointer are process-wide, hence the fixture's reset before and
// after a test.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::reset();
    pt::set_system_log(false);
    sdwrap_sys_facility = &facility_;
  }
  // facility_ dies with the fixture object, so the global pointer must be taken off it; reset puts
  // the default facility back.
  void TearDown() override { pt::reset(); }

  // Counts lines of every kind, so a message that also brings a traceback fails here. A fatal
  // assertion would need a void function, so the empty string keeps an empty list from being
  // indexed.
  std::string only_message_line() {
    auto lines = pt::log_lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0].text;
  }

  syslog_facility facility_ = {"morva", 0, 5, 5, {0, 0}};
};

TEST_F(Logging, WritesTheTaggedLineWithTheUpperCasedFacility) {
  morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, "Broken pipe");
  auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, 'M');
  EXPECT_EQ(lines[0].severity, 3);
  EXPECT_EQ(lines[0].text, "<<%MORVA-3-MORVA_SEND_TO_ERROR>> Send to morva failed: Broken pipe");
  EXPECT_STREQ(morva_lib_priv.fac_upper, "MORVA");
}

TEST_F(Logging, ArgumentsKeepTheirOrder) {
  morva_log_msg(&msg_error_MORVA_RANGE_CHECK_ERR, "client_type", "ospf6", 0x1234u);
  EXPECT_EQ(only_message_line(),
            "<<%MORVA-3-MORVA_RANGE_CHECK_ERR>> Range check of client_type failed from ospf6 "
            "(0x00001234)");
}

// The name changes with no reset in between, so the tag has to be built anew on each call. Letters
// are raised, digits and hyphens stay, and an empty name puts the percent sign right before the
// dash.
TEST_F(Logging, FacilityNameShapesTheTag) {
  struct Case {
    const char* name;
    const char* tag;
  };
  const Case cases[] = {{"morva", "<<%MORVA-2-"},
                        {"bgp6d", "<<%BGP6D-2-"},
                        {"", "<<%-2-"},
                        {"Ospf-v3", "<<%OSPF-V3-2-"}};
  for (const auto& c : cases) {
    pt::clear_log_lines();
    facility_.name = c.name;
    morva_log_msg(&msg_error_MORVA_API_INIT_SEM, "No such file", "Permission denied");
    EXPECT_EQ(only_message_line(),
              std::string(c.tag) +
                  "MORVA_API_INIT_SEM>> Failed to init the API semaphore: open: No such file, "
                  "create: Permission denied")
        << c.name;
  }
}

TEST_F(Logging, OverlongFacilityNameIsCutToTheScratch) {
  std::string name(150, 'a');
  facility_.name = name.c_str();
  morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, "x");
  EXPECT_EQ(std::strlen(morva_lib_priv.fac_upper), sizeof morva_lib_priv.fac_upper - 1);
  // The scratch holds 100 bytes with its terminator, so 150 letters are cut to 99: 3 opening
  // characters, 99 letters and the 2 of -3 make the 104 compared.
  EXPECT_EQ(only_message_line().substr(0, 104), "<<%" + std::string(99, 'A') + "-3");
}

// ASSERT_ERROR is flagged, so the empty store rules out a traceback too. A count of 0 places the
// facility check before the rate limiter.
TEST_F(Logging, NoFacilityLogsNothingAndAsksNoOne) {
  sdwrap_sys_facility = nullptr;
  morva_log_msg(&msg_error_MORVA_ASSERT_ERROR, "f.cc", 1, "x");
  EXPECT_TRUE(pt::log_lines().empty());
  EXPECT_EQ(pt::rate_limit_counts().asked, 0u);
}

// A message passes when its severity is not above fac_level: 3 passes at 3 but not at 2. Level 255
// must count as large; read as a signed byte it would be -1 and block severity 3.
TEST_F(Logging, FacilityLevelAgainstSeverity) {
  struct Case {
    uint8_t level;
    const morva_msg_error* msg;
    bool logged;
  };
  const Case cases[] = {
      {3, &msg_error_MORVA_SEND_TO_ERROR, true}, {2, &msg_error_MORVA_SEND_TO_ERROR, false},
      {2, &msg_error_MORVA_API_INIT_SEM, true},  {1, &msg_error_MORVA_API_INIT_SEM, false},
      {0, &msg_error_MORVA_API_INIT_SEM, false}, {255, &msg_error_MORVA_SEND_TO_ERROR, true},
      {7, &msg_error_MORVA_MTS_REGISTER, true},
  };
  for (const auto& c : cases) {
    pt::reset();
    pt::set_system_log(false);
    // The reset has just put the default facility back, so the pointer must be set again after it
    // in each round.
    sdwrap_sys_facility = &facility_;
    facility_.fac_level = c.level;
    // API_INIT_SEM takes both strings; printf-style formatting ignores the one left over for the
    // other texts.
    morva_log_msg(c.msg, "e", "e");
    EXPECT_EQ(pt::message_line_count(), c.logged ? 1u : 0u)
        << c.msg->name << " at " << int(c.level);
    // A message stopped by its level must not reach the limiter, so it uses up none of its
    // record's tokens.
    EXPECT_EQ(pt::rate_limit_counts().asked, c.logged ? 1u : 0u);
  }
}

// Answers 2 and -1 are true in a condition yet must block, so the logging call has to compare with
// 1 exactly. The traceback is held back along with its message.
TEST_F(Logging, OnlyTheRateLimitersOneLetsAMessageThrough) {
  const int answers[] = {1, 0, 2, -1};
  for (int answer : answers) {
    pt::clear_log_lines();
    pt::force_rate_limit_answer(answer);
    morva_log_msg(&msg_error_MORVA_ASSERT_ERROR, "f.cc", 7, "p");
    EXPECT_EQ(pt::message_line_count(), answer == 1 ? 1u : 0u) << answer;
    EXPECT_EQ(pt::traceback_count(), answer == 1 ? 1u : 0u) << answer;
  }
  EXPECT_EQ(pt::rate_limit_counts().last_msg, &msg_error_MORVA_ASSERT_ERROR);
}

TEST_F(Logging, TracebackFollowsOnlyFlaggedMessages) {
  morva_log_msg(&msg_error_MORVA_OPEN_CLIENT_SHM_ERROR, "attach main", "No such file");
  EXPECT_EQ(pt::traceback_count(), 0u);
  // Adds two lines to the one already stored, so the checks start at index 1. The call takes
  // expression, file and line, whereas the text prints file and line first.
  morva_assert_failed_log("n > 0", "route.cc", 42);
  auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].kind, 'M');
  EXPECT_EQ(lines[1].text,
            "<<%MORVA-3-MORVA_ASSERT_ERROR>> route.cc:42: Assertion \"n > 0\" failed.");
  EXPECT_EQ(lines[2].kind, 'T');
  // Tests for a prefix only, since what follows the colon depends on the call stack; the size
  // check then asks that something follows.
  EXPECT_EQ(lines[2].text.rfind("<<%MORVA-3-TRACEBACK>> ASSERT_ERROR:", 0), 0u) << lines[2].text;
  EXPECT_GT(lines[2].text.size(), std::strlen("<<%MORVA-3-TRACEBACK>> ASSERT_ERROR:"));
}

TEST_F(Logging, ServerMessageRaisedHereUsesItsServerForm) {
  facility_.fac_level = 6;
  morva_log_msg(&msg_error_MORVA_GENERAL_FAILURE, "attach the segment");
  auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "<<%MORVA-5-GENERAL_FAILURE>> Failed to attach the segment");
  EXPECT_EQ(lines[1].kind, 'T');
}

// Level 1 is below the message's severity 3, so message and traceback both stay out. Reaching the
// next line shows that the call does not end the process.
TEST_F(Logging, AssertLogReturnsAlsoWhenNothingIsWritten) {
  facility_.fac_level = 1;
  morva_assert_failed_log("x", "a.cc", 1);
  EXPECT_TRUE(pt::log_lines().empty());
}

TEST_F(Logging, PreparesTheSyslogParameterBlock) {
  // The 0xAA filling exposes bytes the call leaves unwritten, as none of the expected bytes has
  // that value.
  std::memset(syslog_vmsg_params, 0xAA, sizeof syslog_vmsg_params);
  const char* saved = syslog_preamble;
  const std::string preamble = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // 46 bytes
  syslog_preamble = preamble.c_str();
  morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, "x");
  // Restored at once, since the global would otherwise keep pointing into a local string after the
  // test.
  syslog_preamble = saved;

  // Expected layout: a 32-bit 1 at offset 0, the preamble at 24 to 63, another 1 at 64, spaces at
  // 72 and 73, zero elsewhere. The 46-byte preamble is cut after its 40th byte, D, which leaves no
  // terminator in the field.
  unsigned char expected[1024] = {};
  const uint32_t one = 1;
  std::memcpy(expected, &one, 4);
  std::memcpy(expected + 24, preamble.data(), 40);
  std::memcpy(expected + 64, &one, 4);
  expected[72] = ' ';
  expected[73] = ' ';
  EXPECT_EQ(std::memcmp(syslog_vmsg_params, expected, sizeof expected), 0);

  std::memset(syslog_vmsg_params, 0xAA, sizeof syslog_vmsg_params);
  syslog_preamble = "pre";
  morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, "x");
  syslog_preamble = saved;
  // A short preamble is padded: three letters, then 37 zero bytes, with nothing left of the longer
  // one.
  std::memset(expected + 24, 0, 40);
  std::memcpy(expected + 24, "pre", 3);
  EXPECT_EQ(std::memcmp(syslog_vmsg_params, expected, sizeof expected), 0);
}

// Callers can log between a failed call and their own use of errno. The first call writes a
// message and a traceback, the second traces while tracing is off.
TEST_F(Logging, LeavesErrnoAsTheCallerHadIt) {
  errno = EPIPE;
  morva_log_msg(&msg_error_MORVA_ASSERT_ERROR, "f.cc", 1, "x");
  EXPECT_EQ(errno, EPIPE);
  errno = ENOENT;
  morva_trace("nothing %d", 1);
  EXPECT_EQ(errno, ENOENT);
}

// Inherits the facility and the resets, and adds command contexts that carry a terminal name, the
// key under which tracing is switched on and off.
class DebugTrace : public Logging {
 protected:
  cli_context tty(const char* name) {
    cli_context c = {};
    cli_set_string(&c, "_CLI_TTY_NAME_FIELD", name);
    return c;
  }
};

TEST_F(DebugTrace, WrittenOnlyWhileSwitchedOn) {
  morva_trace("before %d", 1);
  EXPECT_EQ(pt::debug_line_count(), 0u);

  cli_context on = tty("pts/3");
  EXPECT_EQ(morva_api_debug_on(&on), 1);
  EXPECT_EQ(sdwrap_library_chk_int(12, 1), 1);
  morva_trace("walk of table %u at %s", 7u, "2001:db8::/32");
  auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, 'D');
  EXPECT_EQ(lines[0].text, std::string(sdwrap_dbg_modname) + ": morva [" +
                               std::to_string(getpid()) + "] walk of table 7 at 2001:db8::/32");

  EXPECT_EQ(morva_api_debug_off(&on), 1);
  EXPECT_EQ(sdwrap_library_chk_int(12, 1), 0);
  morva_trace("after");
  EXPECT_EQ(pt::debug_line_count(), 1u);
}

// Tracing stays on until the last terminal switches it off. Terminals are remembered, not counted:
// pts/2 switches on twice, and one switch-off is enough.
TEST_F(DebugTrace, KeptPerTerminal) {
  cli_context a = tty("pts/1");
  cli_context b = tty("pts/2");
  ASSERT_EQ(morva_api_debug_on(&a), 1);
  ASSERT_EQ(morva_api_debug_on(&b), 1);
  ASSERT_EQ(morva_api_debug_on(&b), 1);
  EXPECT_EQ(morva_api_debug_off(&a), 1);
  EXPECT_EQ(sdwrap_library_chk_int(12, 1), 1);
  EXPECT_EQ(sdwrap_library_chk_int(11, 1), 0);
  EXPECT_EQ(morva_api_debug_off(&b), 1);
  EXPECT_EQ(sdwrap_library_chk_int(12, 1), 0);
}

// One context lacks the terminal field and the other is given a null name; both get 0. A
// switch-off without a terminal must leave the tracing of pts/4 running.
TEST_F(DebugTrace, CommandWithoutTerminalChangesNothing) {
  cli_context none = {};
  cli_set_string(&none, "other", "x");
  cli_context empty_field = tty(nullptr);
  EXPECT_EQ(morva_api_debug_on(&none), 0);
  EXPECT_EQ(morva_api_debug_on(&empty_field), 0);
  EXPECT_EQ(sdwrap_library_chk_int(12, 1), 0);

  cli_context on = tty("pts/4");
  ASSERT_EQ(morva_api_debug_on(&on), 1);
  EXPECT_EQ(morva_api_debug_off(&none), 0);
  EXPECT_EQ(sdwrap_library_chk_int(12, 1), 1);
}

}  // namespace

namespace {

TEST(ShouldLogError, FollowsTheActiveContext) {
  pt::reset();
  const uint64_t asked = pt::vdc_query_count();
  EXPECT_EQ(morva_should_log_error(), 1);
  pt::set_vdc_active(false);
  EXPECT_EQ(morva_should_log_error(), 0);
  pt::set_vdc_active(true);
  EXPECT_EQ(morva_should_log_error(), 1);
  // Compared with the count at the start: three calls add three queries, so the answer is fetched
  // each time and not cached.
  EXPECT_EQ(pt::vdc_query_count(), asked + 3);
  pt::reset();
}

}  // namespace

namespace {

// Runs without the fixture, which would replace the very pointer examined here. The last check
// shows that reset restores the default, which the fixture's TearDown relies on.
TEST(DefaultFacility, NamedAfterTheProgramUntilTheApplicationSetsItsOwn) {
  pt::reset();
  pt::set_system_log(false);
  ASSERT_NE(sdwrap_sys_facility, nullptr);
  EXPECT_STREQ(sdwrap_sys_facility->name, program_invocation_short_name);
  morva_log_msg(&msg_error_MORVA_MTS_REGISTER, "Bad file descriptor");
  auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string upper = program_invocation_short_name;
  // toupper is undefined for negative values other than EOF, and a plain char can be negative,
  // hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(lines[0].text, "<<%" + upper +
                               "-3-MORVA_MTS_REGISTER>> mts_register failed for morva: Bad file "
                               "descriptor");

  sdwrap_sys_facility = &syslog_fac_LOG_MORVA;
  pt::clear_log_lines();
  morva_log_msg(&msg_error_MORVA_MTS_REGISTER, "x");
  ASSERT_EQ(pt::log_lines().size(), 1u);
  EXPECT_EQ(pt::log_lines()[0].text.rfind("<<%MORVA-3-", 0), 0u);
  pt::reset();
  EXPECT_EQ(sdwrap_sys_facility, syslog_default_facility());
}

// A context holds eight fields. Setting the terminal name twice uses one slot, so seven more names
// fit and the next is refused with 0. A failed lookup leaves the output pointer as it was, so a
// caller can preset a default.
TEST(CliContext, FieldsAreFoundByNameAndBounded) {
  cli_context ctx = {};
  EXPECT_EQ(cli_set_string(&ctx, "_CLI_TTY_NAME_FIELD", "pts/0"), 1);
  EXPECT_EQ(cli_set_string(&ctx, "_CLI_TTY_NAME_FIELD", "pts/1"), 1);  // replaces
  const char* value = "untouched";
  EXPECT_EQ(cli_get_string(&ctx, "missing", &value), 0);
  EXPECT_STREQ(value, "untouched");
  ASSERT_EQ(cli_get_string(&ctx, "_CLI_TTY_NAME_FIELD", &value), 1);
  EXPECT_STREQ(value, "pts/1");
  static const char* const kOthers[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7"};
  static_assert(std::size(kOthers) == CLI_CONTEXT_FIELDS - 1);
  for (const char* name : kOthers) EXPECT_EQ(cli_set_string(&ctx, name, "v"), 1);
  EXPECT_EQ(cli_set_string(&ctx, "one-too-many", "v"), 0);
  EXPECT_EQ(cli_get_string(nullptr, "_CLI_TTY_NAME_FIELD", &value), 0);
}

}  // namespace
