// The little JSON the command line writes: strings escaped, objects built field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::cli {

// `text` as a JSON string literal, quotes included.  Bytes that are not printable ASCII are
// written as \u escapes, so names read from shared memory can never break the document.
std::string json_string(std::string_view text);

// Builds one JSON object: {"a":1,"b":"x"}.
class JsonObject {
 public:
  JsonObject& field(std::string_view key, std::string_view value);
  JsonObject& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  JsonObject& field(std::string_view key, uint64_t value);
  JsonObject& field(std::string_view key, int64_t value);
  JsonObject& field(std::string_view key, int value) { return field(key, int64_t(value)); }
  JsonObject& field(std::string_view key, unsigned value) { return field(key, uint64_t(value)); }
  JsonObject& field(std::string_view key, double value);
  JsonObject& field(std::string_view key, bool value);
  // A value that is already JSON text (an array or a nested object).
  JsonObject& raw(std::string_view key, std::string_view json);
  std::string str() const { return text_ + "}"; }

 private:
  void key(std::string_view key);
  std::string text_ = "{";
};

}  // namespace morva::cli
