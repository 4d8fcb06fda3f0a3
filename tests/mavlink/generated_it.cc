// The committed MAVLink code is exactly what the generator makes: regenerate it into a
// temporary folder and compare byte for byte.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/testkit/testkit.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

TEST(GeneratedMavlink, RegeneratingChangesNothing) {
  // The check needs the mavlink-mappings package under tools/node and a working node binary;
  // without either, the test skips rather than fails.
  const std::string tools = testkit::source_dir() + "/tools/node";
  if (!fs::exists(tools + "/node_modules/mavlink-mappings"))
    GTEST_SKIP() << "mavlink-mappings is not installed in tools/node (scripts/install-deps runs "
                    "`npm ci` there); skipping the regeneration check";
  if (std::system("node --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed; skipping the regeneration check";

  // mkdtemp fills in the trailing XXXXXX in place, which is why the string's own writable buffer
  // is passed; a null result means no folder was made.
  std::string dir = (fs::temp_directory_path() / "orvel-generated-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const fs::path out = dir;
  const std::string command = "node " + tools + "/gen-mavlink-table.js " + out.string() + " > " +
                              (out / "log.txt").string() + " 2>&1";
  // Generator output and errors go to log.txt in the temp folder, and that log is shown only when
  // the command exits non-zero.
  ASSERT_EQ(std::system(command.c_str()), 0) << testkit::read_file((out / "log.txt").string());

  const fs::path committed = fs::path(testkit::source_dir()) / "mavlink" / "generated";
  size_t files = 0;
  // Each committed file must have a generated twin with identical bytes; the second loop catches
  // generated files that were never committed.
  for (const auto& entry : fs::directory_iterator(committed)) {
    ++files;
    const fs::path made = out / "mavlink" / "generated" / entry.path().filename();
    ASSERT_TRUE(fs::exists(made)) << made << " was not generated";
    EXPECT_TRUE(testkit::read_file(made.string()) == testkit::read_file(entry.path().string()))
        << entry.path() << " differs from what tools/node/gen-mavlink-table.js makes now";
  }
  for (const auto& entry : fs::directory_iterator(out / "mavlink" / "generated"))
    EXPECT_TRUE(fs::exists(committed / entry.path().filename()))
        << entry.path().filename() << " is generated but not committed";
  // An empty committed folder would pass both loops, so at least one file is required.
  EXPECT_GT(files, 0u);
  fs::remove_all(out);
}

}  // namespace
}  // namespace orvel
