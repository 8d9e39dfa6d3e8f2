// The window calls every send stream answers through RenderSlots: which
// slot a window goes to, which of the stream's end and make steps run, and
// what a failing step leaves, under each stream's rules.
#include "avcore/video/render_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace avcore;

namespace {

// Drives RenderSlots through three window calls (showing, removing and mirroring) with tables of
// cases, without a real stream or render. Each case fills fresh slots, builds a FakeStream with
// the end and make results it should give, and passes that stream's callbacks in as the owner. The
// callbacks append to one step list, so a case checks the return code, the windows left in both
// slots and the exact order of steps together. Window handles are plain distinct numbers, with 0
// standing for an empty slot.
constexpr ZRWindowHandle kA = 0xa, kB = 0xb, kC = 0xc;
// A make step that returns kNoRender is expected to reach the caller as kNoMemory, while another
// failure, such as -3, is expected back unchanged.
constexpr int kNoRender = -9996, kNoMemory = -10000, kInvalid = -10001;

// The stream's side: records its steps ("end 1", "make 0", "reshow 0",
// "changed") and fails the ones it is told to.
struct FakeStream {
  FakeStream(int end, int make) : endResult(end), makeResult(make) {}
  std::vector<std::string> steps;
  const int endResult, makeResult;

  // The callbacks hold this object's address, so the stream must stay in place and outlive the
  // call that uses them.
  RenderSlots::Owner Owner() {
    return {"Test", 7,
            [this](int slot) {
              // Recorded before the result is returned, so a failing step still shows up in the
              // list.
              steps.push_back("end " + std::to_string(slot));
              return endResult;
            },
            [this](int slot) {
              steps.push_back("make " + std::to_string(slot));
              return makeResult;
            },
            [this] { steps.push_back("changed"); }};
  }
};

using Steps = std::vector<std::string>;

// Slots showing windows `a` and `b` (0: none) with aspect pair (1, 1).
void Show(RenderSlots* slots, ZRWindowHandle a, ZRWindowHandle b) {
  // Filling the slots takes no owner, so the step list holds only what the tested call did.
  slots->SetWindow(0, a);
  slots->SetWindow(1, b);
  slots->SetAspect(1, 1);
}

// What a call left: the windows shown and the stream's steps.
void ExpectAfter(const RenderSlots& slots, ZRWindowHandle a, ZRWindowHandle b, const FakeStream& stream,
                 const Steps& steps) {
  // Whole lists are compared: a missing, extra or reordered step fails the case, and an empty list
  // means no callback ran.
  EXPECT_EQ(slots.Window(0), a);
  EXPECT_EQ(slots.Window(1), b);
  EXPECT_EQ(stream.steps, steps);
}

TEST(RenderSlots, SetDisplayWindow) {
  using Rules = RenderSlots::ShowRules;
  // Left at its defaults, which the rows expect to carry on after a failing end and to keep the
  // window after a failing make.
  Rules goOn;
  Rules giveUp;
  giveUp.endFailure = RenderSlots::EndFailure::kGiveUp;
  Rules forget;
  forget.makeFailure = RenderSlots::MakeFailure::kForgetWindow;
  struct Row {
    const char* what;
    ZRWindowHandle before[2];
    bool running;
    ZRWindowHandle window;
    int aspx;  // the slots hold aspect pair (1, 1)
    const Rules* rules;
    bool reshow;  // the stream takes a shown window's new aspect pair itself
    int endResult, makeResult;
    int want;
    ZRWindowHandle after[2];
    Steps steps;
  };
  // Take "a failing end gives up": with kA and kB shown, kC targets slot 1, whose end returns -5.
  // The call returns -5, kB stays, and neither "changed" nor "make 1" follows. Under the default
  // rules the same -5 is dropped, kC takes the slot and the result is 0.
  const Row rows[] = {
      {"null window", {0, 0}, true, 0, 1, &goOn, false, 0, 0, kInvalid, {0, 0}, {}},
      {"shown with this pair already", {kA, 0}, true, kA, 1, &goOn, false, 0, 0, 0, {kA, 0}, {}},
      {"stopped: the first empty slot", {0, kB}, false, kA, 1, &goOn, false, 0, 0, 0, {kA, kB}, {"changed"}},
      {"stopped, both taken: kept nowhere", {kA, kB}, false, kC, 1, &goOn, false, 0, 0, 0, {kA, kB}, {}},
      {"running: slot 0 when empty", {0, 0}, true, kA, 1, &goOn, false, 0, 0, 0, {kA, 0},
       {"end 0", "changed", "make 0"}},
      {"running: slot 1 beside slot 0", {kA, 0}, true, kB, 1, &goOn, false, 0, 0, 0, {kA, kB},
       {"end 1", "changed", "make 1"}},
      {"running, both taken: replaces slot 1", {kA, kB}, true, kC, 1, &goOn, false, 0, 0, 0, {kA, kC},
       {"end 1", "changed", "make 1"}},
      {"running: slot 0's window with a new pair is made again", {kA, kB}, true, kA, 2, &goOn, false, 0, 0, 0,
       {kA, kB}, {"end 0", "changed", "make 0"}},
      {"a new pair taken by the stream", {kA, kB}, true, kB, 2, &goOn, true, 0, 0, 0, {kA, kB}, {"reshow 1"}},
      {"a failing end goes on", {kA, kB}, true, kC, 1, &goOn, false, -5, 0, 0, {kA, kC},
       {"end 1", "changed", "make 1"}},
      {"a failing end gives up", {kA, kB}, true, kC, 1, &giveUp, false, -5, 0, -5, {kA, kB}, {"end 1"}},
      {"no render: the window kept", {0, 0}, true, kA, 1, &goOn, false, 0, kNoRender, kNoMemory, {kA, 0},
       {"end 0", "changed", "make 0"}},
      {"no render: the window forgotten", {0, 0}, true, kA, 1, &forget, false, 0, kNoRender, kNoMemory, {0, 0},
       {"end 0", "changed", "make 0", "changed"}},
      {"a failing start's code", {0, 0}, true, kA, 1, &goOn, false, 0, -3, -3, {kA, 0},
       {"end 0", "changed", "make 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RenderSlots slots;
    Show(&slots, row.before[0], row.before[1]);
    FakeStream stream(row.endResult, row.makeResult);
    // Copied because rows share the rule objects through pointers; a reshow set on the original
    // would leak into later rows.
    Rules rules = *row.rules;
    if (row.reshow) rules.reshow = [&](int slot) {
      stream.steps.push_back("reshow " + std::to_string(slot));
      return 0;
    };
    // The row's one number serves as both halves of the pair, so 1 matches the (1, 1) already held
    // and 2 asks for (2, 2).
    EXPECT_EQ(slots.SetDisplayWindow(row.window, row.aspx, row.aspx, row.running, stream.Owner(), rules), row.want);
    ExpectAfter(slots, row.after[0], row.after[1], stream, row.steps);
  }
}

TEST(RenderSlots, RemoveDisplayWindow) {
  struct Row {
    const char* what;
    ZRWindowHandle window;
    int endResult;
    int want;
    ZRWindowHandle after[2];
    Steps steps;
  };
  // The window is expected to go even when its end fails: removing kA with -5 returns -5, yet slot
  // 0 is empty and "changed" still follows. kB stays in slot 1 and does not move down.
  const Row rows[] = {
      {"null window", 0, 0, kInvalid, {kA, kB}, {}},
      {"not shown", kC, 0, kInvalid, {kA, kB}, {}},
      {"shown", kB, 0, 0, {kA, 0}, {"end 1", "changed"}},
      {"a failing end: forgotten all the same", kA, -5, -5, {0, kB}, {"end 0", "changed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RenderSlots slots;
    Show(&slots, kA, kB);
    FakeStream stream(row.endResult, 0);
    EXPECT_EQ(slots.RemoveDisplayWindow(row.window, stream.Owner()), row.want);
    ExpectAfter(slots, row.after[0], row.after[1], stream, row.steps);
  }
}

TEST(RenderSlots, SetIsMirror) {
  struct Row {
    const char* what;
    bool running;
    int endResult, makeResult;
    int want;
    Steps steps;
  };
  // The windows stay the same, so no row expects "changed". Slots are handled one after the other,
  // end then make, and the first failure stops the call: with slot 0 failing, slot 1 sees no step
  // at all.
  const Row rows[] = {
      {"stopped: nothing made", false, 0, 0, 0, {}},
      {"each shown window made again", true, 0, 0, 0, {"end 0", "make 0", "end 1", "make 1"}},
      {"a failing end", true, -5, 0, -5, {"end 0"}},
      {"no render", true, 0, kNoRender, kNoMemory, {"end 0", "make 0"}},
      {"a failing start's code", true, 0, -3, -3, {"end 0", "make 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RenderSlots slots;
    Show(&slots, kA, kB);
    FakeStream stream(row.endResult, row.makeResult);
    EXPECT_EQ(slots.SetIsMirror(1, row.running, stream.Owner()), row.want);
    // Both windows must remain in every row, including those where an end or make fails.
    ExpectAfter(slots, kA, kB, stream, row.steps);
  }
}

}  // namespace
