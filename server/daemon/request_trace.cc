/*
 * Turns a received request into one line of text and appends it to the trace file.
 * format_trace_fields() collects the line in a fixed buffer: first what the transport reported,
 * then the header and body as far as they are there, and last the verdict. write() puts the time
 * in front and flushes. Refused requests are traced too, so the decoding cannot take the sender's
 * counts as correct.
 */
#include "daemon/request_trace.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "daemon/field_at.h"

namespace morva::server {
namespace {

// Text that grows by formatted pieces up to 1023 characters; what comes after that is cut off.
class Line {
 public:
  template <class... Args>
  void add(const char* format, Args... args) {
    if (used_ >= sizeof text_) return;
    // snprintf() returns the length it wanted, not what fitted, so used_ may pass the buffer's
    // size. With 1020 used, a piece of 10 stores 3 characters and a NUL and sets used_ to 1030;
    // later pieces then stop at the test above.
    int n = std::snprintf(text_ + used_, sizeof text_ - used_, format, args...);
    if (n > 0) used_ += size_t(n);
  }
  // A name field: up to its NUL or its end, unprintable bytes as \xNN.
  void add_name(const char* key, const uint8_t* field) {
    add(" %s=\"", key);
    for (size_t i = 0; i < MORVA_NAME_LEN && field[i] != 0; ++i) {
      uint8_t c = field[i];
      // Quotes and backslashes are escaped as well, so a name cannot end its own quoted field or
      // look like an escape. A newline becomes \x0a, which keeps the request on one line.
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        add("%c", c);
      } else {
        add("\\x%02x", unsigned(c));
      }
    }
    add("\"");
  }
  std::string str() const {
    // A used_ at or past the buffer's size means the text was cut, and the last byte is then the
    // NUL, which is left out.
    return std::string(text_, used_ < sizeof text_ ? used_ : sizeof text_ - 1);
  }

 private:
  char text_[1024] = {};
  size_t used_ = 0;
};

void add_body(Line& line, const uint8_t* m, uint32_t length, uint16_t minor) {
  // A body too short for its type's fixed part is shown by its header alone.
  if (length < request_fixed_size(minor)) return;
  switch (minor) {
    case MORVA_REQ_REGISTER:
      line.add(" sender_epid=%" PRIu64 " num_clients=%u",
               field_at<uint64_t>(m, offsetof(morva_register_req, sender_epid)),
               unsigned(m[offsetof(morva_register_req, num_clients)]));
      // num_clients is the sender's claim, so each record is measured against length before it is
      // read. A request that claims 5 clients but carries 2 whole records shows those 2.
      for (uint32_t i = 0; i < m[offsetof(morva_register_req, num_clients)]; ++i) {
        size_t at = sizeof(morva_register_req) + size_t(i) * sizeof(morva_reg_rec);
        if (at + sizeof(morva_reg_rec) > length) return;
        line.add_name("client", m + at);
        line.add("[type=%u opts=%u%u%u%u arg=%u]",
                 field_at<uint32_t>(m, at + offsetof(morva_reg_rec, client_type)),
                 field_at<uint32_t>(m, at + offsetof(morva_reg_rec, opt_bit31)),
                 field_at<uint32_t>(m, at + offsetof(morva_reg_rec, opt_bit29)),
                 field_at<uint32_t>(m, at + offsetof(morva_reg_rec, opt_bit28)),
                 field_at<uint32_t>(m, at + offsetof(morva_reg_rec, opt_bit27)),
                 field_at<uint32_t>(m, at + offsetof(morva_reg_rec, client_arg)));
      }
      return;
    case MORVA_REQ_DEREGISTER:
      line.add(" sender_epid=%" PRIu64,
               field_at<uint64_t>(m, offsetof(morva_deregister_req, sender_epid)));
      line.add_name("client", m + sizeof(morva_deregister_req));
      return;
    case MORVA_REQ_ADD_ROUTES:
    case MORVA_REQ_DELETE_ROUTES:
    case MORVA_REQ_ADD_RNHS:
    case MORVA_REQ_DELETE_RNHS:
    case MORVA_REQ_MODIFY_ROUTES:
    case MORVA_REQ_NOTIFY_ACK:
    case MORVA_REQ_NOTIFY_ACK_OTHER:
      line.add(" client=0x%08x buf_addr=0x%08x sender_epid=%" PRIu64 " count=%u aux=%u",
               field_at<uint32_t>(m, offsetof(morva_batch_hdr, client)),
               field_at<uint32_t>(m, offsetof(morva_batch_hdr, buf_addr)),
               field_at<uint64_t>(m, offsetof(morva_batch_hdr, sender_epid)),
               field_at<uint32_t>(m, offsetof(morva_batch_hdr, count)),
               field_at<uint32_t>(m, offsetof(morva_batch_hdr, aux)));
      // The subtraction is unsigned: length must be at least the size of morva_batch_hdr, or the
      // result would wrap to a huge number.
      line.add(" records_bytes=%u", length - uint32_t(sizeof(morva_batch_hdr)));
      return;
    case MORVA_REQ_DELETE_ALL_RNHS:
    case MORVA_REQ_DELETE_ALL_ROUTES:
      line.add(" client=0x%08x sender_epid=%" PRIu64 " aux=%u",
               field_at<uint32_t>(m, offsetof(morva_delete_all_req, client)),
               field_at<uint64_t>(m, offsetof(morva_delete_all_req, sender_epid)),
               field_at<uint32_t>(m, offsetof(morva_delete_all_req, aux)));
      return;
    case MORVA_REQ_NOTIFY:
    case MORVA_REQ_DENOTIFY:
      line.add(" client=0x%08x key=%u sender_epid=%" PRIu64 " kinds=0x%x",
               field_at<uint32_t>(m, offsetof(morva_notify_req, client)),
               field_at<uint32_t>(m, offsetof(morva_notify_req, key)),
               field_at<uint64_t>(m, offsetof(morva_notify_req, sender_epid)),
               unsigned(m[offsetof(morva_notify_req, kinds)]));
      line.add_name("name", m + offsetof(morva_notify_req, name));
      line.add(" param=%u", field_at<uint32_t>(m, offsetof(morva_notify_req, param)));
      return;
    case MORVA_REQ_CONVERGENCE_NFY:
    case MORVA_REQ_CONVERGED:
    case MORVA_REQ_CONVERGED_ALL:
      line.add(" table=0x%08x", field_at<uint32_t>(m, offsetof(morva_convergence_req, table_id)));
      line.add_name("name", m + offsetof(morva_convergence_req, name));
      line.add(" client=0x%08x sender_epid=%" PRIu64,
               field_at<uint32_t>(m, offsetof(morva_convergence_req, client)),
               field_at<uint64_t>(m, offsetof(morva_convergence_req, sender_epid)));
      return;
    case MORVA_REQ_STALE_TIME:
      line.add_name("name", m + offsetof(morva_stale_time_req, name));
      line.add(" client=0x%08x sender_epid=%" PRIu64 " stale_time=%u",
               field_at<uint32_t>(m, offsetof(morva_stale_time_req, client)),
               field_at<uint64_t>(m, offsetof(morva_stale_time_req, sender_epid)),
               field_at<uint32_t>(m, offsetof(morva_stale_time_req, stale_time)));
      return;
    case MORVA_REQ_AGED_RT_INTERVAL:
      line.add(" interval=%d",
               field_at<int32_t>(m, offsetof(morva_aged_rt_interval_req, interval)));
      return;
    // A type without a layout here adds nothing; its number and name are already on the line from
    // the header.
    default:
      return;
  }
}

}  // namespace

// Closing first lets a second open() switch files without leaking the earlier stream. The "e" in
// the mode keeps the descriptor from being inherited across exec. After a failure file_ is null,
// so write() does nothing.
bool RequestTrace::open(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "ae");
  return file_ != nullptr;
}

// May be called repeatedly: the null left in file_ prevents a second fclose() when the destructor
// runs after an explicit close.
void RequestTrace::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

std::string format_trace_fields(const mts_recv_info& info, const uint8_t* m,
                                const CheckedRequest& r) {
  Line line;
  line.add("sender=%d/%u/%u opcode=0x%x len=%u", int(info.peer.pid), unsigned(info.peer.uid),
           unsigned(info.peer.gid), info.opcode, info.length);
  // Without a header there is no minor to choose a body layout by, so the body is skipped with it.
  if (r.have_header) {
    uint64_t stamp;
    // Copying the bytes avoids any demand on the alignment of stamp; the number is read in the
    // host's byte order.
    std::memcpy(&stamp, r.hdr.stamp, sizeof stamp);
    line.add(" minor=%u(%s) major=%u pid=%u epid=%u stamp=%" PRIu64, unsigned(r.hdr.minor),
             request_name(r.hdr.minor), unsigned(r.hdr.major), r.hdr.pid, r.hdr.epid, stamp);
    if (m != nullptr) add_body(line, m, info.length, r.hdr.minor);
  }
  if (r.accepted) {
    line.add(" accepted");
  } else {
    // Passing a null pointer to %s is undefined, hence the placeholder for a missing reason.
    line.add(" refused: %s", r.reason != nullptr ? r.reason : "?");
  }
  return line.str();
}

void RequestTrace::write(const mts_recv_info& info, const uint8_t* message,
                         const CheckedRequest& request) {
  // The server calls this for each request it has checked, whether or not tracing was asked for,
  // so no open file is an ordinary case.
  if (file_ == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char when[40];
  size_t used = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  // Nanoseconds are cut to microseconds and padded to six digits: a tv_nsec of 1234567 gives 1234
  // and is written as ".001234Z".
  std::snprintf(when + used, sizeof when - used, ".%06ldZ", now.tv_nsec / 1000);
  std::fprintf(file_, "%s %s\n", when, format_trace_fields(info, message, request).c_str());
  // The server traces a request before handling it, so flushing here puts the line in the file
  // even if the handling then ends the process.
  std::fflush(file_);
}

}  // namespace morva::server
