// The optional trace file: one line per request received, whatever became of it, so that a user
// can see exactly what a client's library sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "daemon/request_check.h"
#include "platform/transport/mts.h"

namespace morva::server {

class RequestTrace {
 public:
  RequestTrace() = default;
  ~RequestTrace() { close(); }
  RequestTrace(const RequestTrace&) = delete;
  RequestTrace& operator=(const RequestTrace&) = delete;

  // Opens (appending to) the file.  False with errno when it cannot be opened.
  bool open(const std::string& path);
  void close();
  bool is_open() const { return file_ != nullptr; }

  // "<UTC time> " and the line format_trace_fields() builds.
  void write(const mts_recv_info& info, const uint8_t* message, const CheckedRequest& request);

 private:
  FILE* file_ = nullptr;
};

// "sender=<pid>/<uid>/<gid> opcode=0x.. len=<n> minor=<m>(<name>) major=.. pid=.. epid=..
//  stamp=.. <the body's fixed fields> accepted|refused: <reason>".  Body fields are decoded only
// as far as the message's length covers them; names are printed up to their terminator or field
// end, with anything unprintable escaped.
std::string format_trace_fields(const mts_recv_info& info, const uint8_t* message,
                                const CheckedRequest& request);

}  // namespace morva::server
