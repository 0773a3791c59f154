// The library's exported state and its private block; start-up fills them.
#include <morva/morva.h>

#include "core/lib_priv.h"

extern "C" {
MORVA_API uint32_t morva_api = 0;
MORVA_API morva_clt_t morva_clt = {};
}

morva_lib_priv_t morva_lib_priv = {{}, PTHREAD_MUTEX_INITIALIZER, {}, 0, nullptr, {}};
std::atomic<uint32_t> morva_startups{0};
