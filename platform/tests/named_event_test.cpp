/*
 * Exercises events that processes share by name through files in a runtime directory. The fixture
 * supplies a private directory, so names here do not meet those of other programs. An event exists
 * while some live process holds it, and the tests use a second holder or a forked child to show
 * when that starts and ends.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/runtime_names.h"
#include "platform/tests/runtime_dir_fixture.h"

using plat::Error;
using plat::NamedEvent;

namespace {

class NamedEventTest : public plat_test::RuntimeDirTest {
 protected:
  NamedEventTest() : RuntimeDirTest("named-event-test") {}
};

TEST_F(NamedEventTest, ExistsOnlyWhileSomeoneHoldsIt) {
  const std::string name = "Global\\StorageAccessStartSucEventtest";
  Error error;
  EXPECT_FALSE(NamedEvent::exists(name));
  EXPECT_EQ(NamedEvent::open(name, error), nullptr);
  EXPECT_EQ(error.code, ENOENT);
  // Looking for an event makes no runtime directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rt"));
  {
    auto created = NamedEvent::create(name, error);
    ASSERT_NE(created, nullptr) << error.message;
    EXPECT_TRUE(NamedEvent::exists(name));
    auto opened = NamedEvent::open(name, error);
    ASSERT_NE(opened, nullptr);
    // A timeout of 0 polls without blocking. The event is seen through a second object, so the set
    // below has to reach it by way of the shared name.
    EXPECT_EQ(opened->wait(0), NamedEvent::WaitResult::timed_out);
    created->set();
    EXPECT_EQ(opened->wait(0), NamedEvent::WaitResult::signalled);
    created.reset();
    EXPECT_TRUE(NamedEvent::exists(name));  // the opener still holds it
  }
  EXPECT_FALSE(NamedEvent::exists(name));
}

TEST_F(NamedEventTest, SetInAnotherProcessWakesAWaiter) {
  Error error;
  auto event = NamedEvent::create("ready", error);
  ASSERT_NE(event, nullptr) << error.message;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // The fork comes before the starter thread is created, so the child is copied from a process
  // without that thread.
  const pid_t child = fork();
  if (child == 0) {
    char c;
    (void)!read(go[0], &c, 1);
    Error e;
    auto other = NamedEvent::open("ready", e);
    if (other) other->set();
    // _exit skips the test framework's cleanup, which belongs to the parent; the exit code carries
    // the child's result.
    _exit(other ? 0 : 1);
  }
  // The child blocks on the pipe until this byte arrives. Should its set() come before the wait
  // below, the wait still returns signalled.
  std::thread starter([&] { (void)!write(go[1], "x", 1); });
  EXPECT_EQ(event->wait(-1), NamedEvent::WaitResult::signalled);
  starter.join();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(go[0]);
  close(go[1]);
}

TEST_F(NamedEventTest, FileOfADeadHolderIsNotAnEventAndIsReset) {
  Error error;
  const pid_t child = fork();
  if (child == 0) {
    Error e;
    auto event = NamedEvent::create("stale", e);
    if (event) event->set();
    _exit(event ? 0 : 1);  // no destructor runs: the file stays, signalled
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(NamedEvent::exists("stale"));
  auto fresh = NamedEvent::create("stale", error);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->is_set());
}

TEST_F(NamedEventTest, NamesCannotLeaveTheRuntimeDirectory) {
  Error error;
  const std::string path = plat::runtime_object_path("event", "../../x/y", error);
  ASSERT_FALSE(path.empty());
  // Each slash becomes %2F, so the dots stay part of one file name: event, a dot, then
  // ..%2F..%2Fx%2Fy.
  EXPECT_EQ(path, dir_ + "/rt/event...%2F..%2Fx%2Fy");
  EXPECT_TRUE(plat::runtime_object_path("event", "Global\\", error).empty());
}

}  // namespace
