// The message catalogue's records, checked against the catalogue's own lists.
#include "core/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace {

// Compares the global array of message records with expectations written out by hand in these
// tables. A record's name joins the two: the tables it appears in decide its expected severity,
// flags, fifth word and form. One test walks the array by position, two walk the records and the
// forms they point to, and the last two pin literal texts and single records. Nothing here changes
// the catalogue, so the tests can run in any order. A new message has to be entered at its
// position in this list and in whichever tables apply to it.
const char* const kNamesInOrder[] = {"HTADD_ERROR",
                                     "GENERAL_FAILURE",
                                     "NHLFE_OWNER",
                                     "NULL_WORKITEM_PIB",
                                     "CLT_NO_BUF",
                                     "CLT_EVENT_STATE",
                                     "CMI_MTSSEND_FAILURE",
                                     "CMI_PAYLOAD_CONV_ERR",
                                     "MTS_NO_PAYLOAD_ERROR",
                                     "PID_CHANGED",
                                     "DUP_REGISTER",
                                     "UNK_MSG_MINOR",
                                     "MTS_DEREGISTER",
                                     "MTS_REGISTER",
                                     "UNK_MTS_OPC",
                                     "NO_MTS_PAYLOAD",
                                     "MTS_SHORT_MSG_ERROR",
                                     "MTS_DROP",
                                     "MTS_RECV",
                                     "MTS_OPTIONS",
                                     "MTS_BIND",
                                     "ROUTECOUNT_UNDERFLOW",
                                     "ROUTELIMIT_OVERFLOWED",
                                     "ROUTELIMIT_REINSTALL",
                                     "ROUTELIMIT_RECOVERED",
                                     "TRACE_OVERFLOW",
                                     "GENERAL_INFO",
                                     "NH_DELETED_NIB_INFO",
                                     "BOGUS_INTF",
                                     "RES_MGR_CHANGE",
                                     "API_INIT_SEM_CLEAR",
                                     "NOTIFY_THREAD",
                                     "COMM_BUFF_ERROR",
                                     "UFDM_ACKNOT_FOUND",
                                     "ECMP_LDSHR",
                                     "INVALID_SHM_RESIZE",
                                     "MOD_ERROR",
                                     "UNCONVERGED_ROUTING_CLIENT",
                                     "UNKNOWN_ROUTING_CLIENT",
                                     "ROUTELIMIT_WARNING",
                                     "ROUTELIMIT_NOT_ENFORCED",
                                     "ROUTELIMIT_EXCEEDED",
                                     "UFDM_MTSSEND_FAILURE",
                                     "PSS",
                                     "MORE_MTS_INFO_ERROR",
                                     "MORE_INFO_ERROR",
                                     "RANGE_CHECK_ERR",
                                     "INCONSISTENT_SUMMARY",
                                     "INCONSISTENT_RNH",
                                     "INCONSISTENT_ROUTE",
                                     "INCONSISTENT_STRUCTURE",
                                     "RNH_LOOP_ERROR",
                                     "SEND_FROM_ERROR",
                                     "SEND_TO_ERROR",
                                     "OPEN_CLIENT_SHM_ERROR",
                                     "GET_INSTANCE_ERROR",
                                     "INSTANCE_CREATE_ERROR",
                                     "TABLE_STATE_ERROR",
                                     "TABLE_CREATE_ERROR",
                                     "NO_L3VM_LIMITS",
                                     "NO_L3VM_INFO_ERROR",
                                     "NOT_INIT_L3VM_ERROR",
                                     "SDWRAP_LIB_ERROR",
                                     "RPM_LIB_ERROR",
                                     "KSINK_LIB_ERROR",
                                     "STRUCT_ERROR",
                                     "ADD_TPATH_ROUTE",
                                     "ADD_TPATH",
                                     "ADD_RPATH",
                                     "ADD_PATH",
                                     "QDEL_ERROR",
                                     "QADD_ERROR",
                                     "AVLADD_ERROR",
                                     "AVLINIT_ERROR",
                                     "PTADD_ERROR",
                                     "ASSERT_ERROR",
                                     "NOPMEM",
                                     "NOSMEM",
                                     "API_INIT_SEM",
                                     "RES_MGR",
                                     "TIMER_LIB",
                                     "TOO_MANY_CLIENTS",
                                     "STARTUP_FAILURE",
                                     "RDLOCK_REFUSED",
                                     "SERVER_UNREACHABLE"};

// Names whose record carries the library form; a name left out is expected to carry the server
// form. This also settles the tag, since library formats put MORVA_ before the name: MTS_REGISTER
// is tagged MORVA_MTS_REGISTER, while MTS_DROP, not listed, stays MTS_DROP.
const std::set<std::string> kLibraryForm = {
    "MTS_DEREGISTER",        "MTS_REGISTER", "RANGE_CHECK_ERR", "SEND_TO_ERROR",
    "OPEN_CLIENT_SHM_ERROR", "ASSERT_ERROR", "API_INIT_SEM",    "RDLOCK_REFUSED",
    "SERVER_UNREACHABLE"};

struct SeverityGroup {
  int severity;
  std::set<std::string> names;
};
// Severity 3 has no group because expected_severity falls back to it. The groups hold 31 of the 85
// names and leave 54 to the fallback, so a name misspelt here would have the real message expected
// at 3.
const SeverityGroup kSeverities[] = {
    {2,
     {"NOPMEM", "NOSMEM", "API_INIT_SEM", "RES_MGR", "TIMER_LIB", "TOO_MANY_CLIENTS",
      "STARTUP_FAILURE"}},
    {4, {"NHLFE_OWNER", "COMM_BUFF_ERROR", "UFDM_ACKNOT_FOUND", "INVALID_SHM_RESIZE"}},
    {5,
     {"GENERAL_FAILURE", "NULL_WORKITEM_PIB", "CLT_NO_BUF", "CLT_EVENT_STATE", "PID_CHANGED",
      "DUP_REGISTER", "UNK_MSG_MINOR", "UNK_MTS_OPC", "BOGUS_INTF", "RES_MGR_CHANGE",
      "API_INIT_SEM_CLEAR", "NOTIFY_THREAD"}},
    {6,
     {"NO_MTS_PAYLOAD", "MTS_SHORT_MSG_ERROR", "ROUTELIMIT_OVERFLOWED", "ROUTELIMIT_REINSTALL",
      "ROUTELIMIT_RECOVERED", "TRACE_OVERFLOW", "GENERAL_INFO", "NH_DELETED_NIB_INFO"}},
};

// Messages whose flags must be 1; the others must have 0. The logging tests show the effect:
// ASSERT_ERROR is followed by a traceback line, while OPEN_CLIENT_SHM_ERROR, absent here, is not.
const std::set<std::string> kTraceback = {"GENERAL_FAILURE", "ROUTECOUNT_UNDERFLOW",
                                          "SEND_FROM_ERROR", "STRUCT_ERROR",
                                          "ADD_TPATH_ROUTE", "ADD_TPATH",
                                          "ADD_RPATH",       "ADD_PATH",
                                          "ASSERT_ERROR"};

// Messages whose word5 is 0 where the others hold 10. In the rate limiter's tests API_INIT_SEM,
// listed here, passes 500 times out of 500, while SEND_TO_ERROR passes ten times before the clock
// moves.
const std::set<std::string> kWord5Zero = {"RES_MGR_CHANGE",
                                          "API_INIT_SEM_CLEAR",
                                          "MOD_ERROR",
                                          "UNCONVERGED_ROUTING_CLIENT",
                                          "INCONSISTENT_SUMMARY",
                                          "INCONSISTENT_RNH",
                                          "INCONSISTENT_ROUTE",
                                          "INCONSISTENT_STRUCTURE",
                                          "API_INIT_SEM",
                                          "RES_MGR",
                                          "TIMER_LIB",
                                          "TOO_MANY_CLIENTS",
                                          "STARTUP_FAILURE",
                                          "RDLOCK_REFUSED",
                                          "SERVER_UNREACHABLE"};

// Returns at the first group that holds the name, so a name belongs in one group only. NOPMEM
// gives 2; MTS_RECV is in none and gives 3, as would an unknown name.
int expected_severity(const std::string& name) {
  for (const auto& group : kSeverities) {
    if (group.names.count(name) != 0) return group.severity;
  }
  return 3;
}

// Works on bytes, so it serves arrays of whatever element type as long as n is a size in bytes,
// hence the sizeof at the callers. A length of 0 counts as all zero.
bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

TEST(Catalogue, HoldsEightyFiveMessagesInCatalogueOrder) {
  // Has to be fatal: the loop indexes both arrays up to the catalogue size and would read past the
  // end of a shorter name list.
  ASSERT_EQ(std::size(kNamesInOrder), size_t{MORVA_CATALOGUE_SIZE});
  for (size_t i = 0; i < MORVA_CATALOGUE_SIZE; ++i) {
    EXPECT_STREQ(morva_catalogue_messages[i]->name, kNamesInOrder[i]) << "position " << i;
  }
}

// Looks expectations up by name, so catalogue order does not matter here. SCOPED_TRACE puts that
// name into a failure, which would otherwise not tell which record was wrong.
TEST(Catalogue, EveryRecordHasItsSeverityFlagsFifthWordAndOneForm) {
  for (const morva_msg_error* m : morva_catalogue_messages) {
    const std::string name = m->name;
    SCOPED_TRACE(name);
    EXPECT_EQ(m->component, &msg_component_MORVA);
    EXPECT_EQ(m->severity, expected_severity(name));
    EXPECT_EQ(m->flags, kTraceback.count(name) ? 1 : 0);
    EXPECT_EQ(m->word5, kWord5Zero.count(name) ? 0u : 10u);
    EXPECT_EQ(m->word4, 0u);
    EXPECT_TRUE(all_zero(m->words6_8, sizeof m->words6_8));
    EXPECT_TRUE(all_zero(m->pad, sizeof m->pad));
    // Fatal because strlen on a null pointer is undefined. It ends the whole test, so the records
    // after the failing one are not examined in that run.
    ASSERT_NE(m->text, nullptr);
    EXPECT_NE(std::strlen(m->text), 0u);
    EXPECT_EQ(m->lib_form != nullptr, kLibraryForm.count(name) == 1);
    // Holds only when exactly one pointer is null: with both set the sides are false and false,
    // with both null true and true, and either pair fails.
    EXPECT_NE(m->lib_form == nullptr, m->server_form == nullptr);
  }
}

// Rebuilds each format from the record's own name and text. The text is taken as given, so its
// wording is pinned separately, by the literals in the next test.
TEST(Catalogue, FormsRepeatNameAndSeverityAndBuildFormatsFromTagAndText) {
  for (const morva_msg_error* m : morva_catalogue_messages) {
    const std::string name = m->name;
    SCOPED_TRACE(name);
    if (const morva_msg_lib_form* lib = m->lib_form) {
      EXPECT_STREQ(lib->name, m->name);
      EXPECT_STREQ(lib->component_name, "MORVA");
      // A printf format, not a finished line: the doubled percent sign prints as one, then come
      // facility and severity. SEND_TO_ERROR at severity 3 under facility MORVA is tagged
      // %MORVA-3-MORVA_SEND_TO_ERROR. The text's own conversions take the arguments after those
      // two.
      EXPECT_EQ(lib->format, "<<%%%s-%d-MORVA_" + name + ">> " + m->text);
      // Needs one argument more than the plain format, the pid, placed after the severity and
      // before the message's own arguments.
      EXPECT_EQ(lib->format_pid, "<<%%%s-%d-MORVA_" + name + ">> (pid=%d) " + m->text);
      EXPECT_EQ(lib->severity, m->severity);
      EXPECT_TRUE(all_zero(lib->pad, sizeof lib->pad));
    } else {
      const morva_msg_server_form* server = m->server_form;
      EXPECT_STREQ(server->name, m->name);
      EXPECT_EQ(server->reserved, 0u);
      // Without the MORVA_ prefix, GENERAL_FAILURE at severity 5 is tagged
      // %MORVA-5-GENERAL_FAILURE.
      EXPECT_EQ(server->format, "<<%%%s-%d-" + name + ">> " + m->text);
      EXPECT_EQ(server->severity, m->severity);
      EXPECT_TRUE(all_zero(server->pad, sizeof server->pad));
    }
  }
}

struct KnownText {
  const morva_msg_error* msg;
  const char* text;
};

// The conversions in these texts bind the callers of morva_log_msg, whose arguments are variadic:
// RANGE_CHECK_ERR needs two strings and then an unsigned, and changing the order in the text alone
// would misread them.
TEST(Catalogue, TextsOfTheLibrarysOwnAndQuotedServerMessages) {
  const KnownText known[] = {
      {&msg_error_MORVA_API_INIT_SEM, "Failed to init the API semaphore: open: %s, create: %s"},
      {&msg_error_MORVA_OPEN_CLIENT_SHM_ERROR, "Failed to open client shared memory \"%s\": %s"},
      {&msg_error_MORVA_SEND_TO_ERROR, "Send to morva failed: %s"},
      {&msg_error_MORVA_MTS_REGISTER, "mts_register failed for morva: %s"},
      {&msg_error_MORVA_MTS_DEREGISTER, "mts_deregister failed for morva: %s"},
      {&msg_error_MORVA_RANGE_CHECK_ERR, "Range check of %s failed from %s (0x%08x)"},
      {&msg_error_MORVA_ASSERT_ERROR, "%s:%d: Assertion \"%s\" failed."},
      {&msg_error_MORVA_GENERAL_FAILURE, "Failed to %s"},
      {&msg_error_MORVA_API_INIT_SEM_CLEAR, "Cleared the API semaphore from %d"},
      {&msg_error_MORVA_RES_MGR_CHANGE, "Changed u6route-mem from (%d, %d) to (%d, %d)"},
      {&msg_error_MORVA_STARTUP_FAILURE, "Startup failure: %s"},
      {&msg_error_MORVA_RDLOCK_REFUSED, "Reader lock refused: %s"},
      {&msg_error_MORVA_SERVER_UNREACHABLE, "RIB server of context %u not reachable: %s"},
      {&msg_error_MORVA_TOO_MANY_CLIENTS, "%s client \"%s\""},
      {&msg_error_MORVA_UNCONVERGED_ROUTING_CLIENT, "Client \"%s\" did not signal convergence"},
      {&msg_error_MORVA_SEND_FROM_ERROR, "Send from MORVA to client \"%s\" failed: %s"},
  };
  for (const auto& k : known) EXPECT_STREQ(k.msg->text, k.text) << k.msg->name;
  EXPECT_STREQ(syslog_msg_lib_SEND_TO_ERROR.format,
               "<<%%%s-%d-MORVA_SEND_TO_ERROR>> Send to morva failed: %s");
  EXPECT_STREQ(syslog_msg_MORVA_GENERAL_FAILURE.format, "<<%%%s-%d-GENERAL_FAILURE>> Failed to %s");
  // Addresses are compared, so the record has to point at the exported form object itself; a copy
  // with equal contents would fail.
  EXPECT_EQ(msg_error_MORVA_SEND_TO_ERROR.lib_form, &syslog_msg_lib_SEND_TO_ERROR);
  EXPECT_EQ(msg_error_MORVA_GENERAL_FAILURE.server_form, &syslog_msg_MORVA_GENERAL_FAILURE);
}

// This facility record can be put into sdwrap_sys_facility, as the default facility test does. Its
// fac_level of 5 admits severities up to 5, so a severity 6 message such as GENERAL_INFO needs a
// higher level.
TEST(Catalogue, ComponentAndFacilityRecords) {
  EXPECT_STREQ(msg_component_MORVA.name, "MORVA");
  EXPECT_EQ(msg_component_MORVA.reserved, 0u);
  EXPECT_STREQ(syslog_fac_LOG_MORVA.name, "morva");
  EXPECT_EQ(syslog_fac_LOG_MORVA.code, 0xB80u);
  EXPECT_EQ(syslog_fac_LOG_MORVA.default_level, 5);
  EXPECT_EQ(syslog_fac_LOG_MORVA.fac_level, 5);
  EXPECT_TRUE(all_zero(syslog_fac_LOG_MORVA.pad, sizeof syslog_fac_LOG_MORVA.pad));
}

}  // namespace
