/*
 * A routing client in a few lines: start the library against the running morvad, register a
 * client, add two routes, look one up, deregister.
 *
 *   cc client.c $(pkg-config --cflags --libs morva) -o client
 *   MORVA_VDC=1 ./client
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <morva/transport.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static void address(const char* text, uint8_t out[16]) {
  inet_pton(AF_INET6, text, out);
}

int main(void) {
  /* The client's requests go to the server over a transport connection of its own. */
  mts_address server = {MTS_RIB_NODE, MTS_RIB_SAP};
  uint32_t handle;
  if (mts_open(&server, &handle) != 0) {
    perror("no RIB server");
    return 2;
  }
  if (!morva_api_init()) {
    fprintf(stderr, "start-up failed\n");
    return 2;
  }

  morva_reg_info info;
  memset(&info, 0, sizeof info);
  info.name = "example";
  info.mts_handle = handle;
  info.client_type = 2;
  morva_pib* client = morva_register(&info);
  if (!client) {
    fprintf(stderr, "registration failed\n");
    return 2;
  }

  /* Table ids are the server's; find the default table by its names. */
  morva_acquire_rdlock();
  morva_tib* tib = morva_get_tib_by_name(morva_def_rctxt_name, morva_def_table_name);
  uint32_t table = tib ? tib->table_id : 0;
  morva_release_rdlock();

  uint8_t prefix[16], gateway[16];
  morva_route_add_rec routes[2];
  address("2001:db8:e::", prefix);
  address("fe80::1", gateway);
  morva_route_add_direct(&routes[0], table, prefix, 48, gateway, 2, 1, 10);
  address("2001:db8:e:1::", prefix);
  address("fe80::2", gateway);
  morva_route_add_direct(&routes[1], table, prefix, 64, gateway, 3, 1, 10);
  if (!morva_add_route_buf(client, routes, 2, 0)) {
    perror("add routes");
    return 2;
  }

  /* Requests get no answer: the server's work shows up in shared memory. */
  uint8_t addr[16], match[16];
  uint8_t match_len = 0;
  uint32_t iod = 0;
  int found = 0;
  address("2001:db8:e:1::99", addr);
  for (int tries = 0; tries < 500 && !found; ++tries) {
    morva_acquire_rdlock();
    morva_rte* rte = morva_get_best_route(table, addr, match, &match_len);
    if (rte && match_len == 64) {
      morva_get_nexthop_and_iod(rte, gateway, &iod);
      found = 1;
    }
    morva_release_rdlock();
    if (!found) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  if (found) {
    char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN], g[INET6_ADDRSTRLEN];
    printf("%s matches %s/%u via %s dev %u\n", inet_ntop(AF_INET6, addr, a, sizeof a),
           inet_ntop(AF_INET6, match, m, sizeof m), match_len,
           inet_ntop(AF_INET6, gateway, g, sizeof g), iod);
  } else {
    fprintf(stderr, "the route did not appear\n");
  }

  morva_deregister("example");
  morva_api_close();
  mts_close(handle);
  return found ? 0 : 1;
}
