// The program's switches for the fixed folders and the damaged files: what
// they fill in, and the values they refuse with a message.
#include "tools/storage-service/service_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  ParseOutcome outcome;
  ServiceOptions options;
  std::string error;
};

// Puts a program name at index 0, as in a real argv, so the switches start at index 1. The vector
// is taken by value because it is changed here.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "storage-service");
  Parsed p{};
  bool pipe_given = false;
  p.outcome = parse_service_options(static_cast<int>(args.size()), args.data(), p.options, p.error, pipe_given);
  return p;
}

TEST(ServiceOptions, DamagedAndSsBaseAreTaken) {
  // The two --damaged values stand apart to show that the switch adds to a list and keeps its
  // order, while "/dir/b c.bin" shows that a space does not split a path.
  const Parsed p = parse({"--damaged", "/a.bin", "--ss-base", "/srv/ss", "--damaged", "/dir/b c.bin", "--no-monitor"});
  ASSERT_EQ(p.outcome, ParseOutcome::run) << p.error;
  EXPECT_EQ(p.options.faults.damaged_files, (std::vector<std::string>{"/a.bin", "/dir/b c.bin"}));
  EXPECT_EQ(p.options.ss_base, "/srv/ss");
  EXPECT_FALSE(p.options.monitor_block);
  // The last --ss-base wins; nothing given keeps the defaults.
  EXPECT_EQ(parse({"--ss-base", "/one", "--ss-base", "/two"}).options.ss_base, "/two");
  const Parsed none = parse({});
  EXPECT_EQ(none.outcome, ParseOutcome::run);
  EXPECT_TRUE(none.options.ss_base.empty());
  EXPECT_TRUE(none.options.faults.damaged_files.empty());
  EXPECT_TRUE(none.options.monitor_block);
}

TEST(ServiceOptions, BadValuesAreRefusedWithAMessage) {
  struct Case {
    std::vector<const char*> args;
    const char* message;  // part of the error text
  };
  // A switch that ends the list has no value and gets a different message from one followed by an
  // empty string. In the last case a good --damaged comes first, and the missing value after it
  // must still fail the whole parse.
  const Case cases[] = {
      {{"--damaged"}, "--damaged: unknown option or missing value"},
      {{"--damaged", ""}, "--damaged: empty path"},
      {{"--ss-base"}, "--ss-base: unknown option or missing value"},
      {{"--ss-base", ""}, "--ss-base: expected an absolute directory"},
      {{"--ss-base", "relative/base"}, "--ss-base: expected an absolute directory"},
      {{"--damaged", "/ok.bin", "--ss-base"}, "--ss-base: unknown option or missing value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, ParseOutcome::error);
    // Looks for the text anywhere in the error, so wording around it may change.
    EXPECT_NE(p.error.find(c.message), std::string::npos) << p.error;
  }
}

}  // namespace
