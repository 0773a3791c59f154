// A client of the RIB that a command acts as: registered by this process for as long as the
// command runs, with what the server had counted for it when the command began, so that the
// command can tell what the server did with its requests.
#pragma once

#include <morva/morva.h>
#include <morva/transport.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace morva::tool {

struct ClientSession {
  std::string name;
  uint32_t handle = MTS_NO_HANDLE;
  morva_pib* client = nullptr;
  morva_client_counters at_start{};
};

// Starts the library and registers `name`.  With `resume`, a client whose process has gone is
// taken over with its routes kept (an operator acting on the client); without, as a restarting
// protocol would.  kExitOk, or the exit code after a message on stderr.
int open_client(const std::string& name, uint32_t client_type, bool resume, ClientSession* out);
// Stops the library; the client stays registered and its routes stay in the RIB.
void close_client(ClientSession& session);

// The result of a library request call, with a server that has gone (EPIPE, which the library
// excuses for daemons that will retry) counted as the failure it is for a command.  Reports it.
bool request_went_out(int result, const char* what);

// A route file to read, "-" for standard input (left alone, *file stays closed).  False, with a
// message, when it cannot be read or is a directory; *total_bytes is its size when regular.
bool open_route_file(const std::string& path, std::ifstream* file, uint64_t* total_bytes);

// The client's counters now, copied under the reader lock.
morva_client_counters client_counters(const morva_pib* client);

// What the server did with the batch records sent since the session began.
struct ServerVerdict {
  bool complete = false;  // the server finished with all of them
  uint64_t done = 0;      // records it finished with
  uint64_t refused = 0;
  uint64_t refused_by[MORVA_REFUSED_REASONS] = {};
};
// Waits until the server has finished with `records` records of this session (or stops making
// progress for a few seconds) and says what became of them.
ServerVerdict wait_for_server(const ClientSession& session, uint64_t records);
// "3 no room in the RIB, 1 bad record"; empty when nothing was refused.
std::string refusal_text(const ServerVerdict& verdict);

}  // namespace morva::tool
