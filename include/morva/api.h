/*
 * MORVA_API marks the names libmorva exports.  The library is built with hidden visibility, so
 * everything else in it, the platform layer included, stays inside and binds to itself.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef MORVA_API_H
#define MORVA_API_H

#if defined(MORVA_BUILDING_LIBRARY)
#define MORVA_API __attribute__((visibility("default")))
#else
#define MORVA_API
#endif

#endif /* MORVA_API_H */
