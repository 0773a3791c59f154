// The command-line context handed to command handlers: a few named string fields of the command
// being executed (its terminal, its arguments).  The CLI fills one per command.
#pragma once

#include <cstdint>

extern "C" {

#define CLI_CONTEXT_FIELDS 8

typedef struct cli_field {
  const char* name;
  const char* value;  // may be null: the field is present without a value
} cli_field;

typedef struct cli_context {
  cli_field fields[CLI_CONTEXT_FIELDS];
  uint32_t count;
} cli_context;

// Sets field `name` (kept by pointer, as is `value`); 0 when the context is full.
int cli_set_string(cli_context* ctx, const char* name, const char* value);

// 1 and *value set when the context has the field, else 0 and *value untouched.
int cli_get_string(const cli_context* ctx, const char* field, const char** value);

}  // extern "C"
