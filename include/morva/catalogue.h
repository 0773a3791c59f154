/*
 * The message catalogue: one exported record per message the library or the RIB server raises.
 * Each message record points to exactly one form record: the library form for messages that
 * client processes raise through the library, the server form for the RIB server's own.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef MORVA_CATALOGUE_H
#define MORVA_CATALOGUE_H

#include <morva/morva.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Names the component a message belongs to. Message records point at it instead of carrying the
   name themselves, and the one instance declared below is msg_component_MORVA. */
typedef struct morva_msg_component {
  const char* name;
  uint32_t reserved;
} morva_msg_component;

/* Form of a message the RIB server raises itself. In the format, "%%" prints one percent sign, and
   "%s" and "%d" then take a string and an int, so those two arguments come before any that the
   text needs. With "X" and 3 the prefix reads "<<%X-3-NAME>>". */
typedef struct morva_msg_server_form {
  const char* name;
  uint32_t reserved;
  const char* format; /* "<<%%%s-%d-NAME>> text" */
  uint8_t severity;
  uint8_t pad[3];
} morva_msg_server_form;

/* Not interchangeable with the server form: format_pid sits before severity here, so severity has
   a different offset, and reading one form through the other's type gives a wrong level. */
typedef struct morva_msg_lib_form {
  const char* name;
  const char* component_name; /* "MORVA" */
  const char* format;         /* "<<%%%s-%d-MORVA_NAME>> text" */
  /* Takes one int more than format does, so an argument list built for format would be out of step
     from the pid onwards. */
  const char* format_pid;     /* the same with "(pid=%d) " before the text; data only */
  uint8_t severity;
  uint8_t pad[3];
} morva_msg_lib_form;

#define MORVA_MSG_TRACEBACK 0x01u

/* Ties a message's text to its component and its form. The records are exported data, so programs
   built against this header have these offsets compiled in; reordering or resizing fields means
   rebuilding them together with the library. */
typedef struct morva_msg_error {
  const morva_msg_component* component;
  const char* name;
  const char* text;
  uint32_t word4;
  uint32_t word5; /* carried to the rate limiter only */
  uint32_t words6_8[3];
  /* The form record has a severity too, so a message's level is stored in two places. */
  uint8_t severity;
  uint8_t flags;
  /* Rounds the two single bytes up to a full word. The integers and bytes from word4 to here then
     total 24 bytes, which leaves no hidden gap before the pointers on 32-bit or 64-bit builds. */
  uint8_t pad[2];
  /* Set for entries marked SERVER in the catalogue, such as PSS; entries marked LIB, such as
     RDLOCK_REFUSED, use lib_form instead. Check which pointer is set before following either. */
  const morva_msg_server_form* server_form;
  const morva_msg_lib_form* lib_form;
} morva_msg_error;

/* Facility record of this library's own facility, in the platform's facility shape. */
typedef struct morva_facility {
  const char* name;
  uint32_t code;
  uint8_t default_level;
  uint8_t fac_level;
  uint8_t pad[2];
} morva_facility;

/* Every message, in catalogue order, with the form it carries. */
#define MORVA_CATALOGUE(X)              \
  X(HTADD_ERROR, SERVER)                \
  X(GENERAL_FAILURE, SERVER)            \
  X(NHLFE_OWNER, SERVER)                \
  X(NULL_WORKITEM_PIB, SERVER)          \
  X(CLT_NO_BUF, SERVER)                 \
  X(CLT_EVENT_STATE, SERVER)            \
  X(CMI_MTSSEND_FAILURE, SERVER)        \
  X(CMI_PAYLOAD_CONV_ERR, SERVER)       \
  X(MTS_NO_PAYLOAD_ERROR, SERVER)       \
  X(PID_CHANGED, SERVER)                \
  X(DUP_REGISTER, SERVER)               \
  X(UNK_MSG_MINOR, SERVER)              \
  X(MTS_DEREGISTER, LIB)                \
  X(MTS_REGISTER, LIB)                  \
  X(UNK_MTS_OPC, SERVER)                \
  X(NO_MTS_PAYLOAD, SERVER)             \
  X(MTS_SHORT_MSG_ERROR, SERVER)        \
  X(MTS_DROP, SERVER)                   \
  X(MTS_RECV, SERVER)                   \
  X(MTS_OPTIONS, SERVER)                \
  X(MTS_BIND, SERVER)                   \
  X(ROUTECOUNT_UNDERFLOW, SERVER)       \
  X(ROUTELIMIT_OVERFLOWED, SERVER)      \
  X(ROUTELIMIT_REINSTALL, SERVER)       \
  X(ROUTELIMIT_RECOVERED, SERVER)       \
  X(TRACE_OVERFLOW, SERVER)             \
  X(GENERAL_INFO, SERVER)               \
  X(NH_DELETED_NIB_INFO, SERVER)        \
  X(BOGUS_INTF, SERVER)                 \
  X(RES_MGR_CHANGE, SERVER)             \
  X(API_INIT_SEM_CLEAR, SERVER)         \
  X(NOTIFY_THREAD, SERVER)              \
  X(COMM_BUFF_ERROR, SERVER)            \
  X(UFDM_ACKNOT_FOUND, SERVER)          \
  X(ECMP_LDSHR, SERVER)                 \
  X(INVALID_SHM_RESIZE, SERVER)         \
  X(MOD_ERROR, SERVER)                  \
  X(UNCONVERGED_ROUTING_CLIENT, SERVER) \
  X(UNKNOWN_ROUTING_CLIENT, SERVER)     \
  X(ROUTELIMIT_WARNING, SERVER)         \
  X(ROUTELIMIT_NOT_ENFORCED, SERVER)    \
  X(ROUTELIMIT_EXCEEDED, SERVER)        \
  X(UFDM_MTSSEND_FAILURE, SERVER)       \
  X(PSS, SERVER)                        \
  X(MORE_MTS_INFO_ERROR, SERVER)        \
  X(MORE_INFO_ERROR, SERVER)            \
  X(RANGE_CHECK_ERR, LIB)               \
  X(INCONSISTENT_SUMMARY, SERVER)       \
  X(INCONSISTENT_RNH, SERVER)           \
  X(INCONSISTENT_ROUTE, SERVER)         \
  X(INCONSISTENT_STRUCTURE, SERVER)     \
  X(RNH_LOOP_ERROR, SERVER)             \
  X(SEND_FROM_ERROR, SERVER)            \
  X(SEND_TO_ERROR, LIB)                 \
  X(OPEN_CLIENT_SHM_ERROR, LIB)         \
  X(GET_INSTANCE_ERROR, SERVER)         \
  X(INSTANCE_CREATE_ERROR, SERVER)      \
  X(TABLE_STATE_ERROR, SERVER)          \
  X(TABLE_CREATE_ERROR, SERVER)         \
  X(NO_L3VM_LIMITS, SERVER)             \
  X(NO_L3VM_INFO_ERROR, SERVER)         \
  X(NOT_INIT_L3VM_ERROR, SERVER)        \
  X(SDWRAP_LIB_ERROR, SERVER)           \
  X(RPM_LIB_ERROR, SERVER)              \
  X(KSINK_LIB_ERROR, SERVER)            \
  X(STRUCT_ERROR, SERVER)               \
  X(ADD_TPATH_ROUTE, SERVER)            \
  X(ADD_TPATH, SERVER)                  \
  X(ADD_RPATH, SERVER)                  \
  X(ADD_PATH, SERVER)                   \
  X(QDEL_ERROR, SERVER)                 \
  X(QADD_ERROR, SERVER)                 \
  X(AVLADD_ERROR, SERVER)               \
  X(AVLINIT_ERROR, SERVER)              \
  X(PTADD_ERROR, SERVER)                \
  X(ASSERT_ERROR, LIB)                  \
  X(NOPMEM, SERVER)                     \
  X(NOSMEM, SERVER)                     \
  X(API_INIT_SEM, LIB)                  \
  X(RES_MGR, SERVER)                    \
  X(TIMER_LIB, SERVER)                  \
  X(TOO_MANY_CLIENTS, SERVER)           \
  X(STARTUP_FAILURE, SERVER)           \
  X(RDLOCK_REFUSED, LIB)                \
  X(SERVER_UNREACHABLE, LIB)

extern MORVA_API const morva_msg_component msg_component_MORVA;
/* Unlike the message records this one is not const, so its levels can change at run time. As
   ordinary library data, a change is seen only in the process that makes it. */
extern MORVA_API morva_facility syslog_fac_LOG_MORVA;

/* PSS, for example, gives msg_error_MORVA_PSS and syslog_msg_MORVA_PSS. The expansion ends in its
   own semicolon, which is why the catalogue list needs no separators. */
#define MORVA_DECLARE_MSG_SERVER(name_)                           \
  extern MORVA_API const morva_msg_error msg_error_MORVA_##name_; \
  extern MORVA_API const morva_msg_server_form syslog_msg_MORVA_##name_;
/* The form's symbol has no MORVA in it here: MTS_REGISTER gives msg_error_MORVA_MTS_REGISTER and
   syslog_msg_lib_MTS_REGISTER. */
#define MORVA_DECLARE_MSG_LIB(name_)                              \
  extern MORVA_API const morva_msg_error msg_error_MORVA_##name_; \
  extern MORVA_API const morva_msg_lib_form syslog_msg_lib_##name_;
/* Picks the declaring macro by pasting the form: X(PSS, SERVER) becomes
   MORVA_DECLARE_MSG_SERVER(PSS), and a form without such a macro does not compile. name_ is not
   pasted at this level, so it is macro-expanded first; a macro called PSS defined before this
   header would change the declared names. */
#define MORVA_DECLARE_MSG(name_, form_) MORVA_DECLARE_MSG_##form_(name_)
/* The macro is passed by bare name and expands only once the list applies it to each entry. Other
   code can pass its own two-argument macro to generate something else in the same order. A new
   entry gets its declarations here, but its two records still have to be defined. */
MORVA_CATALOGUE(MORVA_DECLARE_MSG)
#undef MORVA_DECLARE_MSG

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MORVA_CATALOGUE_H */
