/*
 * Turns the program's arguments into a ServiceOptions and holds the help text.
 * parse_service_options walks the arguments once, tries the switches without a value first and
 * then the options that take the next argument as theirs, storing each result as it goes. Two
 * helpers convert the text: one reads whole numbers up to a limit, the other splits an address
 * from its port and uses the first for the port. The first argument that does not fit ends the
 * walk with a message for the caller.
 */
#include "tools/storage-service/service_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Succeeds only when strtoull consumes the text to its end and the value is at most `max`; on
// failure `out` keeps its old value. Base 0 follows the C prefixes, so "0x10" gives 16 and "010"
// gives 8.
bool to_number(const char* text, uint64_t max, uint64_t& out) {
  // strtoull would take "-1" without an error and return the largest value, so a leading minus is
  // turned away here.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but leaves it alone on success, so a stale value would look
  // like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// "A.B.C.D:PORT" into host text and port.
bool to_host_port(const char* text, std::string& host, uint16_t& port) {
  if (text == nullptr) return false;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr) return false;
  host.assign(text, colon);
  in_addr a{};
  uint64_t p = 0;
  if (inet_pton(AF_INET, host.c_str(), &a) != 1 || !to_number(colon + 1, 65535, p)) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

// Options, limits and defaults are spelled out by hand here, so a change in parse_service_options
// needs the same change in this text.
const char* service_usage() {
  return R"(usage: storage-service [options]

Serves the storage wire protocol over TCP (loopback only) and over the local
socket of a connection name, on files under its own data directory.

  --tcp HOST:PORT        TCP listen address (default 127.0.0.1:0, any free port)
  --no-tcp               no TCP listener
  --pipe NAME            connection name of the local socket (default: the
                         ConnectionName of block_agent.cfg beside the program,
                         else "StorageAccess")
  --no-pipe              no local socket
  --data-dir DIR         data root (default <data dir>/storage-service)
  --instance N           instance value named in replies (default: random)
  --list-buffer BYTES    size of one listing reply (default 65536); a longer
                         listing is sent in several parts
  --shm-sections N       shared-memory sections lent to local agents (default 4)
  --shm-slots N          blocks of 1 MiB per section (default 16)
  --extra-addr HOST:PORT further address listed in the handshake (repeatable)
  --ss-base DIR          base of the fixed folders, an absolute path
                         (default $REPLAYER_SS_BASE, else the data
                         directory): disks are the folders
                         DIR/ss_mnt/<number> (none: the data root is disk 0),
                         bad-file reports go to DIR/ss_root/badfilereport
  --no-monitor           do not publish the monitor block
  --help                 this text

Data safety: a write whose data travel in the message (over TCP, or over
the local socket without a shared block) is on disk before its reply
(fdatasync). A local write into a shared block is acknowledged when its
bytes are in the block, not yet in the file: they are written to the file
and fdatasynced when the writer gives the block back, before the service
answers any request that reads or changes the file another way (a read
without a block, a write with data, a flush, a close, a size change, a
move...), and when the service stops. A write-back that fails keeps the
bytes in the block and is tried again at each of those points; until it
succeeds, the writer's next write or close of that file answers with the
error. If the service is killed, the bytes stay in the shared memory and
the next start of the service (same user and runtime directory) writes
them to their files before it serves; a crash or power loss of the system
before that loses them. Creates, deletes, moves and attribute changes
fsync the directory they change before the reply; a flush request
fdatasyncs the file. Paths stay inside the data directory: "..", symbolic
links and names starting ".sa-attr." are refused. Only processes of the
service's own user are served, on both the TCP port and the local socket;
shared blocks are lent and taken back only over the local socket.

Fault switches (for tests):
  --late-reply-ms MS     wait MS before each reply
  --wrong-tag            reply with a passwd that differs from the request's
  --close-mid-body       send the header and half the body, then close
  --oversized-body       announce a body of 0x7FFFFFF0 bytes in each reply
  --refuse-connections   close every connection as soon as it is accepted
  --restart-after N      after every N requests drop all connections and take
                         a new instance value, as a restarted service would
  --fault-cmd CODE       apply the reply faults only to requests of CODE
  --fail-write-backs N   the first N write-backs of shared blocks fail (EIO)
  --damaged PATH         report the stored file PATH as damaged (repeatable)

On start it prints one line "storage-service ready tcp=<port> pipe=<name>
instance=<hex>" and signals its readiness events; SIGINT or SIGTERM end it.
)";
}

// Options take effect in order, so a later --pipe undoes an earlier --no-pipe, and whatever was
// stored before an error or --help stays in `options`. `pipe_given` is set by both of these
// options, which lets the caller tell a deliberately empty name from one that still needs its
// default.
ParseOutcome parse_service_options(int argc, const char* const* argv, ServiceOptions& options, std::string& error,
                                   bool& pipe_given) {
  pipe_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    // Returns the outcome as well as setting the message, so that a failed check is a single
    // return, with text such as "--shm-slots: expected 1 to 4096".
    auto bad = [&](const char* what) {
      error = arg + ": " + what;
      return ParseOutcome::error;
    };
    if (arg == "--help" || arg == "-h") return ParseOutcome::help;
    if (arg == "--no-tcp") {
      options.tcp = false;
    } else if (arg == "--no-pipe") {
      options.pipe_name.clear();
      pipe_given = true;
    } else if (arg == "--wrong-tag") {
      options.faults.wrong_tag = true;
    } else if (arg == "--close-mid-body") {
      options.faults.close_mid_body = true;
    } else if (arg == "--oversized-body") {
      options.faults.oversized_body = true;
    } else if (arg == "--refuse-connections") {
      options.faults.refuse_connections = true;
    } else if (arg == "--no-monitor") {
      options.monitor_block = false;
    } else if (value == nullptr) {
      // The switches without a value are ruled out by now, so a last argument that gets here is
      // either unknown or lacks its value; one message covers both.
      return bad("unknown option or missing value (see --help)");
    } else {
      // Step over the value, or the next round would read it as an option.
      ++i;
      if (arg == "--tcp") {
        if (!to_host_port(value, options.tcp_host, options.tcp_port)) return bad("expected IPv4-address:port");
        options.tcp = true;
      } else if (arg == "--pipe") {
        if (*value == '\0') return bad("empty name");
        options.pipe_name = value;
        pipe_given = true;
      } else if (arg == "--data-dir") {
        options.data_dir = value;
      } else if (arg == "--ss-base") {
        // The agent finds the same folders through $REPLAYER_SS_BASE: a
        // relative base would depend on each process's working directory,
        // and an empty one would silently mean the default.
        if (*value != '/') return bad("expected an absolute directory");
        options.ss_base = value;
      } else if (arg == "--damaged") {
        if (*value == '\0') return bad("empty path");
        options.faults.damaged_files.push_back(value);
      } else if (arg == "--instance") {
        // Zero is refused because StorageService::start takes an instance of 0 as the request to
        // pick a random one.
        if (!to_number(value, UINT64_MAX, n) || n == 0) return bad("expected a number above 0");
        options.instance = n;
      } else if (arg == "--list-buffer") {
        if (!to_number(value, 1u << 20, n) || n < 256) return bad("expected 256 to 1048576");
        options.list_buffer = static_cast<uint32_t>(n);
      } else if (arg == "--shm-sections") {
        if (!to_number(value, 1024, n) || n == 0) return bad("expected 1 to 1024");
        options.shm_sections = static_cast<uint32_t>(n);
      } else if (arg == "--shm-slots") {
        if (!to_number(value, 4096, n) || n == 0) return bad("expected 1 to 4096");
        // The limit of 4096 keeps the narrowing to 16 bits lossless.
        options.shm_slots = static_cast<uint16_t>(n);
      } else if (arg == "--extra-addr") {
        std::string host;
        uint16_t port = 0;
        if (!to_host_port(value, host, port)) return bad("expected IPv4-address:port");
        in_addr a{};
        inet_pton(AF_INET, host.c_str(), &a);
        options.extra_addresses.push_back(addr_v4(ntohl(a.s_addr), port));
      } else if (arg == "--late-reply-ms") {
        if (!to_number(value, 600000, n)) return bad("expected milliseconds");
        options.faults.late_reply_ms = static_cast<uint32_t>(n);
      } else if (arg == "--restart-after") {
        if (!to_number(value, UINT32_MAX, n)) return bad("expected a count");
        // A count of 0 leaves the restart fault off.
        options.faults.restart_after = static_cast<uint32_t>(n);
      } else if (arg == "--fail-write-backs") {
        if (!to_number(value, UINT32_MAX, n)) return bad("expected a count");
        options.faults.fail_write_backs = static_cast<uint32_t>(n);
      } else if (arg == "--fault-cmd") {
        if (!to_number(value, 70, n)) return bad("expected a command code 0 to 70");
        // Code 0 can be chosen too, which is why the absence of a filter is a negative `only_cmd`
        // and not 0.
        options.faults.only_cmd = static_cast<int>(n);
      } else {
        return bad("unknown option (see --help)");
      }
    }
  }
  return ParseOutcome::run;
}
