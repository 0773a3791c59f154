/*
 * Keeps name and value pointers in a table inside the caller's context, found by a linear scan
 * that compares the names' text. Nothing is copied or locked here.
 */
#include "platform/log/cli.h"

#include <cstring>

extern "C" {

int cli_set_string(cli_context* ctx, const char* name, const char* value) {
  if (ctx == nullptr || name == nullptr) return 0;
  for (uint32_t i = 0; i < ctx->count && i < CLI_CONTEXT_FIELDS; ++i) {
    if (ctx->fields[i].name != nullptr && std::strcmp(ctx->fields[i].name, name) == 0) {
      ctx->fields[i].value = value;
      return 1;
    }
  }
  // With all 8 slots used a new name is refused, though the loop above can still update an
  // existing one.
  if (ctx->count >= CLI_CONTEXT_FIELDS) return 0;
  ctx->fields[ctx->count++] = {name, value};
  return 1;
}

int cli_get_string(const cli_context* ctx, const char* field, const char** value) {
  if (ctx == nullptr || field == nullptr || value == nullptr) return 0;
  for (uint32_t i = 0; i < ctx->count && i < CLI_CONTEXT_FIELDS; ++i) {
    if (ctx->fields[i].name != nullptr && std::strcmp(ctx->fields[i].name, field) == 0) {
      *value = ctx->fields[i].value;
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
