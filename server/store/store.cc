// The RIB store: the writer side of the shared RIB.
#include <morva/layout.h>
