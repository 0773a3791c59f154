/* The public header must compile as plain C11. */
#include <morva/catalogue.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <morva/transport.h>

int morva_test_header_compiles_as_c(void);

int morva_test_header_compiles_as_c(void) {
  morva_rte rte = {0};
  return (int)sizeof rte + (morva_clt.no_lock ? 1 : 0);
}
