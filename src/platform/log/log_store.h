// The store of recent log lines shared by the syslog and debug services.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morva::platform {

enum class log_kind : char { message = 'M', traceback = 'T', debug = 'D' };

struct stored_log_line {
  log_kind kind;
  int severity;
  std::string text;
};

inline constexpr size_t kLogLinesKept = 64;

void log_store_append(log_kind kind, int severity, const char* text);
std::vector<stored_log_line> log_store_lines();
void log_store_clear();
size_t log_store_count(log_kind kind);  // lines of that kind written since the last clear

}  // namespace morva::platform
