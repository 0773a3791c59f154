// Log lines of morva-fib, on standard error (the journal keeps them under systemd).  Lines about
// single routes come in bursts when the kernel refuses a whole batch, so at most a few a second
// are written and the rest are counted.
#pragma once

namespace morva::fib {

void fib_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace morva::fib
