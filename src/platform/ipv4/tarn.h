// The IPv4 RIB stand-in: its reader lock, taken before the IPv6 reader lock wherever both are held.
#pragma once

extern "C" {

int tarn_acquire_rdlock(void);
int tarn_release_rdlock(void);

}  // extern "C"
