// A listen address as the model reports it, and the callbacks that follow
// a listen address. Plain records shared with programs that link EvModel.
#pragma once

#include "base/gmhelper/gm_addr_ex.h"
#include "evmodel/include/am_types.h"
#include "evmodel/include/msg_dest.h"

struct ListenAddrInfo {
  GMAddrEx addr;
  AM_NET_PROTOCOL protocol = AM_NET_PROTOCOL_TCP;
  bool is_default = false;
};

// Called with AM_LISTEN_LOST when a TCP listen address has failed; a
// non-zero result asks to listen there again.
using ListenLostCallback = int (*)(AM_ECODE code, const ListenAddrInfo* info);
// Called after listening again has succeeded.
using RelistenCallback = void (*)(const ListenAddrInfo* info);
