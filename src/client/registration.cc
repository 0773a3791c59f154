// Registration and deregistration.  The server answers a register request only by writing PIBs
// into the PIB segment, so registration polls for them, within one budget of lookups shared by
// every client of the request.
#include <morva/morva.h>
#include <morva/records.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client_table.h"
#include "core/logging.h"
#include "platform/sched/sched.h"
#include "platform/sys/sysmgr.h"
#include "platform/transport/mts.h"
#include "requests/envelope.h"
#include "view/shared_names.h"

namespace {

// Set on a client's handle while the client is registered; the transport keeps it per opcode.
constexpr uint32_t kRegisteredOption = 0x10;
constexpr uint32_t kOptionMask = 0xFFFF;
// Failed PIB lookups allowed for one request, and the pause after each one that leaves budget:
// about 90 seconds for all clients of a request together.
constexpr uint32_t kLookupBudget = 9000;
constexpr useconds_t kLookupPauseUs = 10000;

// Why the server last refused this process, as it said it; empty when it never did.
char morva_refusal_text[sizeof(morva_refusal_msg{}.text)];

bool morva_name_ok(const char* name) {
  return name != nullptr && morva_name_fits(name);
}

// Every check before anything is sent or set; only a bad client type is worth a message.
bool morva_reg_infos_ok(uint32_t n, const morva_reg_info* info) {
  for (uint32_t i = 0; i < n; ++i) {
    const morva_reg_info& r = info[i];
    if (!morva_name_ok(r.name)) return false;
    if (r.client_type > MORVA_CLIENT_TYPE_MAX) {
      morva_log_msg(&msg_error_MORVA_RANGE_CHECK_ERR, "client type", r.name,
                    static_cast<unsigned>(r.client_type));
      return false;
    }
    if (r.mts_handle == MORVA_NO_HANDLE) return false;
  }
  return true;
}

void morva_fill_reg_rec(morva_reg_rec* rec, const morva_reg_info& r) {
  ksink_strcpy(rec->name, r.name, sizeof rec->name);
  rec->opt_bit31 = (r.flags & MORVA_REG_OPT_BIT31) ? 1 : 0;
  rec->opt_bit29 = (r.flags & MORVA_REG_OPT_BIT29) ? 1 : 0;
  rec->opt_bit28 = (r.flags & MORVA_REG_OPT_BIT28) ? 1 : 0;
  rec->opt_bit27 = (r.flags & MORVA_REG_OPT_BIT27) ? 1 : 0;
  rec->client_arg = r.client_arg;
  rec->client_type = r.client_type;
}

void morva_mark_handle_registered(uint32_t handle) {
  const uint32_t options = mts_options_get(handle, MTS_OPC_MORVA);
  if (mts_options_set(handle, MTS_OPC_MORVA, (options | kRegisteredOption) & kOptionMask) != 0) {
    char text[128];
    morva_log_msg(&msg_error_MORVA_MTS_REGISTER, morva_errno_text(errno, text, sizeof text));
  }
}

// Runs with the client table's mutex held, so that no other thread can register the handle again
// between the slot's removal and the option change.
void morva_mark_handle_deregistered(uint32_t handle) {
  const uint32_t options = mts_options_get(handle, MTS_OPC_MORVA);
  if (mts_options_set(handle, MTS_OPC_MORVA, options & (kOptionMask & ~kRegisteredOption)) != 0 &&
      morva_should_log_error() != 0) {
    char text[128];
    morva_log_msg(&msg_error_MORVA_MTS_DEREGISTER, morva_errno_text(errno, text, sizeof text));
  }
}

// A server that refuses a newcomer past one of its limits says why and hangs up.  Nothing more
// can come on that connection, so what is left in it is read here for the reason; a connection
// still open is not touched.  True (errno ECONNREFUSED, logged) when the server hung up.
bool morva_server_refused(uint32_t handle) {
  const int fd = mts_handle_fd(handle);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  snprintf(morva_refusal_text, sizeof morva_refusal_text, "%s",
           "the RIB server closed the connection");
  for (int messages = 0; messages < 16; ++messages) {
    morva_refusal_msg m;
    mts_recv_info info;
    if (mts_recv(handle, &info, &m, sizeof m) != 0) {
      if (errno == EMSGSIZE) continue;
      break;
    }
    if (info.length == sizeof m && m.hdr.minor == MORVA_NFY_REFUSED) {
      m.text[sizeof m.text - 1] = '\0';
      snprintf(morva_refusal_text, sizeof morva_refusal_text, "%s", m.text);
      break;
    }
  }
  morva_log_msg(&msg_error_MORVA_MTS_REGISTER, morva_refusal_text);
  errno = ECONNREFUSED;
  return true;
}

// Polls for the PIB the server writes for `name` with this process's endpoint id.  *budget is
// shared by every client of one request.  out receives the last lookup's result either way.
bool morva_wait_for_pib(const char* name, uint64_t epid, uint32_t handle, uint32_t* budget,
                        morva_pib** out) {
  morva_trace("Waiting for PIB %s", name);
  for (;;) {
    morva_pib* pib = morva_get_pib(name);
    *out = pib;
    // A PIB of the same name with another endpoint id is stale or another process's client.
    if (pib != nullptr && morva_pib_sender_epid(pib) == epid) return true;
    if (morva_server_refused(handle)) return false;
    if (--*budget == 0) {
      morva_trace("Failed to get PIB %s", name);
      return false;
    }
    tsp_before_yield();
    usleep(kLookupPauseUs);
    tsp_after_yield();
  }
}

}  // namespace

extern "C" {

MORVA_API int morva_register_vector(int n, const morva_reg_info* info, morva_pib** out) {
  const auto count = static_cast<uint32_t>(n);
  if (count > MORVA_REG_MAX_CLIENTS) return 0;
  if (morva_api == 0) return 0;
  // Clients without their records, or without room for their PIBs: refused before anything is
  // sent, so that no client is registered that the caller never learns of.
  if (count != 0 && (info == nullptr || out == nullptr)) return 0;
  if (!morva_reg_infos_ok(count, info)) return 0;

  morva_register_req req{};
  morva_reg_rec recs[MORVA_REG_MAX_CLIENTS]{};
  for (uint32_t i = 0; i < count; ++i) {
    morva_trace("Register %s", info[i].name);
    morva_fill_reg_rec(&recs[i], info[i]);
    morva_mark_handle_registered(info[i].mts_handle);
  }
  morva_fill_hdr(&req.hdr, MORVA_REQ_REGISTER);
  req.sender_epid = morva_sender_epid();
  req.num_clients = static_cast<uint8_t>(count);

  // The request goes out on the last client's handle; with no clients there is none.
  const uint32_t handle = count != 0 ? info[count - 1].mts_handle : MORVA_NO_HANDLE;
  if (!morva_send_pieces(handle, &req, sizeof req, recs, count * sizeof recs[0],
                         morva_send_policy::quiet)) {
    return 0;
  }

  uint32_t budget = kLookupBudget;
  for (uint32_t i = 0; i < count; ++i) {
    if (!morva_wait_for_pib(recs[i].name, req.sender_epid, handle, &budget, &out[i])) return 0;
    const int err = morva_client_add(morva_ptr_link(out[i]), info[i].mts_handle);
    if (err != 0) {
      morva_trace("Failed to add PIB %s to array, err: %d", recs[i].name, err);
      morva_deregister(recs[i].name);
      return 0;
    }
  }
  return 1;
}

MORVA_API const char* morva_last_refusal(void) {
  return morva_refusal_text;
}

MORVA_API morva_pib* morva_register(const morva_reg_info* info) {
  morva_pib* pib = nullptr;
  return morva_register_vector(1, info, &pib) ? pib : nullptr;
}

MORVA_API int morva_deregister(const char* name) {
  if (morva_api == 0 || !morva_name_ok(name)) return 0;
  morva_trace("Deregister %s", name);

  morva_pib* pib = morva_get_pib(name);
  uint32_t handle = MORVA_NO_HANDLE;
  if (pib != nullptr) {
    morva_client_table_lock();
    bool found = false;
    handle = morva_client_remove_locked(morva_ptr_link(pib), &found);
    if (found) morva_mark_handle_deregistered(handle);
    morva_client_table_unlock();
  }

  morva_deregister_req req{};
  morva_reg_rec rec{};
  morva_fill_hdr(&req.hdr, MORVA_REQ_DEREGISTER);
  req.sender_epid = morva_sender_epid();
  ksink_strcpy(rec.name, name, sizeof rec.name);
  // Offered even without a handle: the transport's refusal is classified like any other.
  return morva_send_pieces(handle, &req, sizeof req, &rec, sizeof rec, morva_send_policy::quiet);
}

}  // extern "C"
