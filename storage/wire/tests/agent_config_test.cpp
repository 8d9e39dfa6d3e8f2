/*
 * Checks how AgentConfig finds and reads block_agent.cfg. Each test that calls parse() first
 * writes a small text into its own temporary directory and passes that directory in. The table
 * test uses a new AgentConfig per row and compares the return value, m_parsed, last_error() and
 * standard output before it looks at single settings. The other tests cover repeated parse() calls
 * on one object and the order of the candidate paths.
 */
#include "base/testing/temp_dir.h"
#include "storage/wire/agent_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/process.h"

namespace {

class AgentConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = base_test::temp_dir_pattern("agent-config-test");
    // mkdtemp replaces the pattern's trailing X characters in place, so it gets the string's own
    // buffer. On failure dir_ stays empty and gtest skips the test body.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf " + dir_;
    (void)!system(command.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // parse() opens it. A second call replaces the earlier text.
  void write(const std::string& text) { std::ofstream(dir_ + "/block_agent.cfg") << text; }
  std::string dir_;
};

// ConnetionNumber 4, CONCURRENT_PACKET_NUM 3 and NOTIFY_THREAD_NUM 2 come back in the full-file
// row, so changing a value here means changing the checks there.
const char* kRemote =
    R"(<RemoteConnection Protocol="TCP"><TCP LocalIp="" ConnetionNumber="4" OutstandingTask="5" MaxQueuedTask="6" )"
    R"(WORK_THREAD_NUM="1" CONCURRENT_THREAD_NUM="2" CONCURRENT_PACKET_NUM="3" POST_CP_THREAD_NUM="0" NOTIFY_THREAD_NUM="2"/></RemoteConnection>)";
// This is a printf format with one %s for RecycleTime; a literal percent sign added here would
// have to be doubled.
const char* kShareMem =
    R"(<ShareMemManage BatchReleaseSM="true" RecycleTime="%s"><Handle Save="true" Prefetch="false" Recycle="true"/>)"
    R"(<View Save="true" BigView="true" Recycle="false"/><FileView/></ShareMemManage>)";

std::string share_mem(const char* recycle) {
  char text[512];
  std::snprintf(text, sizeof(text), kShareMem, recycle);
  return text;
}

// The inner text is inserted without escaping, so it must already be well-formed XML. The default
// version is the one that parse() accepts.
std::string doc(const std::string& inner, const char* version = "4.1") {
  return std::string("<StorageAccessAgent Version=\"") + version + "\">" + inner + "</StorageAccessAgent>";
}

struct Fixture {
  std::string name;
  std::string text;
  bool ok;
  std::string error;  // expected last_error(), "" for silent failures and success
  // Null when the result and the message say enough; the loop tests it first, because calling an
  // empty std::function throws.
  std::function<void(const AgentConfig&)> check;
};

TEST_F(AgentConfigTest, FixtureTable) {
  // The version found is appended right behind the last colon, so a file without a Version
  // attribute ends the message there.
  const std::string need = "AgentConfig::parse->the version of block_agent.cfg does not match. need version:4.1 but this is version:";
  // Each row that expects success includes this element, because a root element alone is refused.
  const std::string local = R"(<LocalConnetion ConnectionName="sa1" ConnetionNumber="3"/>)";
  // The two ExpireType rows belong together: the low byte counts, so 259 = 256 + 3 is accepted as
  // 3, while 4 is refused with a message. A row that fails with an empty error text expects
  // parse() to fail silently.
  const Fixture fixtures[] = {
      {"full file", doc(R"(<StorageAccessFilePath AutoStartSA="true">/opt/sa/storage-service</StorageAccessFilePath>)" +
                        share_mem("500") + local + kRemote + R"(<FaultTolerant BlockThreshould="10" TaskThreshould="20"/>)" +
                        R"(<DefaultStorageStrategy OnlyInCache="true" ExpireType="2" ExpirePeriod="-5" ExpiredAccess="false"/>)" +
                        R"(<Debug warning_time="50" error_time="90"/>)"),
       true, "", [](const AgentConfig& c) {
         EXPECT_TRUE(c.m_auto_start_sa);
         EXPECT_EQ(c.m_sa_file_path, "/opt/sa/storage-service");
         EXPECT_TRUE(c.m_batch_release_sm);
         // 1000 is the floor: an empty RecycleTime ends there too, while -1 becomes 4294967295 as
         // an unsigned number and stays above it.
         EXPECT_EQ(c.m_recycle_time, 1000u);  // 500 is raised
         EXPECT_TRUE(c.m_handle_save && c.m_handle_recycle && c.m_view_big_view);
         EXPECT_FALSE(c.m_handle_prefetch || c.m_view_recycle);
         EXPECT_EQ(c.m_connection_name, "sa1");
         EXPECT_EQ(c.m_local_connection_number, 3u);
         EXPECT_EQ(c.m_protocol, 2u);
         EXPECT_EQ(c.m_tcp_connection_number, 4u);
         EXPECT_EQ(c.m_tcp_concurrent_packet_num, 3u);
         EXPECT_EQ(c.m_tcp_notify_thread_num, 2u);
         EXPECT_EQ(c.m_block_threshold, 10u);
         EXPECT_EQ(c.m_task_threshold, 20u);
         EXPECT_TRUE(c.m_only_in_cache);
         EXPECT_EQ(c.m_expire_type, 2);
         EXPECT_EQ(c.m_expire_period, -5);
         EXPECT_FALSE(c.m_expired_access);
         EXPECT_EQ(c.m_warning_time, 50u);
         EXPECT_EQ(c.m_error_time, 90u);
       }},
      {"version 4.10", doc(local, "4.10"), false, need + "4.10", nullptr},
      {"version with a leading blank", doc(local, " 4.1"), false, need + " 4.1", nullptr},
      {"no version", "<StorageAccessAgent>" + local + "</StorageAccessAgent>", false, need, nullptr},
      {"root only", doc(""), false, "", nullptr},
      {"root and local connection only", doc(local), true, "", [](const AgentConfig& c) {
         // Without a RemoteConnection element the protocol stays 0 and the TCP settings keep their
         // defaults, here 100 connections.
         EXPECT_EQ(c.m_protocol, 0u);
         EXPECT_EQ(c.m_tcp_connection_number, 100u);
         EXPECT_EQ(c.m_recycle_time, 10000u);  // no ShareMemManage
         EXPECT_TRUE(c.m_expired_access);
         EXPECT_EQ(c.m_expire_period, -1);
       }},
      {"recycle time -1 wraps", doc(share_mem("-1") + local), true, "",
       [](const AgentConfig& c) { EXPECT_EQ(c.m_recycle_time, 0xFFFFFFFFu); }},
      {"recycle time missing", doc(share_mem("") + local), true, "",
       [](const AgentConfig& c) { EXPECT_EQ(c.m_recycle_time, 1000u); }},
      {"no View", doc(R"(<ShareMemManage><Handle/><FileView/></ShareMemManage>)" + local), false,
       "AgentConfig::parse->配置项StorageAccessAgent\\ShareMemManage\\View不存在", nullptr},
      {"expire type 259 is 3", doc(local + R"(<DefaultStorageStrategy OnlyInCache="false" ExpireType="259" ExpirePeriod="7" ExpiredAccess="true"/>)"),
       true, "", [](const AgentConfig& c) { EXPECT_EQ(c.m_expire_type, 3); }},
      {"expire type 4", doc(local + R"(<DefaultStorageStrategy OnlyInCache="false" ExpireType="4" ExpirePeriod="7" ExpiredAccess="true"/>)"),
       false, "AgentConfig::parse DefaultStorageStrategy -> ExpireType value error", nullptr},
      {"protocol in lower case", doc(local + R"(<RemoteConnection Protocol="tcp"/>)"), true, "",
       [](const AgentConfig& c) { EXPECT_EQ(c.m_protocol, 0u); }},
      // Forward search: LocalConnetion is found first, and RemoteConnection,
      // which stands before it, is then no longer seen.
      {"remote before local", doc(std::string(kRemote) + local), true, "", [](const AgentConfig& c) {
         EXPECT_EQ(c.m_connection_name, "sa1");
         EXPECT_EQ(c.m_protocol, 0u);
         EXPECT_EQ(c.m_tcp_connection_number, 100u);
       }},
      {"IB with empty MinRcvTimes",
       doc(local + R"(<RemoteConnection Protocol="IB"><IB ConnetionNumber="1" OutstandingTask="1" MaxQueuedTask="1" MinRcvTimes="" WORK_THREAD_NUM="1" NOTIFY_THREAD_NUM="1"/></RemoteConnection>)"),
       false, "", nullptr},
      {"AutoStartSA True counts as false", doc(R"(<StorageAccessFilePath AutoStartSA="True"></StorageAccessFilePath>)" + local),
       true, "", [](const AgentConfig& c) {
         // With auto start off, an empty program path is accepted; the next row has the exact text
         // "true" and the same empty path, and fails.
         EXPECT_FALSE(c.m_auto_start_sa);
         EXPECT_EQ(c.m_sa_file_path, "");
       }},
      {"auto start without a program", doc(R"(<StorageAccessFilePath AutoStartSA="true"></StorageAccessFilePath>)" + local),
       false, "", nullptr},
      {"not XML", "<StorageAccessAgent Version=\"4.1\">", false, "fail to load config", nullptr},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    write(f.text);
    // A new object for each row is required: after one success parse() would return true without
    // reading the next text.
    AgentConfig config;
    // gtest allows one stdout capture at a time, so nothing may leave the loop body between this
    // line and GetCapturedStdout().
    testing::internal::CaptureStdout();
    EXPECT_EQ(config.parse(dir_.c_str()), f.ok);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(config.m_parsed, f.ok);
    EXPECT_EQ(config.last_error(), f.error);
    // Only the version message is also printed.
    EXPECT_EQ(printed, f.error.rfind(need, 0) == 0 ? f.error + "\n" : "");
    if (f.check) f.check(config);
  }
}

TEST_F(AgentConfigTest, ParsedIsFinalAndFailureCanBeRetried) {
  AgentConfig config;
  // Version 4.0 is refused, which leaves the object unparsed, so the next call reads the file
  // again.
  write(doc("", "4.0"));
  EXPECT_FALSE(config.parse(dir_.c_str()));
  write(doc(R"(<LocalConnetion ConnectionName="a" ConnetionNumber="1"/>)"));
  EXPECT_TRUE(config.parse(dir_.c_str()));
  EXPECT_TRUE(config.parse("/nonexistent"));  // not read again
  EXPECT_EQ(config.m_connection_name, "a");
}

TEST_F(AgentConfigTest, SearchOrder) {
  // Adding 1 keeps the slash: "/a/b/test" gives "/a/b/", to which the file name can be appended
  // directly.
  const std::string program_dir = plat::executable_path().substr(0, plat::executable_path().rfind('/') + 1);
  const auto with_slash = AgentConfig::config_paths("/cfg/");
  // libBlockAgent.so is not loaded in this program: its candidate is skipped.
  ASSERT_EQ(with_slash.size(), 2u);
  EXPECT_EQ(with_slash[0], "/cfg/block_agent.cfg");
  EXPECT_EQ(with_slash[1], program_dir + "block_agent.cfg");
  EXPECT_EQ(AgentConfig::config_paths("/cfg")[0], "/cfg/block_agent.cfg");
  EXPECT_EQ(AgentConfig::config_paths("C:\\cfg\\")[0], "C:/cfg/block_agent.cfg");  // separators made forward
  // A null directory drops its candidate from the list and leaves one.
  EXPECT_EQ(AgentConfig::config_paths(nullptr).size(), 1u);

  // A candidate that is not well-formed XML is passed over.
  AgentConfig config;
  // The search goes on to the program's directory after this text, so the expected failure needs
  // that no valid block_agent.cfg lies beside the test program.
  write("not xml at all");
  EXPECT_FALSE(config.parse(dir_.c_str()));
  EXPECT_EQ(config.last_error(), "fail to load config");
}

}  // namespace
