// The main window's mailbox: work sent before the window exists waits for
// it, in order; work sent while it is open runs on its thread; after it
// closed, work is dropped until another window opens.
#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <string>
#include <thread>
#include <vector>

#include "player/core/tests/test_app.h"
#include "player/core/window_mailbox.h"

namespace {

struct Window : QObject {
  std::vector<std::string> done;
  std::vector<bool> on_own_thread;
};

using Mailbox = WindowMailbox<Window>;

// Posts `what` from a thread of its own, as the feed's threads do.
bool post_from_feed(Mailbox& mailbox, const std::string& what,
                    Qt::EventPriority priority = Qt::NormalEventPriority) {
  bool sent = false;
  std::thread feed([&] {
    sent = mailbox.post(
        [what](Window* window) {
          window->done.push_back(what);
          window->on_own_thread.push_back(QThread::currentThread() == window->thread());
        },
        Qt::AutoConnection, priority);
  });
  feed.join();
  return sent;
}

TEST(WindowMailbox, WorkBeforeTheWindowWaitsForItInOrderAndRunsOnItsThread) {
  player_test::app();
  Mailbox mailbox;
  EXPECT_TRUE(post_from_feed(mailbox, "buffering"));
  EXPECT_TRUE(post_from_feed(mailbox, "failed"));

  Window window;
  mailbox.open(&window);
  EXPECT_TRUE(window.done.empty());  // from the event loop, not inside open()
  EXPECT_TRUE(post_from_feed(mailbox, "later"));
  ASSERT_TRUE(player_test::run_until([&] { return window.done.size() == 3; }, 10000));
  EXPECT_EQ(window.done, (std::vector<std::string>{"buffering", "failed", "later"}));
  EXPECT_EQ(window.on_own_thread, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(mailbox.window(), &window);
}

TEST(WindowMailbox, AfterCloseWorkIsDroppedUntilAnotherWindowOpens) {
  player_test::app();
  Mailbox mailbox;
  Window first;
  mailbox.open(&first);
  Window other;
  mailbox.close(&other);  // not the open window: nothing changes
  EXPECT_EQ(mailbox.window(), &first);
  mailbox.close(&first);
  EXPECT_EQ(mailbox.window(), nullptr);
  EXPECT_FALSE(post_from_feed(mailbox, "late"));

  Window second;
  mailbox.open(&second);
  EXPECT_TRUE(post_from_feed(mailbox, "next"));
  ASSERT_TRUE(player_test::run_until([&] { return second.done.size() == 1; }, 10000));
  EXPECT_TRUE(first.done.empty());
  EXPECT_EQ(second.done, (std::vector<std::string>{"next"}));
}

// A window request sent while reports wait for the window's thread runs
// before them, held ones too; each priority keeps its own order.
TEST(WindowMailbox, WorkOfAHigherPriorityGoesAheadOfWaitingWork) {
  player_test::app();
  Mailbox mailbox;
  EXPECT_TRUE(post_from_feed(mailbox, "held report"));
  EXPECT_TRUE(post_from_feed(mailbox, "held request", Qt::HighEventPriority));
  Window window;
  mailbox.open(&window);
  EXPECT_TRUE(post_from_feed(mailbox, "report"));
  EXPECT_TRUE(post_from_feed(mailbox, "progress"));
  EXPECT_TRUE(post_from_feed(mailbox, "request", Qt::HighEventPriority));
  EXPECT_TRUE(post_from_feed(mailbox, "layout", Qt::HighEventPriority));
  ASSERT_TRUE(player_test::run_until([&] { return window.done.size() == 6; }, 10000));
  EXPECT_EQ(window.done, (std::vector<std::string>{"held request", "request", "layout", "held report", "report",
                                                   "progress"}));
}

TEST(WindowMailbox, HoldsABoundedAmount) {
  player_test::app();
  Mailbox mailbox;
  int ran = 0;
  for (size_t i = 0; i < Mailbox::kMaxHeld; ++i) ASSERT_TRUE(mailbox.post([&ran](Window*) { ++ran; }));
  EXPECT_FALSE(mailbox.post([&ran](Window*) { ++ran; }));

  Window window;
  mailbox.open(&window);
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, static_cast<int>(Mailbox::kMaxHeld));
}

}  // namespace
