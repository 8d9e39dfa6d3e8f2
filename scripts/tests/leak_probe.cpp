// A program that leaks 77 bytes of its own, from the place its one argument
// names, and ends normally: the address checker's leak report must name
// that block wherever our code ran when it allocated, also when Qt's event
// loop or thread, PulseAudio's main loop thread or the X library called it.
// A suppression that names a library whose frames lie above ours on such a
// stack (Qt's core under the whole window side, libpulse under every sound
// stream callback, libX11 under an X error handler) hides such leaks; these
// runs catch one.
//   leak_probe main|std_thread|qthread|timer|queued_slot|direct_slot
//   leak_probe pulse_drained      (PULSE_SERVER with a null sink "out")
//   leak_probe x_error_handler    (DISPLAY)
//   leak_probe glx_setup          (DISPLAY with OpenGL)
#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <thread>

#include "scripts/tests/leak_probe.h"

// The leaked block's address is written here and then overwritten: the
// block is unreachable once the allocating frame returns.
static void* volatile g_last_block = nullptr;

__attribute__((noinline)) void leak_77_bytes() {
  g_last_block = new char[77];
  g_last_block = nullptr;
}

namespace {

class LeakingThread : public QThread {
 protected:
  void run() override { leak_77_bytes(); }
};

}  // namespace

// A signal of our own, emitted by our own code.
class Emitter : public QObject {
  Q_OBJECT
 public:
  void fire() { emit fired(); }
 signals:
  void fired();
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: leak_probe main|std_thread|qthread|timer|queued_slot|direct_slot|pulse_drained|"
                 "x_error_handler|glx_setup\n");
    return 2;
  }
  const char* where = argv[1];
  QCoreApplication app(argc, argv);
  Emitter emitter;
  if (std::strcmp(where, "main") == 0) {
    leak_77_bytes();
  } else if (std::strcmp(where, "std_thread") == 0) {
    std::thread(leak_77_bytes).join();
  } else if (std::strcmp(where, "qthread") == 0) {
    LeakingThread thread;
    thread.start();
    thread.wait();
  } else if (std::strcmp(where, "timer") == 0) {
    QTimer::singleShot(0, &app, [] {
      leak_77_bytes();
      QCoreApplication::quit();
    });
    app.exec();
  } else if (std::strcmp(where, "queued_slot") == 0) {
    QObject::connect(
        &emitter, &Emitter::fired, &app,
        [] {
          leak_77_bytes();
          QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    emitter.fire();
    app.exec();
  } else if (std::strcmp(where, "direct_slot") == 0) {
    QObject::connect(&emitter, &Emitter::fired, &app, [] { leak_77_bytes(); }, Qt::DirectConnection);
    emitter.fire();
  } else if (std::strcmp(where, "pulse_drained") == 0) {
    if (int failed = leak_from_pulse_callback()) return failed;
  } else if (std::strcmp(where, "x_error_handler") == 0) {
    if (int failed = leak_from_x_error_handler()) return failed;
  } else if (std::strcmp(where, "glx_setup") == 0) {
    if (int failed = leak_from_glx_setup()) return failed;
  } else {
    std::fprintf(stderr, "leak_probe: unknown place '%s'\n", where);
    return 2;
  }
  std::printf("leak_probe: leaked 77 bytes from %s\n", where);
  return 0;
}

#include "leak_probe.moc"
