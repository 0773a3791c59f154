/*
 * Turns JSON values into text and writes them to a C stream, whole or as elements of an array.
 */
#include "cli/json_out.h"

namespace morva::cli {

std::string json_text(const Json& value, bool pretty) {
  return value.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

void print_json(const Json& value, bool pretty, std::FILE* out) {
  std::fputs(json_text(value, pretty).c_str(), out);
  std::fputc('\n', out);
}

void JsonArrayStream::add(const Json& element) {
  // open_ records that an element was written; close() picks its ending by it.
  std::fputs(open_ ? ",\n" : "[\n", out_);
  open_ = true;
  std::string text = json_text(element, pretty_);
  if (pretty_) {
    // Indented one level, as the element of an array.
    std::string indented = "  ";
    // dump escapes newlines inside strings, so this shifts only layout.
    for (char c : text) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    text.swap(indented);
  }
  std::fputs(text.c_str(), out_);
}

void JsonArrayStream::close() {
  if (closed_) return;
  closed_ = true;
  std::fputs(open_ ? "\n]\n" : "[]\n", out_);
}

}  // namespace morva::cli
