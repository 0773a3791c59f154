/* The reader-lock forms as a C caller of the public header reaches them. */
#include <morva/morva.h>

int morva_test_c_acquire(void);
int morva_test_c_release(void);
int morva_test_c_have(void);

int morva_test_c_acquire(void) {
  return morva_acquire_rdlock_inline();
}
int morva_test_c_release(void) {
  return morva_release_rdlock_inline();
}
int morva_test_c_have(void) {
  return morva_have_rdlock_inline();
}
