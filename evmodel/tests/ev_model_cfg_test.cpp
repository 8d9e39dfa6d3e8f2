// "evmodel.xml": what a good file yields, every structural error with its
// logged text, the bounds of the values, and the affinity-list rule.
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>

#include "base/gmhelper/gm_file_system_utility.h"
#include "base/markup/gm_markup_stl.h"
#include "corekit/tests/log_capture.h"
#include "corekit/tests/wait_until.h"
#include "evmodel/ev_model_cfg.h"

namespace {

// The cases below edit this text by exact match, so its spacing and attribute order matter: the
// timer cases look for the end of the timer line, the newline and the two spaces before
// local_event. Change the layout here and those patterns have to change with it.
const char* const kGood = R"(<?xml version="1.0"?>
<evmodel>
  <timer count="4"/>
  <local_event>
    <thread affinity_mask="0" count="2"/>
    <thread count="1"/>
  </local_event>
  <net_event>
    <tcp_msg max_msg_len="65536">
      <get_completion_result_threads><thread affinity_mask="0" count="3"/></get_completion_result_threads>
      <post_send_threads><thread count="1"/></post_send_threads>
      <post_receive_threads><thread count="2"/><thread count="5"/></post_receive_threads>
    </tcp_msg>
    <udp_msg max_msg_len="2048">
      <get_completion_result_threads><thread count="4"/></get_completion_result_threads>
      <post_send_threads></post_send_threads>
      <post_receive_threads><thread count="6"/></post_receive_threads>
    </udp_msg>
    <reliable_udp_msg mem_size="2" resend_num="5" resend_start="3" resend_tolerance="7" min_time="9"/>
  </net_event>
</evmodel>
)";

// Swaps the first occurrence only; later ones stay. A pattern that isn't found fails the test and
// the text comes back unchanged, so a case can't quietly run on an unedited file after kGood has
// changed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Parses from memory, without a file or directory. The separate check on setDoc tells a text the
// markup reader refuses from one that parse_document refuses, which matters because most callers
// expect the parse to fail.
bool parse_text(EvModelCfg& cfg, const std::string& text) {
  GMMarkupSTL doc;
  EXPECT_TRUE(doc.setDoc(text));
  return cfg.parse_document(doc);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern_text = (std::filesystem::temp_directory_path() / "evmodel_cfg_XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // writable buffer, not a constant one.
    char* pattern = pattern_text.data();
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // a parse right after it sees the whole text.
  void write(const std::string& text) const { std::ofstream(path_ + "/evmodel.xml") << text; }

 private:
  std::string path_;
};

}  // namespace

TEST(EvModelCfg, GoodFileGivesEveryValue) {
  TempDir dir;
  dir.write(kGood);
  EvModelCfg cfg;
  ASSERT_TRUE(cfg.parse(dir.path().c_str())) << cfg.last_error();
  EXPECT_EQ(cfg.timer_count, 4);
  ASSERT_EQ(cfg.local_event_threads.size(), 2u);
  // The attribute is a list of processor numbers, not a mask: "0" names processor 0, which is bit
  // 0, so the mask is 1. An empty mask is what the absent attribute gives below.
  EXPECT_EQ(cfg.local_event_threads[0].affinity_mask, 1u);
  EXPECT_EQ(cfg.local_event_threads[0].count, 2u);
  EXPECT_EQ(cfg.local_event_threads[1].affinity_mask, 0u);  // absent attribute: empty mask
  EXPECT_EQ(cfg.tcp_max_msg_len, 65536);
  EXPECT_EQ(cfg.tcp_completion_threads.size(), 1u);
  EXPECT_EQ(cfg.tcp_post_send_threads.size(), 1u);
  ASSERT_EQ(cfg.tcp_post_receive_threads.size(), 2u);
  EXPECT_EQ(cfg.tcp_post_receive_threads[1].count, 5u);
  EXPECT_EQ(cfg.udp_max_msg_len, 2048);
  EXPECT_EQ(cfg.udp_completion_threads.size(), 1u);
  // A group must be present but may hold no thread: post_send_threads is empty under udp_msg and
  // the parse still succeeds.
  EXPECT_TRUE(cfg.udp_post_send_threads.empty());
  ASSERT_EQ(cfg.udp_post_receive_threads.size(), 1u);
  EXPECT_EQ(cfg.udp_post_receive_threads[0].count, 6u);
  // mem_size is given in units of 1048576 bytes, so 2 becomes 2097152.
  EXPECT_EQ(cfg.rudp_mem_size, 2u * 1048576u);
  EXPECT_EQ(cfg.rudp_resend_num, 5);
  EXPECT_EQ(cfg.rudp_resend_start, 3);
  EXPECT_EQ(cfg.rudp_resend_tolerance, 7);
  // min_time is multiplied by 1000 on the way in: 9 in the file is 9000 here.
  EXPECT_EQ(cfg.rudp_min_time, 9000);

  // A second parse of the same file starts from empty lists.
  ASSERT_TRUE(cfg.parse(dir.path().c_str()));
  // Lists that were appended to without being cleared would hold 4 entries each by now.
  EXPECT_EQ(cfg.local_event_threads.size(), 2u);
  EXPECT_EQ(cfg.tcp_post_receive_threads.size(), 2u);
  EXPECT_TRUE(cfg.last_error().empty());
}

// Elements are found in order, each after the previous one: a missing or
// misplaced element fails with its own text (spelling as logged).
TEST(EvModelCfg, StructureErrorsNameTheElement) {
  struct Case {
    const char* what;
    std::string text;
    // Compared in full, final full stop included: the texts for the thread groups end without one,
    // the others with one. When net_event stands before local_event the error names net_event,
    // since local_event is found first and the search then goes on from there.
    const char* error;
  } cases[] = {
      {"no timer", replaced(kGood, "<timer count=\"4\"/>", ""), "fail to FindElem timer."},
      {"net_event before local_event",
       "<evmodel><timer count=\"1\"/><net_event/><local_event><thread count=\"1\"/></local_event></evmodel>",
       "fail to FindElem net_event."},
      {"no local_event", replaced(replaced(kGood, "<local_event>", "<other>"), "</local_event>", "</other>"),
       "fail to FindElem local_event."},
      {"no tcp_msg", replaced(replaced(kGood, "<tcp_msg max_msg_len=\"65536\">", "<tcp>"), "</tcp_msg>", "</tcp>"),
       "fail to FindElem tcp_msg."},
      {"tcp groups out of order",
       replaced(replaced(kGood, "<post_send_threads><thread count=\"1\"/></post_send_threads>", ""),
                "<get_completion_result_threads><thread affinity_mask=\"0\" count=\"3\"/>",
                "<post_send_threads/><get_completion_result_threads><thread count=\"3\"/>"),
       "fail to FindElem post_send_threads"},
      {"no post_receive_threads",
       replaced(kGood, "<post_receive_threads><thread count=\"2\"/><thread count=\"5\"/></post_receive_threads>", ""),
       "fail to FindElem post_receive_threads"},
      {"no udp_msg", replaced(replaced(kGood, "<udp_msg max_msg_len=\"2048\">", "<udp>"), "</udp_msg>", "</udp>"),
       "fail to FindElem udp_msg."},
      {"no udp completion group",
       replaced(kGood, "<get_completion_result_threads><thread count=\"4\"/></get_completion_result_threads>", ""),
       "fail to FindElem get_completion_result_threads"},
      {"no reliable_udp_msg", replaced(kGood, "<reliable_udp_msg", "<reliable_udp"),
       "fail to FindElem reliable_udp_msg."},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so that an error left by the previous one can't satisfy the
    // check.
    EvModelCfg cfg;
    EXPECT_FALSE(parse_text(cfg, c.text)) << c.what;
    EXPECT_EQ(cfg.last_error(), c.error) << c.what;
  }
}

// A timer count must lie in 1 to 100 and a UDP length in 0 to 2048, ends included; a TCP length of
// 99999999 passes.
TEST(EvModelCfg, ValueBounds) {
  struct Case {
    const char* what;
    std::string from, to;
    bool ok;
    // The message quotes the attribute's text, not the number read from it: an absent count leaves
    // two spaces in "timer count  is invalid". A negative UDP length gets the same text as one
    // that is too long.
    const char* error;
  } cases[] = {
      {"timer 1", "count=\"4\"/>\n  <local", "count=\"1\"/>\n  <local", true, ""},
      {"timer 100", "count=\"4\"/>\n  <local", "count=\"100\"/>\n  <local", true, ""},
      {"timer 0", "count=\"4\"/>\n  <local", "count=\"0\"/>\n  <local", false, "timer count 0 is invalid"},
      {"timer 101", "count=\"4\"/>\n  <local", "count=\"101\"/>\n  <local", false, "timer count 101 is invalid"},
      {"timer -1", "count=\"4\"/>\n  <local", "count=\"-1\"/>\n  <local", false, "timer count -1 is invalid"},
      {"timer absent", "<timer count=\"4\"/>", "<timer/>", false, "timer count  is invalid"},
      {"udp 2048", "max_msg_len=\"2048\"", "max_msg_len=\"2048\"", true, ""},
      {"udp 0", "max_msg_len=\"2048\"", "max_msg_len=\"0\"", true, ""},
      {"udp 2049", "max_msg_len=\"2048\"", "max_msg_len=\"2049\"", false, "udp msg max len can't exceed 2048"},
      {"udp -1", "max_msg_len=\"2048\"", "max_msg_len=\"-1\"", false, "udp msg max len can't exceed 2048"},
      {"tcp has no bound", "max_msg_len=\"65536\"", "max_msg_len=\"99999999\"", true, ""},
      {"atoi: leading digits", "count=\"4\"/>\n  <local", "count=\"12abc\"/>\n  <local", true, ""},
  };
  for (const Case& c : cases) {
    EvModelCfg cfg;
    EXPECT_EQ(parse_text(cfg, replaced(kGood, c.from, c.to)), c.ok) << c.what;
    EXPECT_EQ(cfg.last_error(), c.error) << c.what;
  }
}

TEST(EvModelCfg, ThreadWithoutCountAddsAnEntryOfZero) {
  EvModelCfg cfg;
  // The bare element still takes its place in the list, so the second thread entry keeps index 1.
  ASSERT_TRUE(parse_text(cfg, replaced(kGood, "<thread affinity_mask=\"0\" count=\"2\"/>", "<thread/>")));
  ASSERT_EQ(cfg.local_event_threads.size(), 2u);
  EXPECT_EQ(cfg.local_event_threads[0].count, 0u);
}

TEST(EvModelCfg, FileLocation) {
  EvModelCfg cfg;
  EXPECT_FALSE(cfg.parse("/nonexistent/dir"));
  EXPECT_EQ(cfg.last_error(), "fail to load /nonexistent/dir/evmodel.xml");

  // No directory: beside the program.
  std::string dir, name;
  ASSERT_TRUE(GMFileSystemUtility::getModuleDir(dir, name, nullptr));
  const std::string path = dir + "/evmodel.xml";
  // The count of 7 differs from the 4 in kGood, which shows that the values came from this file.
  std::ofstream(path) << replaced(kGood, "<timer count=\"4\"/>", "<timer count=\"7\"/>");
  // EXPECT rather than ASSERT, so that a failure still reaches the unlink below and leaves no file
  // beside the program for a later run to pick up.
  EXPECT_TRUE(cfg.parse(nullptr)) << cfg.last_error();
  EXPECT_EQ(cfg.timer_count, 7);
  unlink(path.c_str());
}

TEST(EvModelCfg, AffinityLists) {
  struct Case {
    const char* text;
    // Numbers at or past this count fall on the last processor: with 4 processors "0-2,7" gives
    // bits 0, 1, 2 and 3, which is 0xF. The mask has 64 bits, so "100" of 200 processors ends on
    // bit 63.
    uint32_t processors;
    uint64_t mask;
  } cases[] = {
      {"0-2,7", 4, 0xF},  // 7 lands on the last processor
      {"1,x,3", 4, 0xA},
      {"3-1", 4, 0},
      {"", 4, 0},
      {"-1", 4, 0},
      {"1-", 4, 0},
      {"2", 1, 1},
      {"0-63", 64, ~uint64_t{0}},
      {"5-99999999999", 8, 0xE0},
      {"100", 200, uint64_t{1} << 63},
      {"1,,2", 4, 0x6},
  };
  // Parts that are empty, not numeric, reversed or open at one end add nothing, while the good
  // parts around them still count: "1,x,3" is 2 + 8 = 0xA. A huge upper end is cut to the last
  // processor, so "5-99999999999" of 8 gives bits 5 to 7, 0xE0.
  for (const Case& c : cases) EXPECT_EQ(affinity_list_mask(c.text, c.processors), c.mask) << c.text;
  // The text has 64 digits with the highest processor first, so 0x5 is 61 zeros followed by 101.
  EXPECT_EQ(affinity_mask_text(0x5), std::string(61, '0') + "101");
}

// The failure texts reach the log as error records of the message model.
TEST(EvModelCfg, FailureIsLoggedAsError) {
  // Created before the parse, so that it is already listening when the record is written.
  LogCapture capture;
  EvModelCfg cfg;
  EXPECT_FALSE(parse_text(cfg, replaced(kGood, "max_msg_len=\"2048\"", "max_msg_len=\"4096\"")));
  // Polled instead of checked once, so the record may arrive after parse_document has returned.
  EXPECT_TRUE(wait_until([&] { return capture.find("udp msg max len can't exceed 2048").level == 'E'; }));
}
