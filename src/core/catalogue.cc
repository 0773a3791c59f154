// The message catalogue's records.  One row per message gives everything a record carries; the
// formats are built from the name and the text at compile time, so a message's tag can never
// disagree with its name.
#include "core/catalogue.h"

#include <morva/catalogue.h>

#include <string_view>

// Expands one list of rows several times, so that a message is written once and gets a tagged
// format, a record, an entry in the pointer array and a comparison key. The expansion that defines
// the objects comes first; the array then takes their addresses, and the checks at the end compare
// the rows with the header's list at compile time. Q puts a quotation mark into a text by literal
// joining. It needs the space before it, since a name written directly after a closing quote is
// read as a literal suffix.
#define Q "\""

// name, form, severity, flags, 5th word, text
#define MORVA_MESSAGES(X)                                                                          \
  X(HTADD_ERROR, SERVER, 3, 0, 10, "Failed to add %s to the hash table: %s")                       \
  X(GENERAL_FAILURE, SERVER, 5, 1, 10, "Failed to %s")                                             \
  X(NHLFE_OWNER, SERVER, 4, 0, 10, "Label entry %s is not owned by client " Q "%s" Q)              \
  X(NULL_WORKITEM_PIB, SERVER, 5, 0, 10, "Work item %s has no client")                             \
  X(CLT_NO_BUF, SERVER, 5, 0, 10, "No buffer for client " Q "%s" Q)                                \
  X(CLT_EVENT_STATE, SERVER, 5, 0, 10, "Client " Q "%s" Q " got event %s in state %s")             \
  X(CMI_MTSSEND_FAILURE, SERVER, 3, 0, 10, "CMI send failed: %s")                                  \
  X(CMI_PAYLOAD_CONV_ERR, SERVER, 3, 0, 10, "CMI payload conversion failed for %s")                \
  X(MTS_NO_PAYLOAD_ERROR, SERVER, 3, 0, 10, "Message with opcode 0x%x has no payload")             \
  X(PID_CHANGED, SERVER, 5, 0, 10, "Client " Q "%s" Q " changed pid from %d to %d")                \
  X(DUP_REGISTER, SERVER, 5, 0, 10, "Duplicate registration of client " Q "%s" Q)                  \
  X(UNK_MSG_MINOR, SERVER, 5, 0, 10, "Unknown request type %u from client " Q "%s" Q)              \
  X(MTS_DEREGISTER, LIB, 3, 0, 10, "mts_deregister failed for morva: %s")                          \
  X(MTS_REGISTER, LIB, 3, 0, 10, "mts_register failed for morva: %s")                              \
  X(UNK_MTS_OPC, SERVER, 5, 0, 10, "Unknown message opcode 0x%x")                                  \
  X(NO_MTS_PAYLOAD, SERVER, 6, 0, 10, "No payload in message with opcode 0x%x")                    \
  X(MTS_SHORT_MSG_ERROR, SERVER, 6, 0, 10, "Short message: %u bytes, at least %u expected")        \
  X(MTS_DROP, SERVER, 3, 0, 10, "mts_drop failed: %s")                                             \
  X(MTS_RECV, SERVER, 3, 0, 10, "mts_recv failed: %s")                                             \
  X(MTS_OPTIONS, SERVER, 3, 0, 10, "mts_options_set failed: %s")                                   \
  X(MTS_BIND, SERVER, 3, 0, 10, "mts_bind failed: %s")                                             \
  X(ROUTECOUNT_UNDERFLOW, SERVER, 3, 1, 10, "Route count of table %s underflowed")                 \
  X(ROUTELIMIT_OVERFLOWED, SERVER, 6, 0, 10, "Table %s overflowed its route limit of %u")          \
  X(ROUTELIMIT_REINSTALL, SERVER, 6, 0, 10, "Reinstalling the routes of table %s")                 \
  X(ROUTELIMIT_RECOVERED, SERVER, 6, 0, 10, "Table %s is below its route limit again")             \
  X(TRACE_OVERFLOW, SERVER, 6, 0, 10, "Trace buffer %s overflowed")                                \
  X(GENERAL_INFO, SERVER, 6, 0, 10, "%s")                                                          \
  X(NH_DELETED_NIB_INFO, SERVER, 6, 0, 10, "Next hop %s deleted with client data attached")        \
  X(BOGUS_INTF, SERVER, 5, 0, 10, "Bogus interface %u in %s")                                      \
  X(RES_MGR_CHANGE, SERVER, 5, 0, 0, "Changed u6route-mem from (%d, %d) to (%d, %d)")              \
  X(API_INIT_SEM_CLEAR, SERVER, 5, 0, 0, "Cleared the API semaphore from %d")                      \
  X(NOTIFY_THREAD, SERVER, 5, 0, 10, "Notification thread: %s")                                    \
  X(COMM_BUFF_ERROR, SERVER, 4, 0, 10, "Communication buffer error: %s")                           \
  X(UFDM_ACKNOT_FOUND, SERVER, 4, 0, 10, "No pending forwarding update for acknowledgement %u")    \
  X(ECMP_LDSHR, SERVER, 3, 0, 10, "Failed to update the load-share parameters: %s")                \
  X(INVALID_SHM_RESIZE, SERVER, 4, 0, 10, "Invalid shared memory resize from %u to %u")            \
  X(MOD_ERROR, SERVER, 3, 0, 0, "Route modification from client " Q "%s" Q " failed: %s")          \
  X(UNCONVERGED_ROUTING_CLIENT, SERVER, 3, 0, 0, "Client " Q "%s" Q " did not signal convergence") \
  X(UNKNOWN_ROUTING_CLIENT, SERVER, 3, 0, 10, "Unknown routing client 0x%08x")                     \
  X(ROUTELIMIT_WARNING, SERVER, 3, 0, 10, "Table %s reached %u%% of its route limit")              \
  X(ROUTELIMIT_NOT_ENFORCED, SERVER, 3, 0, 10, "Route limit of table %s not enforced: %s")         \
  X(ROUTELIMIT_EXCEEDED, SERVER, 3, 0, 10, "Table %s exceeded its route limit of %u")              \
  X(UFDM_MTSSEND_FAILURE, SERVER, 3, 0, 10, "Send to the forwarding manager failed: %s")           \
  X(PSS, SERVER, 3, 0, 10, "Persistent storage %s failed: %s")                                     \
  X(MORE_MTS_INFO_ERROR, SERVER, 3, 0, 10, "Message opcode 0x%x, %u bytes: %s")                    \
  X(MORE_INFO_ERROR, SERVER, 3, 0, 10, "%s: %s")                                                   \
  X(RANGE_CHECK_ERR, LIB, 3, 0, 10, "Range check of %s failed from %s (0x%08x)")                   \
  X(INCONSISTENT_SUMMARY, SERVER, 3, 0, 0, "Inconsistent summary in table %s: %s")                 \
  X(INCONSISTENT_RNH, SERVER, 3, 0, 0, "Inconsistent RNH %s: %s")                                  \
  X(INCONSISTENT_ROUTE, SERVER, 3, 0, 0, "Inconsistent route %s: %s")                              \
  X(INCONSISTENT_STRUCTURE, SERVER, 3, 0, 0, "Inconsistent %s: %s")                                \
  X(RNH_LOOP_ERROR, SERVER, 3, 0, 10, "Resolution loop through RNH %s")                            \
  X(SEND_FROM_ERROR, SERVER, 3, 1, 10, "Send from MORVA to client " Q "%s" Q " failed: %s")        \
  X(SEND_TO_ERROR, LIB, 3, 0, 10, "Send to morva failed: %s")                                      \
  X(OPEN_CLIENT_SHM_ERROR, LIB, 3, 0, 10, "Failed to open client shared memory " Q "%s" Q ": %s")  \
  X(GET_INSTANCE_ERROR, SERVER, 3, 0, 10, "Failed to get instance %s")                             \
  X(INSTANCE_CREATE_ERROR, SERVER, 3, 0, 10, "Failed to create instance %s")                       \
  X(TABLE_STATE_ERROR, SERVER, 3, 0, 10, "Table %s is in unexpected state %u")                     \
  X(TABLE_CREATE_ERROR, SERVER, 3, 0, 10, "Failed to create table %s: %s")                         \
  X(NO_L3VM_LIMITS, SERVER, 3, 0, 10, "No route limits known for table %s")                        \
  X(NO_L3VM_INFO_ERROR, SERVER, 3, 0, 10, "No routing context information for %s")                 \
  X(NOT_INIT_L3VM_ERROR, SERVER, 3, 0, 10, "Routing context service not initialised: %s")          \
  X(SDWRAP_LIB_ERROR, SERVER, 3, 0, 10, "Debug service call %s failed: %s")                        \
  X(RPM_LIB_ERROR, SERVER, 3, 0, 10, "Route policy service call %s failed: %s")                    \
  X(KSINK_LIB_ERROR, SERVER, 3, 0, 10, "Endpoint service call %s failed: %s")                      \
  X(STRUCT_ERROR, SERVER, 3, 1, 10, "Corrupt %s: %s")                                              \
  X(ADD_TPATH_ROUTE, SERVER, 3, 1, 10, "Failed to add a tracked path to route %s")                 \
  X(ADD_TPATH, SERVER, 3, 1, 10, "Failed to add tracked path %s")                                  \
  X(ADD_RPATH, SERVER, 3, 1, 10, "Failed to add recursive path %s")                                \
  X(ADD_PATH, SERVER, 3, 1, 10, "Failed to add path %s to route %s")                               \
  X(QDEL_ERROR, SERVER, 3, 0, 10, "Failed to remove %s from queue %s")                             \
  X(QADD_ERROR, SERVER, 3, 0, 10, "Failed to add %s to queue %s")                                  \
  X(AVLADD_ERROR, SERVER, 3, 0, 10, "Failed to add %s to the AVL tree of %s")                      \
  X(AVLINIT_ERROR, SERVER, 3, 0, 10, "Failed to initialise the AVL tree of %s")                    \
  X(PTADD_ERROR, SERVER, 3, 0, 10, "Failed to add %s to the Patricia tree of %s")                  \
  X(ASSERT_ERROR, LIB, 3, 1, 10, "%s:%d: Assertion " Q "%s" Q " failed.")                          \
  X(NOPMEM, SERVER, 2, 0, 10, "Out of private memory for %s")                                      \
  X(NOSMEM, SERVER, 2, 0, 10, "Out of shared memory for %s")                                       \
  X(API_INIT_SEM, LIB, 2, 0, 0, "Failed to init the API semaphore: open: %s, create: %s")          \
  X(RES_MGR, SERVER, 2, 0, 0, "Resource manager call %s failed: %s")                               \
  X(TIMER_LIB, SERVER, 2, 0, 0, "Timer service call %s failed: %s")                                \
  X(TOO_MANY_CLIENTS, SERVER, 2, 0, 0, "%s client " Q "%s" Q)                                      \
  X(STARTUP_FAILURE, SERVER, 2, 0, 0, "Startup failure: %s")                                      \
  X(RDLOCK_REFUSED, LIB, 3, 0, 0, "Reader lock refused: %s")                                       \
  X(SERVER_UNREACHABLE, LIB, 3, 0, 0, "RIB server of context %u not reachable: %s")

extern "C" {

// Every record points to this one object. A const at namespace scope is local to its translation
// unit unless a declaration makes it extern, and the braces of extern "C" do not change that, so
// the records need the public header's declarations to be visible to other code.
const morva_msg_component msg_component_MORVA = {"MORVA", 0};
// Not const, unlike the other objects defined here, so it can change at run time. No record or
// form points to it.
morva_facility syslog_fac_LOG_MORVA = {"morva", 0xB80, 5, 5, {0, 0}};

// For GENERAL_INFO the joined format is <<%%%s-%d-GENERAL_INFO>> %s. The doubled percent prints as
// one, and a string and an int must be passed for the tag ahead of the text's own arguments: with
// ABC and 6 the output starts <<%ABC-6-GENERAL_INFO>>. The severity is stored as a field and is
// not part of the format.
#define MORVA_FORM_SERVER(name_, sev_, text_)              \
  const morva_msg_server_form syslog_msg_MORVA_##name_ = { \
      #name_, 0, "<<%%%s-%d-" #name_ ">> " text_, sev_, {0, 0, 0}};
// A library message gets two formats that differ only in the pid. For SEND_TO_ERROR the second
// reads <<%%%s-%d-MORVA_SEND_TO_ERROR>> (pid=%d) Send to morva failed: %s, so the pid must be
// passed after the tag's two arguments and before those of the text. Here MORVA_ is written into
// the tag, while the server form leaves it out.
#define MORVA_FORM_LIB(name_, sev_, text_)                                                  \
  const morva_msg_lib_form syslog_msg_lib_##name_ = {#name_,                                \
                                                     "MORVA",                               \
                                                     "<<%%%s-%d-MORVA_" #name_ ">> " text_, \
                                                     "<<%%%s-%d-MORVA_" #name_              \
                                                     ">> (pid=%d) " text_,                  \
                                                     sev_,                                  \
                                                     {0, 0, 0}};
// These four choose a record's last two pointers by pasting the row's form word onto the macro
// name. Exactly one of the two is set: MTS_DEREGISTER is a LIB row, so its server pointer is null
// and its library pointer is the address of syslog_msg_lib_MTS_DEREGISTER. A new form word needs
// its own pair here and its own MORVA_FORM_ macro, or its rows do not compile.
#define MORVA_SERVER_PTR_SERVER(name_) &syslog_msg_MORVA_##name_
#define MORVA_SERVER_PTR_LIB(name_) nullptr
#define MORVA_LIB_PTR_SERVER(name_) nullptr
#define MORVA_LIB_PTR_LIB(name_) &syslog_msg_lib_##name_

// The form is emitted before the record because the record takes its address. Fields are filled by
// position, and their order is not that of the row: GENERAL_FAILURE has 5, 1, 10 in its row, but
// the record receives 10 first and then, after the zeros, severity 5 and flags 1. The record's own
// text has no tag. A row name must not also be a macro, because name_ is expanded when it is
// handed on to the form macros.
#define MORVA_DEFINE_MSG(name_, form_, sev_, flags_, word5_, text_)                     \
  MORVA_FORM_##form_(name_, sev_, text_)                                                \
      const morva_msg_error msg_error_MORVA_##name_ = {&msg_component_MORVA,            \
                                                       #name_,                          \
                                                       text_,                           \
                                                       0,                               \
                                                       word5_,                          \
                                                       {0, 0, 0},                       \
                                                       sev_,                            \
                                                       flags_,                          \
                                                       {0, 0},                          \
                                                       MORVA_SERVER_PTR_##form_(name_), \
                                                       MORVA_LIB_PTR_##form_(name_)};
// There is no semicolon because each expansion already ends with one. The expansion stays inside
// extern "C" so that the records keep the C names under which the header declares them.
MORVA_MESSAGES(MORVA_DEFINE_MSG)
#undef MORVA_DEFINE_MSG

}  // extern "C"

// Only the name is used; the variadic part takes up the rest of the row.
#define MORVA_MSG_ADDRESS(name_, ...) &msg_error_MORVA_##name_,
// Pointers stand in row order, so index 0 is HTADD_ERROR, and moving a row changes the index of
// its message.
const morva_msg_error* const morva_catalogue_messages[] = {MORVA_MESSAGES(MORVA_MSG_ADDRESS)};
#undef MORVA_MSG_ADDRESS

namespace {

// The public header's list (which declares the records) and the rows above must agree in names,
// forms and order; a message added to one and not the other fails to build here.
#define MORVA_ROW_KEY(name_, form_, ...) #name_ "/" #form_,
// Takes two arguments where the row macro takes more, because the header's entries carry only a
// name and a form.
#define MORVA_DECL_KEY(name_, form_) #name_ "/" #form_,
// The first key is HTADD_ERROR/SERVER. A slash cannot occur in an identifier, so different pairs
// of name and form cannot give the same key.
constexpr std::string_view kRows[] = {MORVA_MESSAGES(MORVA_ROW_KEY)};
constexpr std::string_view kDeclared[] = {MORVA_CATALOGUE(MORVA_DECL_KEY)};
#undef MORVA_ROW_KEY
#undef MORVA_DECL_KEY

// Must stay constexpr, since the static_assert below evaluates it during the build.
constexpr bool morva_lists_agree() {
  // Comparing the sizes first keeps the index within both arrays. Without it, extra entries at the
  // end of the declared list would pass unnoticed.
  if (std::size(kRows) != std::size(kDeclared)) return false;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    // The comparison is by characters and by position, so swapping ADD_PATH and ADD_RPATH in only
    // one list fails even though both lists still hold the same names.
    if (kRows[i] != kDeclared[i]) return false;
  }
  return true;
}
static_assert(morva_lists_agree(), "catalogue rows and declarations differ");
// Two lists that agree can still both differ from the header's size constant, which the check
// above would not notice.
static_assert(std::size(kRows) == MORVA_CATALOGUE_SIZE);

}  // namespace
