/*
 * The part of the platform's message transport that a routing client needs before it can
 * register: a connection to the RIB server, whose handle goes into morva_reg_info.mts_handle.
 * The functions are part of libmorva.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef MORVA_TRANSPORT_H
#define MORVA_TRANSPORT_H

#include <morva/api.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MTS_NO_HANDLE 0xFFFFFFFFu
#define MTS_RIB_NODE 0xFE000000u /* the RIB server's node and service access point */
#define MTS_RIB_SAP 257u

typedef struct mts_address {
  uint32_t node;
  uint32_t sap;
} mts_address;

/* Connects to the endpoint listening at dest in this process's VDC.  0 and *handle set, or -1
 * with errno: ECONNREFUSED when nobody listens (also when its socket file is missing), ENOENT when
 * the VDC has no runtime directory, ENAMETOOLONG when the socket path would be too long, EMFILE
 * when the process's endpoint table is full. */
MORVA_API int mts_open(const mts_address* dest, uint32_t* handle);
/* Closes a handle opened by mts_open. */
MORVA_API int mts_close(uint32_t handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MORVA_TRANSPORT_H */
