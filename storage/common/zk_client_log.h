// The ZooKeeper C client's own log lines go into the project's log, never
// to the terminal: the client writes them to stderr unless told otherwise,
// some sixty lines a start while ZooKeeper is down. They are logged by
// log_sink under the module "ZOOKEEPER_CLIENT" at the level the client gave
// each line (its ":ZOO_ERROR@" tag: error, warning, message, debug).
//
// Thread-safe; the client writes from its own threads.
#pragma once

namespace zkauth {

// Points the client's log stream, shared by every handle of the process,
// at the project's log. Call before the first zookeeper_init; later calls
// do nothing. Harmless when the stream cannot be made (the client then
// keeps stderr, said once in the log).
void route_client_log();

// The log_sink level (3 error, 2 warning, 1 message, 0 debug) of one of the
// client's lines, from its level tag; 1 for a line without one.
int client_line_level(const char* line);

}  // namespace zkauth
