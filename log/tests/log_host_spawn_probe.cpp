// Opens and closes log_sink once with the configuration and log folder given
// on the command line. The host-start test runs a copy of this program from
// a folder of its own, beside copies of liblog_sink.so and LogHost, so the
// host it starts is told apart from hosts that other tests started.
#include "log/log_sink.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Log::open2(false, const_cast<char*>("-mXAezte"), false, argv[1], argv[2]);
  Log::close();
  return 0;
}
