/*
 * Builds JSON by appending to one string that starts with the opening brace; str() adds the
 * closing one to a copy, so fields can still follow.
 */
#include "cli/json_text.h"

#include <cmath>
#include <cstdio>

namespace morva::cli {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

void JsonObject::key(std::string_view key) {
  // Beyond the brace there is already a field, so a comma is due.
  if (text_.size() > 1) text_ += ',';
  text_ += json_string(key);
  text_ += ':';
}

JsonObject& JsonObject::field(std::string_view k, std::string_view value) {
  key(k);
  text_ += json_string(value);
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, uint64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, int64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, double value) {
  key(k);
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) {
    text_ += "null";
  } else {
    char buf[32];
    // Six significant digits: 1234567.0 is written as 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%.6g", value);
    text_ += buf;
  }
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
  key(k);
  // Appended unescaped, so the caller must pass valid JSON.
  text_ += json;
  return *this;
}

}  // namespace morva::cli
