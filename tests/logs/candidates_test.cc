// Which files of a log folder are due for sending, on ordinary and hostile trees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logs/upload.h"
#include "tests/logs/files.h"

namespace orvel::logs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::set_mtime;
using testing::sized_file;
using testing::TempDir;
using ::testing::UnorderedElementsAreArray;
using testing::write_file;

// A fixed present passed as `now`, so results don't follow the wall clock.
constexpr double NOW = 1.7e9;
constexpr double OLD = NOW - 3600;  // long quiet

// Each test gets a fresh TempDir; names() runs candidates() on it and strips the folder prefix,
// checking that every result lies inside the folder.
class CandidatesTest : public ::testing::Test {
 protected:
  // Names of the candidates relative to the folder.
  std::vector<std::string> names(double since = 0, const Sent& sent = {}, double now = NOW) {
    std::vector<std::string> out;
    const std::string prefix = dir_.path().string() + "/";
    for (const auto& p : candidates(dir_.path(), since, sent, now)) {
      const std::string text = p.string();
      // rfind with position 0 tests for the prefix at the start only; without it, substr would cut
      // a wrong name out of a path from elsewhere.
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      out.push_back(text.substr(prefix.size()));
    }
    return out;
  }
  // The defaults give a non-empty file that was last written an hour before NOW.
  void log(const std::string& name, double mtime = OLD, const std::string& bytes = "data") {
    write_file(dir_ / name, bytes, mtime);
  }
  TempDir dir_;
};

// Expects .ulg, .bin and .tlog in any case, including hidden files and files in hidden folders, at
// any depth; a bare suffix (".ulg", "sub/.BIN") or extra text after it is refused.
TEST_F(CandidatesTest, OnlyLogSuffixesInAnyCaseAtAnyDepth) {
  for (const std::string name :
       {"FLIGHT.ULG", "a.Bin", "x.TLOG", ".hidden.ulg", "2024/05/01/deep.ulg", ".d/in_dot_dir.bin"})
    log(name);
  for (const std::string name : {"a.ulg.tmp", "notes.txt", ".ulg", "ulg", "x.ulgx", "sub/.BIN"})
    log(name);
  EXPECT_THAT(names(), UnorderedElementsAreArray({"FLIGHT.ULG", "a.Bin", "x.TLOG", ".hidden.ulg",
                                                  "2024/05/01/deep.ulg", ".d/in_dot_dir.bin"}));
}

TEST_F(CandidatesTest, SizeAndTimeLimits) {
  log("empty.ulg", OLD, "");
  sized_file(dir_ / "max.ulg", MAX_BYTES, OLD);
  sized_file(dir_ / "over.ulg", MAX_BYTES + 1, OLD);
  EXPECT_THAT(names(), ElementsAre("max.ulg"));

  // With since 500 and now 1000, quiet.ulg (10 s old) is expected and writing.ulg (9.5 s old) is
  // not; at_since.ulg, whose time equals `since`, counts, but 499.5 does not.
  TempDir other;
  write_file(other / "quiet.ulg", "x", 990.0);
  write_file(other / "writing.ulg", "x", 990.5);
  write_file(other / "at_since.ulg", "x", 500.0);
  write_file(other / "before_since.ulg", "x", 499.5);
  std::vector<std::string> got;
  for (const auto& p : candidates(other.path(), 500.0, {}, 1000.0))
    got.push_back(p.filename().string());
  EXPECT_THAT(got, ElementsAre("at_since.ulg", "quiet.ulg"));
}

// Sent keys are path_text() paths, and the values are [size, whole seconds]. OLD is a whole
// number, so a.ulg at OLD+0.75 still matches [4, OLD] and is skipped. b.ulg falls in the next
// second and c.ulg has 4 bytes against 3, so both are sent again.
TEST_F(CandidatesTest, RememberedFilesAreSkippedUntilTheyChange) {
  log("a.ulg", OLD + 0.75, "1234");
  log("b.ulg", OLD + 1, "1234");
  log("c.ulg", OLD + 2, "1234");
  log("d.ulg", OLD + 3, "1234");
  const auto key = [&](const std::string& n) { return path_text(dir_.path() / n); };
  const auto whole = static_cast<std::int64_t>(OLD);
  Sent sent;
  sent.set(key("a.ulg"), Json::array({4, whole}));      // truncated time
  sent.set(key("b.ulg"), Json::array({4, whole}));      // moved to another second
  sent.set(key("c.ulg"), Json::array({3, whole + 2}));  // grew by one byte
  sent.set(key("d.ulg"), Json("garbage"));              // not understood: sent again
  EXPECT_THAT(names(0, sent), ElementsAre("b.ulg", "c.ulg", "d.ulg"));
  // A state file may hold the time as a real.
  sent.set(key("c.ulg"), Json::array({4, static_cast<double>(whole + 2)}));
  EXPECT_THAT(names(0, sent), ElementsAre("b.ulg", "d.ulg"));
}

// Written in an order unlike their times, so the expected order comes from the times alone.
TEST_F(CandidatesTest, OldestFirst) {
  log("thirty.ulg", 30.0);
  log("ten.ulg", 10.0);
  log("twenty.ulg", 20.0);
  EXPECT_THAT(names(), ElementsAre("ten.ulg", "twenty.ulg", "thirty.ulg"));
}

TEST_F(CandidatesTest, FolderPathIsNormalisedInTheResultAndTheMemory) {
  log("sub/a.ulg");
  const std::string plain = dir_.path().string();
  // Every spelling must give one result; the three without ".." must also give the plain path,
  // both as a path and as the memory key.
  for (const std::string& folder : {plain + "/", plain + "//", plain + "/./", plain + "/sub/.."}) {
    const auto got = candidates(folder, 0, {}, NOW);
    ASSERT_EQ(got.size(), 1u) << folder;
    if (folder.find("..") == std::string::npos) {
      EXPECT_EQ(got[0].string(), plain + "/sub/a.ulg") << folder;
      EXPECT_EQ(path_text(got[0]), plain + "/sub/a.ulg");
    }
  }
  // The log folder itself may be a link (to a card, say); the paths keep the link's name.
  TempDir other;
  // The result keeps the link's name "current" and not the folder it points to.
  fs::create_directory_symlink(dir_.path(), other / "current");
  const auto linked = candidates(other / "current", 0, {}, NOW);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].string(), (other / "current").string() + "/sub/a.ulg");
}

TEST_F(CandidatesTest, HostileTree) {
  TempDir outside;
  write_file(outside / "elsewhere.ulg", "outside log", OLD + 0.5);
  write_file(outside / "dir/inner.ulg", "outside dir", OLD);

  log("real.ulg", OLD);
  // Links: a loop back to the folder, a folder outside, a log outside, nowhere, and a loop.
  fs::create_directory_symlink(dir_.path(), dir_ / "loop");
  fs::create_directory_symlink(outside / "dir", dir_ / "outdir.ulg");
  fs::create_directory_symlink(outside / "dir", dir_ / "outdir");
  fs::create_symlink(outside / "elsewhere.ulg", dir_ / "link_out.ulg");
  // A file deleted after the listing looks like this to the status read.
  fs::create_symlink(dir_ / "gone.ulg", dir_ / "dangling.ulg");
  fs::create_symlink(dir_ / "self.ulg", dir_ / "self.ulg");
  // Names the platform and the state file must survive.
  log("quote\"d.ulg", OLD + 1);
  log("line\nbreak.ulg", OLD + 2);
  log("bytes\xff\xfe.ulg", OLD + 3);
  // Not regular files.
  fs::create_directory(dir_ / "folder.ulg");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.ulg").c_str(), 0600), 0);

  // Links to folders, loops, dangling links, a folder and a pipe are left out, and nothing under
  // outside/dir is reached. link_out.ulg sorts between real.ulg (OLD) and quote"d.ulg (OLD+1),
  // which matches its target's time of OLD+0.5.
  EXPECT_THAT(names(), ElementsAre("real.ulg", "link_out.ulg", "quote\"d.ulg", "line\nbreak.ulg",
                                   "bytes\xff\xfe.ulg"));
  // path_text() turns each of the two bytes that are not UTF-8 into U+FFFD, which is three bytes
  // apiece.
  EXPECT_EQ(path_text(dir_ / "bytes\xff\xfe.ulg"),
            dir_.path().string() + "/bytes\xef\xbf\xbd\xef\xbf\xbd.ulg");
}

TEST_F(CandidatesTest, FoldersThatCannotBeReadArePassedOver) {
  log("open/a.ulg");
  log("closed/b.ulg");
  log("closed/deeper/c.ulg");
  // The top folder is opened to group and others so that the unprivileged child can enter it,
  // while "closed" and all below it stay unreadable.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(dir_ / "closed", fs::perms::none);
  EXPECT_TRUE(testing::as_unprivileged([&] {
    const auto got = names();
    if (got == std::vector<std::string>{"open/a.ulg"}) return true;
    // Only the exit status leaves the child, so the names it found are printed to stderr.
    for (const auto& n : got) std::fprintf(stderr, "candidate: %s\n", n.c_str());
    return false;
  }));
}

// Both a missing path and a path to a plain file give an empty list, not an error.
TEST_F(CandidatesTest, MissingFolderHasNoCandidates) {
  EXPECT_THAT(candidates(dir_ / "nope", 0, {}, NOW), IsEmpty());
  log("file.ulg");
  EXPECT_THAT(candidates(dir_ / "file.ulg", 0, {}, NOW), IsEmpty());
}

TEST_F(CandidatesTest, TenThousandFilesComeBackSorted) {
  std::vector<std::string> expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "d" + std::to_string(i % 10) + "/" + std::to_string(i) + ".ulg";
    // Times in an order unlike the names'.
    log(name, OLD - static_cast<double>((i * 7919) % 10000));
  }
  Sent sent;
  const auto got = candidates(dir_.path(), 0, sent, NOW);
  ASSERT_EQ(got.size(), 10000u);
  std::vector<double> times;
  for (const auto& p : got)
    times.push_back(static_cast<double>(fs::last_write_time(p).time_since_epoch().count()));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

}  // namespace
}  // namespace orvel::logs
