/*
 * Judges one message and returns the verdict together with the header, client and record count
 * read on the way. A table gives each request type its length rule and the offsets of its fields,
 * so one path of code checks them all. It runs from opcode and header through the sender's
 * identity and the length to field contents and, last, ownership of the client; the length is
 * proved before the table's offsets are used. The first failure is logged and ends the checks, and
 * a mismatched identity also asks for the connection to be dropped.
 */
#include "daemon/request_check.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "daemon/field_at.h"
#include "daemon/server_log.h"
#include "platform/sys/sysmgr.h"

namespace morva::server {
namespace {

enum class Length : uint8_t {
  exact,     // exactly `fixed` bytes
  records,   // `fixed` + count * `record`, count the batch header's
  clients,   // `fixed` + n * `record`, n the register request's num_clients (at most 10)
  variable,  // more than `fixed` bytes and a nonzero count in the batch header
};

// Zero is a valid offset, so an absent field needs a negative mark; test for it before converting
// an offset to size_t.
constexpr int kNone = -1;

// What the checks need to know about one request type. Offsets count from the start of the
// message, not of a record, and must lie within the fixed bytes, because only those are certain to
// be present once the length rule has passed.
struct Shape {
  uint16_t minor;
  const char* name;
  Length length;
  uint32_t fixed;
  uint32_t record;
  int client_at;  // offset of the 32-bit client field
  int epid_at;    // offset of the 64-bit sender_epid field
  int name_at;    // offset of a 33-byte name field
};

constexpr int at(size_t offset) {
  return int(offset);
}

// One row per request type the library sends.
constexpr Shape kShapes[] = {
    {MORVA_REQ_REGISTER, "register", Length::clients, sizeof(morva_register_req),
     sizeof(morva_reg_rec), kNone, at(offsetof(morva_register_req, sender_epid)), kNone},
    {MORVA_REQ_DEREGISTER, "deregister", Length::exact, MORVA_DEREGISTER_MSG_SIZE, 0, kNone,
     at(offsetof(morva_deregister_req, sender_epid)),
     at(sizeof(morva_deregister_req) + offsetof(morva_reg_rec, name))},
    {MORVA_REQ_ADD_ROUTES, "add-routes", Length::records, sizeof(morva_batch_hdr),
     MORVA_ADD_ROUTE_REC_SIZE, at(offsetof(morva_batch_hdr, client)),
     at(offsetof(morva_batch_hdr, sender_epid)), kNone},
    {MORVA_REQ_DELETE_ROUTES, "delete-routes", Length::records, sizeof(morva_batch_hdr),
     MORVA_DELETE_ROUTE_REC_SIZE, at(offsetof(morva_batch_hdr, client)),
     at(offsetof(morva_batch_hdr, sender_epid)), kNone},
    {MORVA_REQ_NOTIFY_ACK, "notify-ack", Length::exact, sizeof(morva_notify_ack), 0,
     at(offsetof(morva_notify_ack, client)), at(offsetof(morva_notify_ack, sender_epid)), kNone},
    {MORVA_REQ_ADD_RNHS, "add-rnhs", Length::records, sizeof(morva_batch_hdr), MORVA_RNH_REC_SIZE,
     at(offsetof(morva_batch_hdr, client)), at(offsetof(morva_batch_hdr, sender_epid)), kNone},
    {MORVA_REQ_DELETE_RNHS, "delete-rnhs", Length::records, sizeof(morva_batch_hdr),
     MORVA_RNH_REC_SIZE, at(offsetof(morva_batch_hdr, client)),
     at(offsetof(morva_batch_hdr, sender_epid)), kNone},
    {MORVA_REQ_DELETE_ALL_RNHS, "delete-all-rnhs", Length::exact, sizeof(morva_delete_all_req), 0,
     at(offsetof(morva_delete_all_req, client)), at(offsetof(morva_delete_all_req, sender_epid)),
     kNone},
    {MORVA_REQ_DELETE_ALL_ROUTES, "delete-all-routes", Length::exact, sizeof(morva_delete_all_req),
     0, at(offsetof(morva_delete_all_req, client)), at(offsetof(morva_delete_all_req, sender_epid)),
     kNone},
    {MORVA_REQ_NOTIFY_ACK_OTHER, "notify-ack-other", Length::exact, sizeof(morva_notify_ack), 0,
     at(offsetof(morva_notify_ack, client)), at(offsetof(morva_notify_ack, sender_epid)), kNone},
    {MORVA_REQ_NOTIFY, "notify", Length::exact, sizeof(morva_notify_req), 0,
     at(offsetof(morva_notify_req, client)), at(offsetof(morva_notify_req, sender_epid)),
     at(offsetof(morva_notify_req, name))},
    {MORVA_REQ_DENOTIFY, "denotify", Length::exact, sizeof(morva_notify_req), 0,
     at(offsetof(morva_notify_req, client)), at(offsetof(morva_notify_req, sender_epid)),
     at(offsetof(morva_notify_req, name))},
    {MORVA_REQ_CONVERGENCE_NFY, "convergence-nfy", Length::exact, sizeof(morva_convergence_req), 0,
     at(offsetof(morva_convergence_req, client)), at(offsetof(morva_convergence_req, sender_epid)),
     at(offsetof(morva_convergence_req, name))},
    {MORVA_REQ_CONVERGED, "converged", Length::exact, sizeof(morva_convergence_req), 0,
     at(offsetof(morva_convergence_req, client)), at(offsetof(morva_convergence_req, sender_epid)),
     at(offsetof(morva_convergence_req, name))},
    {MORVA_REQ_MODIFY_ROUTES, "modify-routes", Length::variable, sizeof(morva_batch_hdr), 0,
     at(offsetof(morva_batch_hdr, client)), at(offsetof(morva_batch_hdr, sender_epid)), kNone},
    {MORVA_REQ_CONVERGED_ALL, "converged-all", Length::exact, sizeof(morva_convergence_req), 0,
     at(offsetof(morva_convergence_req, client)), at(offsetof(morva_convergence_req, sender_epid)),
     at(offsetof(morva_convergence_req, name))},
    {MORVA_REQ_STALE_TIME, "stale-time", Length::exact, sizeof(morva_stale_time_req), 0,
     at(offsetof(morva_stale_time_req, client)), at(offsetof(morva_stale_time_req, sender_epid)),
     at(offsetof(morva_stale_time_req, name))},
    {MORVA_REQ_AGED_RT_INTERVAL, "aged-route-interval", Length::exact,
     sizeof(morva_aged_rt_interval_req), 0, kNone, kNone, kNone},
};

// Null means the server does not take this type; check_request, request_name and
// request_fixed_size each turn that into their own answer.
const Shape* shape_of(uint16_t minor) {
  for (const Shape& s : kShapes) {
    if (s.minor == minor) return &s;
  }
  return nullptr;
}

// Looks at no more than MORVA_NAME_LEN bytes, but all of those may be read, so the caller must
// already know that the whole field lies inside the message.
bool name_terminated(const uint8_t* field) {
  return std::memchr(field, '\0', MORVA_NAME_LEN) != nullptr;
}

// Takes the result by value and hands it back, so whatever was filled in before the refusal
// (header, count, drop_connection) still reaches the caller. Set such fields before calling it.
CheckedRequest refuse(CheckedRequest r, const mts_recv_info& info, const char* reason) {
  r.accepted = false;
  r.reason = reason;
  morvad_log(MORE_MTS_INFO_ERROR, info.opcode, info.length, reason);
  return r;
}

// The length rule of the request's type; sets r->count.  Null when the length is right.
const char* check_length(const Shape& s, const uint8_t* m, uint32_t length, CheckedRequest* r) {
  switch (s.length) {
    case Length::exact:
      if (length < s.fixed) return "shorter than its request type";
      return length == s.fixed ? nullptr : "longer than its request type";
    case Length::records: {
      // The count sits in the batch header, so the header must be known to be there before it is
      // read.
      if (length < s.fixed) return "shorter than its batch header";
      r->count = field_at<uint32_t>(m, offsetof(morva_batch_hdr, count));
      // Computed in 64 bits because the sender chooses the count: with 16-byte records, a count of
      // 0x10000000 makes 0x100000000 bytes, which 32 bits would cut to 0, and a bare header would
      // then match. A count of zero with a bare header is accepted.
      uint64_t expected = uint64_t(s.fixed) + uint64_t(r->count) * s.record;
      return expected == length ? nullptr : "record count does not match the length";
    }
    case Length::clients: {
      if (length < s.fixed) return "shorter than its fixed part";
      r->count = m[offsetof(morva_register_req, num_clients)];
      // Bounds the loops that later walk the client records, here and in register_clients.
      if (r->count > MORVA_REG_MAX_CLIENTS) return "more than 10 clients";
      uint64_t expected = uint64_t(s.fixed) + uint64_t(r->count) * s.record;
      return expected == length ? nullptr : "client count does not match the length";
    }
    case Length::variable:
      // These records have no fixed size to multiply by, so the count is only shown to be nonzero,
      // not to agree with the length. It is read only when the header is present; a message that
      // ends right after the header is refused below.
      r->count = length >= s.fixed ? field_at<uint32_t>(m, offsetof(morva_batch_hdr, count)) : 0;
      if (length <= s.fixed) return "no records after the batch header";
      return r->count != 0 ? nullptr : "record count is zero";
  }
  return "unknown length rule";
}

// Names that must end inside their fields, and the register request's per-client rules.
const char* check_fields(const Shape& s, const uint8_t* m, const CheckedRequest& r) {
  // Runs after check_length, which is what makes the name offset and the records below lie inside
  // the message.
  if (s.name_at != kNone && !name_terminated(m + s.name_at)) return "name without terminator";
  // Only deregistration insists on a name here; the other types with a name field may leave it
  // empty.
  if (s.minor == MORVA_REQ_DEREGISTER && m[size_t(s.name_at)] == '\0') return "empty client name";
  if (s.minor == MORVA_REQ_REGISTER) {
    for (uint32_t i = 0; i < r.count; ++i) {
      const uint8_t* rec = m + s.fixed + size_t(i) * s.record;
      // The record pointer doubles as the name pointer, which holds only while the name is the
      // first field of morva_reg_rec.
      if (!name_terminated(rec)) return "client name without terminator";
      if (rec[0] == '\0') return "empty client name";
      if (field_at<uint32_t>(rec, offsetof(morva_reg_rec, client_type)) > MORVA_CLIENT_TYPE_MAX) {
        return "client type out of range";
      }
    }
  }
  if (s.minor == MORVA_REQ_AGED_RT_INTERVAL) {
    int32_t interval = field_at<int32_t>(m, offsetof(morva_aged_rt_interval_req, interval));
    // Both limits are themselves allowed; the value is read as signed, so a negative one is
    // compared as such.
    if (interval < MORVA_AGED_RT_INTERVAL_MIN || interval > MORVA_AGED_RT_INTERVAL_MAX) {
      return "aged-route interval out of range";
    }
  }
  return nullptr;
}

}  // namespace

uint32_t request_fixed_size(uint16_t minor) {
  const Shape* s = shape_of(minor);
  return s != nullptr ? s->fixed : 0;
}

const char* request_name(uint16_t minor) {
  const Shape* s = shape_of(minor);
  return s != nullptr ? s->name : "unknown";
}

// The order of the checks matters: identity is settled before the type is looked up, so a message
// with a false header costs the peer its connection even when its type is unknown. Refusals with a
// catalogue message of their own fill in the reason and return directly, relying on accepted being
// false from the start; the others go through refuse().
CheckedRequest check_request(const uint8_t* m, const mts_recv_info& info, ClientRegistry& registry,
                             uint64_t peer_start, pid_t peer_own_pid) {
  CheckedRequest r;
  const uint32_t length = info.length;
  if (info.opcode != MTS_OPC_MORVA) {
    r.reason = "unknown opcode";
    morvad_log(UNK_MTS_OPC, info.opcode);
    return r;
  }
  if (length == 0) {
    r.reason = "no payload";
    morvad_log(MTS_NO_PAYLOAD_ERROR, info.opcode);
    return r;
  }
  if (length < sizeof(morva_msg_hdr)) return refuse(r, info, "shorter than a request header");
  std::memcpy(&r.hdr, m, sizeof r.hdr);
  // Tells the caller that hdr holds received bytes, even if the request is refused further on.
  r.have_header = true;
  if (r.hdr.major != MORVA_REQ_MAJOR) return refuse(r, info, "unknown major version");

  // The header must name the process at the other end of the socket, not one it claims to be,
  // by the pid that process has in its own PID namespace.
  const pid_t own_pid = peer_own_pid != 0 ? peer_own_pid : info.peer.pid;
  // The endpoint id is derived from the pid the process knows itself by: a peer seen here as 4242
  // but as 17 in its container must send 17 and the id made from 17.
  const uint32_t sender_epid = ksink_get_epid(own_pid);
  if (r.hdr.pid != uint32_t(own_pid) || r.hdr.epid != sender_epid) {
    r.drop_connection = true;
    return refuse(r, info, "header does not name the connected process");
  }

  const Shape* s = shape_of(r.hdr.minor);
  if (s == nullptr) {
    char who[24];
    std::snprintf(who, sizeof who, "pid %d", int(info.peer.pid));
    r.reason = "unknown request type";
    morvad_log(UNK_MSG_MINOR, unsigned(r.hdr.minor), who);
    return r;
  }
  if (const char* why = check_length(*s, m, length, &r)) return refuse(r, info, why);
  // The field has 64 bits and the expected id 32, so the upper half must be zero to match.
  if (s->epid_at != kNone && field_at<uint64_t>(m, size_t(s->epid_at)) != uint64_t(sender_epid)) {
    r.drop_connection = true;
    return refuse(r, info, "sender_epid does not name the connected process");
  }
  if (const char* why = check_fields(*s, m, r)) return refuse(r, info, why);
  // The aged-route interval names no client, yet it changes how the server treats every client's
  // routes: only a process that has a client registered may set it.
  if (s->minor == MORVA_REQ_AGED_RT_INTERVAL &&
      !registry.has_client_of(info.peer.pid, sender_epid, peer_start)) {
    return refuse(r, info, "sender has no registered client");
  }
  if (s->client_at != kNone) {
    // Stored before ownership is tested, so a refused result still says which client was asked
    // for.
    r.client = field_at<uint32_t>(m, size_t(s->client_at));
    const Registration* owner = registry.by_link(r.client);
    // Ownership is tested with the same values admit() recorded: the pid as the server sees it,
    // the endpoint id from the process's own pid, and the start time. Passing own_pid here would
    // fail for a process in a container.
    if (owner == nullptr || !registered_by(*owner, info.peer.pid, sender_epid, peer_start)) {
      r.reason = "client is not one the sender registered";
      morvad_log(UNKNOWN_ROUTING_CLIENT, r.client);
      return r;
    }
  }
  // The one place a request becomes accepted; a type without a client field arrives here with
  // client still 0.
  r.accepted = true;
  return r;
}

}  // namespace morva::server
