// Result codes, priorities and termination reasons of the message model:
// plain enumerations shared with every program that links EvModel. The
// values are fixed; code writes them by name.
#pragma once

#include <cstdint>

// The result of every operation of the message model, and the code handed
// to completion callbacks. 6, 7, 14, 15, 17, 18 and 24 are never produced.
enum AM_ECODE : int32_t {
  AM_SUCCESS = 0,
  AM_NOT_STARTED = 1,              // the model or the network core is not started
  AM_SESSION_TERMINATED = 2,       // the session is terminated
  AM_NO_MEMORY = 3,                // an allocation failed
  AM_BAD_PARAMETER = 4,            // null, zero or out-of-range argument; unknown timer id
  AM_UNSET_ALL_DEFAULT_ADDR = 5,   // no default local address for the choice asked
  AM_SESSION_EXIST = 8,            // the session id is already in its core's table
  AM_SET_TIMER_FAILD = 9,          // the timer could not be set
  AM_MSG_TOO_LONG = 10,            // body above the configured maximum, or chain too long
  AM_UDP_WRITE_FAILD = 11,         // a socket operation failed; for reliable UDP also: no acknowledgement
                                   // came within the resend window (the datagram may still have arrived)
  AM_ADDRESS_ERROR = 12,           // an address without a port
  AM_TCP_CONNECT_FAILD = 13,       // a TCP connection could not be opened
  AM_DEFAULT_ADDR_IN_USE = 16,     // the default listen address cannot be removed
  AM_MSG_STREAM_NOEXIST = 19,      // no such message stream
  AM_TCP_CONNECT_NOEXIST = 20,     // no such TCP connection
  AM_PREPROC_FAILD = 21,           // a receive preprocessor failed the message
  AM_SESSION_NOEXIST = 22,         // session id 0 where a session is required
  AM_LISTEN_LOST = 23,             // a TCP listen address has failed
  AM_NOT_SUPPORT = 25,             // not supported
  AM_ALREADY_STARTED = 26,         // only allowed while the model is stopped
};

// Event priorities; 2 is served first. Queued events keep min(priority, 2).
enum MSG_PRIORITY : int32_t {
  MSG_PRIORITY_LOW = 0,
  MSG_PRIORITY_NORMAL = 1,
  MSG_PRIORITY_HIGH = 2,
};

// Why a session ended, handed to its termination callback.
enum SESSION_TERMINATE_REASON : int32_t {
  SESSION_TERMINATE_SELF = 0,       // the session ended itself
  SESSION_TERMINATE_OTHER = 1,      // another party ended it
  SESSION_TERMINATE_LIFETIME = 2,   // its life time elapsed
  SESSION_TERMINATE_MODEL_STOP = 3, // the model stopped first
};

// When on_post_remote_msg is called for a remote post; other values act as
// POST_NOTIFY_NEVER.
enum POST_NOTIFY : int32_t {
  POST_NOTIFY_NEVER = 0,
  POST_NOTIFY_ON_SUCCESS = 1,
  POST_NOTIFY_ON_FAILURE = 2,
  POST_NOTIFY_ALWAYS = 3,
};

// The local address number a remote send uses: the default of its
// transport, any, or the one given.
enum AM_SIP_TYPE : int32_t {
  AM_SIP_DEFAULT = 0,
  AM_SIP_ANY = 1,
  AM_SIP_GIVEN = 2,
};

// The local port a remote send uses: the default of its transport, any,
// the one given, or any on a new connection or socket of its own.
enum AM_SPORT_TYPE : int32_t {
  AM_SPORT_DEFAULT = 0,
  AM_SPORT_ANY = 1,
  AM_SPORT_GIVEN = 2,
  AM_SPORT_NEW = 3,
};
