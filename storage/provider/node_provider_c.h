// The user-administration C interface of libNodeProvider.so: one
// process-wide provider, made by start and ended by stop, on which users
// are added, deleted, changed and listed. A process-wide reader-writer lock
// lets any number of calls run at once and makes start and stop wait for
// them. The first argument of the user calls is not used (kept for the
// interface's shape).
//
// start logs in with the password checked (a wrong password is 330);
// adding, deleting and changing users needs a root login (13 otherwise).
// Passwords are stored hashed and never logged. Quotas are in GiB.
#pragma once

#include <cstdint>

#include "storage/provider/node_provider_api.h"
#include "storage/provider/user_admin.h"

extern "C" {

// The process-wide provider, made and started when there is none and
// host, user and password are given; an existing one is returned as it
// is. Null with *error set (22 for missing arguments) on failure.
NODEPROVIDER_API void* start(const char* host, uint16_t port, const char* user, const char* password, int flag_a,
                             int flag_b, int* error, const char* config_dir);
// Stops and frees the provider after the calls in flight.
NODEPROVIDER_API void stop();
// 0, 22 (no provider, no name or password, quota not above 0), 13, 331
// (for 2), 332 (the user exists), or the provider's error.
NODEPROVIDER_API int add_user(void* unused, const char* name, const char* password, const char* description,
                              double quota_gib);
// 0, 22, 13, 331 (no such user), or the provider's error.
NODEPROVIDER_API int del_user(void* unused, const char* name);
// Null password or description, or quota 0, keep the old value.
NODEPROVIDER_API int ch_user(void* unused, const char* name, const char* password, const char* description,
                             double quota_gib);
// All users (count × 320 bytes, free with destory_mem), null for none or
// on failure (*error set).
NODEPROVIDER_API UserInfo* get_users(void* unused, int* count, int* error);
NODEPROVIDER_API void destory_mem(UserInfo* buffer);

}  // extern "C"
