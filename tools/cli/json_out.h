// JSON as the command line writes it, in the manner of `ip -j`: every command prints one array
// (empty when nothing matches), compact, or indented with -p.  Built with nlohmann::json, whose
// ordered form keeps the keys in the order a command adds them.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace morva::cli {

using Json = nlohmann::ordered_json;

// The value as text: compact, or indented by two spaces.  Bytes that are not UTF-8 (a name in
// shared memory is whatever a client sent) become U+FFFD instead of failing the document.
std::string json_text(const Json& value, bool pretty);
// json_text and a newline.
void print_json(const Json& value, bool pretty, std::FILE* out = stdout);

// An array written element by element, so that a table of any size streams: "[", the elements
// separated by ",", "]"; each element on its own line.  Nothing is written before the first
// add() or close(); close() writes "[]" for an array that stayed empty.
class JsonArrayStream {
 public:
  JsonArrayStream(std::FILE* out, bool pretty) : out_(out), pretty_(pretty) {}
  void add(const Json& element);
  void close();

 private:
  std::FILE* out_;
  bool pretty_;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace morva::cli
