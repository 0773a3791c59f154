// The library's exported state; start-up fills it.
#include <morva/morva.h>

extern "C" {
MORVA_API uint32_t morva_api = 0;
MORVA_API morva_clt_t morva_clt = {};
}
