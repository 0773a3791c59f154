// Every message record of the catalogue in catalogue order, for code that walks the catalogue.
#pragma once

#include <morva/catalogue.h>

#define MORVA_CATALOGUE_SIZE 85

extern const morva_msg_error* const morva_catalogue_messages[MORVA_CATALOGUE_SIZE];
