// The log module on a fake clock: claiming and refusing requests, the listing, the folder walk
// and the folder check on a hostile tree, the upload worker's outcomes, and the download from
// the flight controller with its gaps, stalls and file failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "logs/upload.h"
#include "tests/logbook/logbook_rig.h"

namespace orvel::logbook::testing {
namespace {

namespace fs = std::filesystem;
using logs::testing::set_mtime;
using logs::testing::sized_file;
using logs::testing::write_file;

// The list must not be empty; back() has nothing to return otherwise.
const Json& last(const std::vector<Json>& replies) {
  return replies.back();
}

// ---- claiming and refusing ----------------------------------------------------------------

TEST(Claiming, TakesEveryLogsKindAndNothingElse) {
  // handles() claims any JSON object whose body is an object with a string kind starting with
  // "logs.", before any signature check, so the bogus sig on logs.delete is still claimed. A
  // non-string kind, a body that is not an object, an array, non-JSON text and a kind with an
  // invalid UTF-8 byte are all declined.
  Rig rig;
  struct Case {
    std::string payload;
    bool claimed;
  } cases[] = {
      {R"({"body": {"kind": "logs.list"}})", true},
      {R"({"body": {"kind": "logs.delete"}, "sig": "x"})", true},
      {R"({"body": {"kind": "camera.snap"}})", false},
      {R"({"body": {"kind": 5}})", false},
      {R"({"body": "logs.list"})", false},
      {R"(["logs.list"])", false},
      {"not json", false},
      {std::string("{\"body\": {\"kind\": \"logs.\xff\"}}"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.book->handles(c.payload), c.claimed) << c.payload;
}

TEST(Refusals, VerificationComesFirstThenTheShareSwitch) {
  // Three refusals come in delivery order. The verifier rejects logs.delete as bad_envelope even
  // with sharing off, a valid logs.list meets the share switch, and a broken signature stays
  // bad_signature without ever reaching it.
  Rig off(/*share=*/false);
  // A kind this module does not carry out is the verifier's refusal.
  off.deliver(off.envelope("logs.delete"));
  // A correctly signed request while sharing is off.
  off.deliver(off.envelope("logs.list", Json(), Json(7)));
  // A badly signed one learns only that it was refused.
  Json bad = *parse_json(off.envelope("logs.list"));
  // Overwriting sig keeps the envelope well-formed, so only the signature check can fail.
  bad.set("sig", std::string(88, 'A'));
  off.deliver(to_json(bad));
  const auto replies = off.replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].at("code").as_string(), "bad_envelope");
  EXPECT_EQ(replies[1].at("code").as_string(), "not_shared");
  EXPECT_EQ(replies[1].at("detail").as_string(),
            "This drone does not share its logs (on the drone: orvel-edge share-logs on).");
  // Refusals carry the id as text.
  EXPECT_EQ(replies[1].at("id"), Json("7"));
  EXPECT_EQ(replies[2].at("code").as_string(), "bad_signature");
  for (const Json& r : replies) {
    EXPECT_EQ(r.at("type").as_string(), "logs");
    EXPECT_EQ(r.at("stage").as_string(), "failed");
    // No autopilot was heard, so every refusal carries a null sysid.
    EXPECT_TRUE(r.at("sysid").is_null());
  }
  EXPECT_TRUE(
      off.sink.contains("Log request 7 refused: This drone does not share its logs (on the "
                        "drone: orvel-edge share-logs on)."));
  // Refusals send nothing over MAVLink, and hello() reports logs as false while sharing is off.
  EXPECT_TRUE(off.mav.sent.empty());
  EXPECT_EQ(to_json(off.book->hello()), R"({"logs": false})");
}

// ---- listing ------------------------------------------------------------------------------

TEST(Listing, WithoutAutopilotListsTheFolderAloneAfterJustOverFourSeconds) {
  Rig rig(true, "<folder>");
  // With no heartbeat no LogRequestList is sent. The folder alone is listed once the silent timer
  // passes: there is nothing after 4.0 s and one reply by 4.1 s.
  write_file(rig.folder / "a.ulg", "abc", 1714554000.0);
  rig.deliver(rig.envelope("logs.list", Json(), Json(7)));
  EXPECT_TRUE(rig.mav.sent.empty());
  rig.run(4.0);
  EXPECT_TRUE(rig.replies().empty());
  rig.run(0.1);
  ASSERT_EQ(rig.replies().size(), 1u);
  const Json r = rig.replies()[0];
  EXPECT_EQ(to_json(r),
            R"({"v": 1, "type": "logs", "id": 7, "sysid": null, "stage": "listed", "logs": )"
            R"([{"entry": "dir:a.ulg", "name": "a.ulg", "where": "companion", "size_bytes": 3, )"
            R"("time_utc": "2024-05-01T09:00:00+00:00"}], "flight_controller": false, )"
            R"("armed": false})");
}

TEST(Listing, AsksTheAutopilotAndEndsWhenItsListIsComplete) {
  Rig rig;
  rig.feed(heartbeat(false, 3, 1));
  // The armed GCS heartbeat is ignored, so the reply gives sysid 3 and armed false from the
  // quadrotor.
  rig.feed(heartbeat(true, 3, 1, m::MAV_TYPE_GCS));  // a ground station is not the autopilot
  rig.deliver(rig.envelope("logs.list"));
  const auto asked = rig.mav.sent_as<m::LogRequestList>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target_system, 3);
  EXPECT_EQ(asked[0].start, 0);
  // The request covers every id from 0 to 0xFFFF.
  EXPECT_EQ(asked[0].end, 0xFFFF);
  rig.feed(entry(1, 500, 1714644000));  // 2024-05-02T10:00:00
  rig.feed(entry(2, 0));                // empty: left out
  rig.feed(entry(1, 600, 1714644000));  // repeated id: replaces, keeps its place
  rig.advance(0.05);
  EXPECT_TRUE(rig.replies().empty());
  rig.feed(entry(3, 700, 1000000000));  // not a real time: null
  rig.advance(0.05);                    // three distinct ids of three: complete
  // Completeness counts distinct ids including the empty one: 1, 2 and 3 of num_logs 3. The reply
  // comes on the next tick, not when the entry arrives.
  ASSERT_EQ(rig.replies().size(), 1u);
  const Json r = rig.replies()[0];
  EXPECT_EQ(r.at("sysid"), Json(3));
  EXPECT_EQ(r.at("flight_controller"), Json(true));
  EXPECT_EQ(r.at("armed"), Json(false));
  EXPECT_EQ(to_json(r.at("logs")),
            R"([{"entry": "fc:1", "name": "Log 1", "where": "flight_controller", )"
            R"("size_bytes": 600, "time_utc": "2024-05-02T10:00:00+00:00"}, )"
            R"({"entry": "fc:3", "name": "Log 3", "where": "flight_controller", )"
            R"("size_bytes": 700, "time_utc": null}])");
}

struct EndCase {
  const char* name;
  std::vector<m::Message> entries;  // fed right after the request
  double ends_after;                // seconds; the listing is open just before
};

class ListingEnd : public ::testing::TestWithParam<EndCase> {};

// Each case ticks to just before ends_after and expects no reply, then 0.1 s more and expects
// exactly one. num_logs 0 ends on the first tick, an entry starts a 2 s quiet timer, and silence
// ends at 4 s.
TEST_P(ListingEnd, EndsByItsTimers) {
  const EndCase& c = GetParam();
  Rig rig;
  rig.feed(heartbeat());
  rig.deliver(rig.envelope("logs.list"));
  for (const auto& e : c.entries) rig.feed(e);
  rig.run(c.ends_after - 0.05, 0.05);
  EXPECT_TRUE(rig.replies().empty());
  rig.run(0.1, 0.05);
  EXPECT_EQ(rig.replies().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Timers, ListingEnd,
                         ::testing::Values(EndCase{"NoLogs", {entry(0, 0, 0, 0)}, 0.05},
                                           EndCase{"QuietAfterAnEntry", {entry(1, 10, 1, 5)}, 2.0},
                                           EndCase{"Silent", {}, 4.0}),
                         [](const auto& p) { return std::string(p.param.name); });

// An entry every 0.1 s keeps the quiet timer from firing, and num_logs 1000 never completes, so
// only an overall limit ends the listing: still open at 7.9 s, closed by 8.05 s.
TEST(Listing, EndsAtTheTimeoutWhileEntriesKeepComing) {
  Rig rig;
  rig.feed(heartbeat());
  rig.deliver(rig.envelope("logs.list"));
  for (int i = 0; i < 79; ++i) {
    rig.feed(entry(static_cast<uint16_t>(i + 1), 10, 1, 1000));
    rig.advance(0.1);
  }
  EXPECT_TRUE(rig.replies().empty());
  rig.advance(0.15);
  EXPECT_EQ(rig.replies().size(), 1u);
}

TEST(Listing, SortsNewestFirstWithUnknownTimesLastAndKeepsAHundred) {
  // 132 candidates, 130 from the autopilot and two files, are sorted newest first and cut to 100.
  Rig rig(true, "<folder>");
  write_file(rig.folder / "half.bin", "x", 1714554000.5);  // 2024-05-01T09:00:00.5
  write_file(rig.folder / "empty.tlog", "", 1714554000.0);
  rig.feed(heartbeat());
  rig.deliver(rig.envelope("logs.list"));
  rig.feed(entry(1, 10, 0, 130));           // null time
  rig.feed(entry(2, 10, 1714644000, 130));  // 2024-05-02
  rig.feed(entry(3, 10, 1000000001, 130));
  for (uint16_t id = 4; id <= 130; ++id) rig.feed(entry(id, 10, 0, 130));
  rig.advance(0.05);
  const Json logs = rig.replies().at(0).at("logs");
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_EQ(logs[0].at("entry").as_string(), "fc:2");
  // A fractional modification time is printed with microseconds.
  EXPECT_EQ(logs[1].at("time_utc").as_string(), "2024-05-01T09:00:00.500000+00:00");
  EXPECT_EQ(logs[2].at("entry").as_string(), "dir:empty.tlog");  // empty files are listed
  // 1000000001 counts as a known time here, while the listing test above turns 1000000000 into
  // null.
  EXPECT_EQ(logs[3].at("time_utc").as_string(), "2001-09-09T01:46:41+00:00");
  // Then the unknown times, in the order they were heard.
  EXPECT_EQ(logs[4].at("entry").as_string(), "fc:1");
  EXPECT_EQ(logs[5].at("entry").as_string(), "fc:4");
  // Ids 4 onward fill the rest with null times, so the last one kept is still unknown.
  EXPECT_TRUE(logs[99].at("time_utc").is_null());
}

// ---- the folder on a hostile tree ---------------------------------------------------------

// A shared folder with the traps a real one may hold, and a file outside it.
struct HostileTree {
  // Each path covers one case: suffix case, depth, a non-log suffix, a hidden file, quotes and a
  // newline, an invalid UTF-8 byte, a name that is only a suffix, a directory with a log suffix,
  // links out of, inside and looping back into the tree, a self link, a dangling link, an
  // unreadable file, and sizes one byte past and exactly at the limit.
  explicit HostileTree(Rig& rig) : root(rig.folder.path()) {
    write_file(root / "a.ulg", "aaaa", 1714554000);
    write_file(root / "sub" / "a.ULG", "AAAAAA", 1714554001);
    write_file(root / "sub" / "deeper" / "c.tlog", "c", 1714554002);
    write_file(root / "notes.txt", "not a log", 1714554003);
    write_file(root / ".hidden.bin", "h", 1714554004);
    write_file(root / "we\"ird\nname.ulg", "q", 1714554005);
    write_file(root / std::string("bytes-\xff\xfe.ulg"), "b", 1714554006);
    write_file(root / ".ulg", "no suffix", 1714554007);
    fs::create_directories(root / "folder.ulg");
    write_file(outside.path() / "secret.ulg", "secret", 1714554008);
    fs::create_symlink(outside.path() / "secret.ulg", root / "link-out.ulg");
    fs::create_symlink(outside.path(), root / "dir-out");
    fs::create_symlink(root / "a.ulg", root / "link-in.ulg");
    fs::create_symlink(root, root / "sub" / "loop");
    fs::create_symlink("self.ulg", root / "self.ulg");
    fs::create_symlink(root / "gone.ulg", root / "dangling.ulg");
    write_file(root / "locked.bin", "l", 1714554009);
    ::chmod((root / "locked.bin").c_str(), 0);
    sized_file(root / "big.ulg", logs::MAX_BYTES + 1, 1714554010);
    sized_file(root / "max.ulg", logs::MAX_BYTES, 1714554011);
  }
  fs::path root;
  TempDir outside;
};

// Listed: .ulg, .bin and .tlog files (.ULG included), hidden, unreadable and oversized ones, and
// links that resolve inside. Left out: other suffixes, the bare .ulg, directories, links leading
// out, the self link and the dangling one. The loop adds no duplicate.
TEST(Folder, WalkListsLogsOnlyAndSurvivesTheTraps) {
  Rig rig(true, "<folder>");
  HostileTree tree(rig);
  std::vector<std::string> entries;
  for (const Json& e : rig.book->folder_entries()) entries.push_back(e.at("entry").as_string());
  // Walk order is not fixed, so entries are sorted before comparing.
  std::sort(entries.begin(), entries.end());
  const std::vector<std::string> want = {
      "dir:.hidden.bin",       "dir:a.ulg",
      "dir:big.ulg",           std::string("dir:bytes-\xff\xfe.ulg"),
      "dir:link-in.ulg",       "dir:locked.bin",
      "dir:max.ulg",           "dir:sub/a.ULG",
      "dir:sub/deeper/c.tlog", "dir:we\"ird\nname.ulg"};
  EXPECT_EQ(entries, want);
}

TEST(Folder, ListingOfOddNamesIsPlainAscii) {
  Rig rig(true, "<folder>");
  write_file(rig.folder / "we\"ird\nname.ulg", "q", 1714554005);
  write_file(rig.folder / std::string("bytes-\xff.ulg"), "b", 1714554000);
  rig.deliver(rig.envelope("logs.list"));
  rig.run(4.1);
  const std::string text = to_json(rig.replies().at(0));
  // Quotes and newlines are JSON-escaped, the invalid byte becomes U+FFFD, and every character of
  // the reply is printable ASCII.
  EXPECT_NE(text.find(R"("dir:we\"ird\nname.ulg")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("dir:bytes-\ufffd.ulg")"), std::string::npos) << text;
  EXPECT_TRUE(
      std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7e; }));
}

// Ten folders of 1000 empty .ulg files each. folder_entries returns all 10000, while the listing
// reply is cut to MAX_ENTRIES. The 4.1 s run passes the silent end.
TEST(Folder, TenThousandFilesAreAllWalked) {
  Rig rig(true, "<folder>");
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(rig.folder / std::to_string(d));
    for (int i = 0; i < 1000; ++i) {
      const fs::path p = rig.folder / std::to_string(d) / (std::to_string(i) + ".ulg");
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  EXPECT_EQ(rig.book->folder_entries().size(), 10000u);
  rig.deliver(rig.envelope("logs.list"));
  rig.run(4.1);
  EXPECT_EQ(rig.replies().at(0).at("logs").size(), MAX_ENTRIES);
}

TEST(Folder, MissingFolderListsNothing) {
  Rig rig(true, "/nonexistent/orvel-logs");
  // A missing folder gives an empty walk rather than an error.
  EXPECT_TRUE(rig.book->folder_entries().empty());
}

struct CheckCase {
  const char* name;
  std::string entry;
  std::string code;    // "" when the upload starts
  std::string detail;  // for refusals; the announced name otherwise
};

const std::string OUT = "This log is not in the shared folder.";

class FolderCheck : public ::testing::TestWithParam<CheckCase> {};

// Waits for any upload to end before reading replies. A started upload is checked by the filename
// in the multipart body. A refusal is checked by being the only reply, with no post.
TEST_P(FolderCheck, RefusesEveryEscape) {
  const CheckCase& c = GetParam();
  Rig rig(true, "<folder>");
  HostileTree tree(rig);
  rig.fetch(c.entry);
  ASSERT_TRUE(rig.wait_idle());
  const auto replies = rig.replies();
  ASSERT_FALSE(replies.empty());
  if (c.code.empty()) {
    EXPECT_EQ(replies[0].at("stage").as_string(), "uploading") << to_json(replies[0]);
    const auto posts = rig.http.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("filename=\"" + c.detail + "\""), std::string::npos);
  } else {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("code").as_string(), c.code);
    EXPECT_EQ(replies[0].at("detail").as_string(), c.detail);
    EXPECT_TRUE(rig.http.posts().empty());
  }
}

// Allowed entries resolve to a regular log file inside the folder. A link inside is announced
// under its target's name, sub/loop/sub/loop resolves back into the root, and quotes and line
// breaks are dropped from the announced name. The NulByte entry is built with an explicit length
// of 14 so the NUL stays in it. Everything that leaves the folder, fails to resolve or is not a
// log file gets the same OUT text.
INSTANTIATE_TEST_SUITE_P(
    Entries, FolderCheck,
    ::testing::Values(
        CheckCase{"Plain", "dir:a.ulg", "", "a.ulg"},
        CheckCase{"UpperCaseSuffixInSubfolder", "dir:sub/a.ULG", "", "a.ULG"},
        CheckCase{"QuotesAndLineBreaks", "dir:we\"ird\nname.ulg", "", "weirdname.ulg"},
        CheckCase{"LinkInsideIsSentUnderItsTargetsName", "dir:link-in.ulg", "", "a.ulg"},
        CheckCase{"ExactlyTheLimit", "dir:max.ulg", "", "max.ulg"},
        CheckCase{"DotDot", "dir:../secret.ulg", "bad_entry", OUT},
        CheckCase{"DotDotThroughSubfolder", "dir:sub/../../secret.ulg", "bad_entry", OUT},
        CheckCase{"Absolute", "dir:/etc/passwd", "bad_entry", OUT},
        CheckCase{"AbsoluteLog", "dir:" + fs::temp_directory_path().string() + "/x.ulg",
                  "bad_entry", OUT},
        CheckCase{"Bare", "dir:", "bad_entry", OUT},
        CheckCase{"TheFolderItself", "dir:.", "bad_entry", OUT},
        CheckCase{"LinkOut", "dir:link-out.ulg", "bad_entry", OUT},
        CheckCase{"ThroughLinkedFolder", "dir:dir-out/secret.ulg", "bad_entry", OUT},
        CheckCase{"LinkLoop", "dir:self.ulg", "bad_entry", OUT},
        CheckCase{"LoopedFolder", "dir:sub/loop/sub/loop/a.ulg", "", "a.ulg"},
        CheckCase{"Dangling", "dir:dangling.ulg", "bad_entry", OUT},
        CheckCase{"OtherSuffix", "dir:notes.txt", "bad_entry", OUT},
        CheckCase{"NoSuffix", "dir:.ulg", "bad_entry", OUT},
        CheckCase{"Directory", "dir:folder.ulg", "bad_entry", OUT},
        CheckCase{"Missing", "dir:missing.ulg", "bad_entry", OUT},
        CheckCase{"NulByte", std::string("dir:a.ulg\0.txt", 14), "bad_entry", OUT},
        CheckCase{"TooLarge", "dir:big.ulg", "too_large", "This log is larger than 100 MB."},
        CheckCase{"NeitherForm", "other:a.ulg", "bad_entry", "Unknown log."}),
    [](const auto& p) { return std::string(p.param.name); });

// An empty folder text means no folder, and a dir: fetch says so instead of giving OUT.
TEST(FolderCheckWithoutFolder, SaysThereIsNone) {
  Rig rig(true, "");
  rig.fetch("dir:a.ulg");
  EXPECT_EQ(last(rig.replies()).at("detail").as_string(), "No log folder on this drone.");
}

// ---- fetch refusals and the upload worker -------------------------------------------------

TEST(Fetch, RefusalsInTheirOrder) {
  {
    // An empty upload token is refused first, before the entry is even parsed.
    Rig rig(true, "<folder>", {}, /*token=*/"");
    rig.fetch("dir:a.ulg");
    EXPECT_EQ(last(rig.replies()).at("code").as_string(), "no_upload_key");
  }
  Rig rig(true, "<folder>");
  // Malformed fc entries, including an empty entry and the upper-case prefix, get Unknown log
  // before any autopilot check.
  for (const char* e : {"fc:", "fc:1a", "fc:-1", "", "FC:1"}) {
    rig.fetch(e);
    EXPECT_EQ(last(rig.replies()).at("detail").as_string(), "Unknown log.") << e;
  }
  // A well-formed fc entry then needs an autopilot heartbeat, and that autopilot must be disarmed.
  rig.fetch("fc:1");
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "no_autopilot");
  rig.feed(heartbeat(/*armed=*/true));
  rig.fetch("fc:12");
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "armed");
  rig.feed(heartbeat(false));
  // An id never listed, and a number too large for any id, both ask for a new listing.
  for (const char* e : {"fc:12", "fc:99999999999999999999"}) {
    rig.fetch(e);
    EXPECT_EQ(last(rig.replies()).at("detail").as_string(),
              "List the logs again: this one is not known.")
        << e;
  }
  // Sizes come from a listing; beyond the limit, or empty, nothing is created or sent.
  rig.deliver(rig.envelope("logs.list"));
  // 4,000,000,000 bytes is over the upload limit.
  rig.feed(entry(12, 4'000'000'000u, 1, 2));
  rig.feed(entry(13, 0, 1, 2));
  rig.advance(0.05);
  const size_t sent = rig.mav.sent.size();
  rig.fetch("fc:12");
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "too_large");
  // Leading zeros still name log 13, which was listed with size 0.
  rig.fetch("fc:00013");
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "bad_entry");
  EXPECT_EQ(last(rig.replies()).at("detail").as_string(),
            "This log is empty on the flight controller.");
  // Neither refusal sent a MAVLink request or created a temporary file.
  EXPECT_EQ(rig.mav.sent.size(), sent);
  EXPECT_TRUE(rig.temp_files().empty());
}

TEST(Fetch, BusyWhileTheUploadRunsThenFree) {
  Rig rig(true, "<folder>");
  write_file(rig.folder / "a.ulg", "aaaa");
  // With the gate shut the first upload stays inside post(), so the second fetch finds the module
  // busy.
  rig.http.hold();
  rig.fetch("dir:a.ulg");
  rig.fetch("dir:a.ulg");
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "busy");
  EXPECT_EQ(last(rig.replies()).at("detail").as_string(),
            "The drone is already sending a log. Wait until it finishes.");
  rig.http.release();
  ASSERT_TRUE(rig.wait_idle());
  // After release the worker ends and a third fetch is accepted, so there are two posts in all.
  rig.fetch("dir:a.ulg");
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.http.posts().size(), 2u);
  // The folder file stays.
  EXPECT_TRUE(fs::exists(rig.folder / "a.ulg"));
}

struct OutcomeCase {
  const char* name;
  long status;
  std::string fail;  // a transport failure instead of a status
  std::string code;  // "" for no reply after "uploading"
  std::string detail;
};

class UploadOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// Each status is answered after the uploading reply. The numeric id 42 comes back as a number in
// the reply and is sent as text in the request header.
TEST_P(UploadOutcome, IsAnsweredAsItEnded) {
  const OutcomeCase& c = GetParam();
  Rig rig(true, "<folder>");
  write_file(rig.folder / "a.ulg", "aaaa");
  rig.http.status = c.status;
  rig.http.fail = c.fail;
  rig.deliver(rig.envelope("logs.fetch", Json::object({{"entry", "dir:a.ulg"}}), Json(42)));
  ASSERT_TRUE(rig.wait_idle());
  const auto replies = rig.replies();
  ASSERT_EQ(replies.size(), c.code.empty() ? 1u : 2u);
  EXPECT_EQ(replies[0].at("stage").as_string(), "uploading");
  EXPECT_EQ(replies[0].at("id"), Json(42));
  if (!c.code.empty()) {
    EXPECT_EQ(replies[1].at("code").as_string(), c.code);
    EXPECT_EQ(replies[1].at("detail").as_string(), c.detail);
  }
  const auto posts = rig.http.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The upload goes to a fixed path under the base URL given to the book.
  EXPECT_EQ(posts[0].url, "http://orvel.test/api/v1/edge/logs/");
  EXPECT_NE(std::find(posts[0].headers.begin(), posts[0].headers.end(),
                      std::pair<std::string, std::string>{"X-Orvel-Request", "42"}),
            posts[0].headers.end());
}

// 201 and 409 both count as stored and add no reply. 200 and 400 become http_200 and http_400, 401
// and 403 become refused with their own detail, and 500 and a transport error become network.
INSTANTIATE_TEST_SUITE_P(
    Statuses, UploadOutcome,
    ::testing::Values(
        OutcomeCase{"Stored", 201, "", "", ""}, OutcomeCase{"AlreadyThere", 409, "", "", ""},
        OutcomeCase{"Ok", 200, "", "http_200", "Orvel did not store this file."},
        OutcomeCase{"Bad", 400, "", "http_400", "Orvel did not store this file."},
        OutcomeCase{"KeyRefused", 401, "", "refused", "upload key refused (enroll again)"},
        OutcomeCase{"StorageFull", 403, "", "refused", "the plan's log storage is full"},
        OutcomeCase{"ServerError", 500, "", "network", "HTTP 500"},
        OutcomeCase{"Unreachable", 0, "connection refused", "network", "connection refused"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- download from the flight controller --------------------------------------------------

std::string bytes_of(size_t n, char seed = 'a') {
  // The run of 23 characters does not divide 90, so a piece written at the wrong offset changes
  // the content.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// An autopilot that listed log 7 with `size` bytes, and a fetch of it started.
struct Downloading : Rig {
  // Builds the state every download test starts from: autopilot 1 is heard, a listing with log 7
  // completes on the first tick because num_logs is 1, and fc:7 is fetched. The replies therefore
  // start with listed.
  explicit Downloading(uint32_t size, LogbookEnv env = {}) : Rig(true, "", std::move(env)) {
    feed(heartbeat(false, 1, 1));
    deliver(envelope("logs.list"));
    feed(entry(7, size, 1, 1));
    advance(0.05);
    fetch("fc:7");
  }
  std::vector<m::LogRequestData> requests() const { return mav.sent_as<m::LogRequestData>(); }
  void give(uint32_t ofs, const std::string& log, int count = -1) {
    // Sends up to CHUNK bytes from ofs, while the count claims a full CHUNK unless one is given,
    // which matches the short last piece the tests expect.
    const std::string part = log.substr(ofs, std::min<size_t>(CHUNK, log.size() - ofs));
    feed(piece(7, ofs, part, count < 0 ? static_cast<int>(CHUNK) : count));
  }
};

// Sets fixed_quiet, so the gap tests below see a re-request only after 1.5 s of quiet.
LogbookEnv fixed_quiet() {
  LogbookEnv env;
  env.fixed_quiet = true;
  return env;
}

TEST(Download, ThreePiecesArriveInAnyOrderAndAreUploadedByteExact) {
  const std::string log = "ULog" + bytes_of(196);
  Downloading rig(200);
  const auto first = rig.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ofs, 0u);
  // The first request asks for everything from offset 0 with the largest count.
  EXPECT_EQ(first[0].count, 0xFFFFFFFFu);
  EXPECT_EQ(first[0].target_system, 1);
  ASSERT_EQ(rig.temp_files().size(), 1u);
  const fs::path temp = rig.temp_files()[0];
  EXPECT_TRUE(temp.filename().string().starts_with("orvel-log-"));
  EXPECT_EQ(temp.extension(), ".bin");
  // The temporary file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(temp), 200u);  // sized once, at the start
  rig.give(180, log);                    // the short last piece: 20 bytes of a count of 90
  rig.give(0, log);
  rig.give(0, log);  // a repeat
  rig.give(90, log);
  ASSERT_TRUE(rig.wait_idle());
  // LogRequestEnd is sent once, when the last missing piece arrives.
  EXPECT_EQ(rig.mav.sent_as<m::LogRequestEnd>().size(), 1u);
  EXPECT_EQ(rig.stages(), (std::vector<std::string>{"listed", "downloading", "uploading"}));
  EXPECT_EQ(rig.replies()[1].at("progress"), Json(0.0));
  const auto posts = rig.http.posts();
  ASSERT_EQ(posts.size(), 1u);
  // Content that starts with ULog is posted as log_7.ulg, byte for byte between the part headers.
  EXPECT_NE(posts[0].body.find("filename=\"log_7.ulg\"\r\nContent-Type: "
                               "application/octet-stream\r\n\r\n" +
                               log + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(rig.temp_files().empty()) << "deleted after the upload";
  // Both figures round to zero: 200 bytes, and no fake time passed since the fetch.
  EXPECT_TRUE(rig.sink.contains("Log 7 downloaded (0.0 MB in 0 s)"));
}

TEST(Download, OtherContentIsABinAndTheFileGoesWhateverTheOutcome) {
  const std::string log = bytes_of(100);
  Downloading rig(100);
  rig.http.status = 500;
  rig.give(0, log);
  rig.give(90, log);
  ASSERT_TRUE(rig.wait_idle());
  // Content without the ULog start is named log_7.bin, and the temporary file is removed even
  // though the upload failed.
  EXPECT_NE(rig.http.posts().at(0).body.find("filename=\"log_7.bin\""), std::string::npos);
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "network");
  EXPECT_TRUE(rig.temp_files().empty());
}

TEST(Download, PiecesThatDoNotFitAreIgnored) {
  const std::string log = bytes_of(200);
  Downloading rig(200, fixed_quiet());
  // One second of quiet first, so the 0.51 s after the bad pieces reaches 1.51 s, just past the
  // 1.5 s quiet limit.
  rig.advance(1.0);
  rig.feed(piece(7, 45, "x"));                // off the grid: not even "last"
  rig.feed(piece(7, 200, "x"));               // at the end
  rig.feed(piece(7, 90, log.substr(90), 0));  // zero count
  rig.feed(piece(8, 0, log.substr(0, 90)));   // another log
  rig.advance(0.51);
  // Nothing counted as the log's data: the quiet check asks for everything again.
  const auto asked = rig.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].ofs, 0u);
  // The re-request counts in whole 90-byte pieces: a 200-byte log is three pieces, so 270.
  EXPECT_EQ(asked[1].count, 270u);
  EXPECT_TRUE(rig.book->downloading());
}

struct GapCase {
  const char* name;
  uint32_t size;
  std::vector<uint32_t> held;  // offsets received
  uint32_t ofs, count;         // the request that follows
};

class Gaps : public ::testing::TestWithParam<GapCase> {};

// After the pieces arrive, 1.5 s of quiet brings no request, and 0.05 s more asks for the first
// gap, running to the next received piece or the end. With 450 bytes and 0 and 90 held, that is
// offset 180 for 270.
TEST_P(Gaps, QuietStreamAsksForTheFirstGap) {
  const GapCase& c = GetParam();
  const std::string log = bytes_of(c.size);
  Downloading rig(c.size, fixed_quiet());
  for (uint32_t ofs : c.held) rig.give(ofs, log);
  rig.advance(1.5);
  EXPECT_EQ(rig.requests().size(), 1u) << "not before 1.5 s of quiet";
  rig.advance(0.05);
  const auto asked = rig.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].ofs, c.ofs);
  EXPECT_EQ(asked[1].count, c.count);
}

INSTANTIATE_TEST_SUITE_P(Requests, Gaps,
                         ::testing::Values(GapCase{"MiddlePiece", 200, {0, 180}, 90, 90},
                                           GapCase{"RunToTheEnd", 450, {0, 90}, 180, 270},
                                           GapCase{"FirstOfMany", 900, {90, 180, 450}, 0, 90}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Download, AFinishedRequestIsFollowedAtOnceByTheNextGap) {
  const std::string log = bytes_of(900);
  Downloading rig(900);
  rig.clock.advance(0.1);  // the round trip
  // Every piece but 90, 270 and 630 of the 900-byte log arrives. 810 is the last piece, which ends
  // the whole-log request.
  for (uint32_t ofs : {0u, 180u, 360u, 450u, 540u, 720u, 810u}) {
    rig.give(ofs, log);
    rig.clock.advance(0.001);
  }
  // The last piece of the whole-log request came: the first gap is asked for without waiting.
  auto asked = rig.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].ofs, 90u);
  EXPECT_EQ(asked[1].count, 90u);
  rig.clock.advance(0.1);
  rig.give(90, log);  // all of that request: next gap at once
  asked = rig.requests();
  ASSERT_EQ(asked.size(), 3u);
  // The next gap after 90 is 270, one piece long because 360 is already held.
  EXPECT_EQ(asked[2].ofs, 270u);
  EXPECT_EQ(asked[2].count, 90u);
  // That one is lost: asked again after a quiet time from the round trip (about 0.1 s), well
  // before 1.5 s.
  rig.advance(0.15);
  EXPECT_EQ(rig.requests().size(), 3u);
  // Six more ticks of 0.05 s bring the quiet to about 0.45 s, and the lost request is repeated.
  rig.run(0.3, 0.05);
  asked = rig.requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].ofs, 270u);
  rig.give(270, log);
  rig.give(630, log);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_NE(rig.http.posts().at(0).body.find(log), std::string::npos);
}

TEST(Download, RepeatsKeepTheLinkQuietUntilItStalls) {
  const std::string log = bytes_of(270);
  Downloading rig(270);
  rig.give(0, log);
  // Repeats of piece 0 every 0.1 s for 29.9 s add no data but keep the link from counting as
  // quiet.
  for (int i = 0; i < 299; ++i) {
    rig.advance(0.1);
    rig.give(0, log);  // only repeats: "last" stays fresh
  }
  EXPECT_EQ(rig.requests().size(), 1u);
  EXPECT_TRUE(rig.book->downloading());
  // The path is taken now because the file is removed when the download ends.
  const fs::path temp = rig.book->download_path();
  // 0.15 s more, about 30 s after the fetch, ends the download as stalled: one end request is sent
  // and the temporary file is deleted.
  rig.advance(0.15);
  EXPECT_FALSE(rig.book->downloading());
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "stalled");
  EXPECT_EQ(last(rig.replies()).at("detail").as_string(),
            "The flight controller stopped sending the log. Check the link and try again.");
  EXPECT_EQ(rig.mav.sent_as<m::LogRequestEnd>().size(), 1u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(Download, ProgressAboutOnceASecond) {
  const std::string log = bytes_of(90'000);
  Downloading rig(90'000);
  // Pieces cover the first 45,000 bytes, half of the log.
  for (uint32_t ofs = 0; ofs < 45'000; ofs += 90) rig.give(ofs, log);
  rig.advance(0.9);
  EXPECT_EQ(rig.stages().back(), "downloading");
  // So far there are only the listed and first downloading replies, since progress is not sent
  // within the first second.
  EXPECT_EQ(rig.replies().size(), 2u);
  rig.advance(0.15);
  ASSERT_EQ(rig.replies().size(), 3u);
  EXPECT_EQ(to_json(last(rig.replies())),
            R"({"v": 1, "type": "logs", "id": "r-n2", "sysid": 1, "stage": "downloading", )"
            R"("progress": 0.5, "bytes": 45000})");
  rig.advance(0.5);
  EXPECT_EQ(rig.replies().size(), 3u);
}

TEST(Download, ProgressIsRoundedToThreePlaces) {
  const std::string log = bytes_of(270);
  Downloading rig(270);
  rig.give(0, log);
  rig.advance(1.05);
  // 90 of 270 bytes is 0.3333…, which is rounded to 0.333.
  EXPECT_EQ(last(rig.replies()).at("progress"), Json(0.333));
  EXPECT_EQ(last(rig.replies()).at("bytes"), Json(90));
}

TEST(Download, AShortPieceThatIsNotTheLastIsNotTaken) {
  const std::string log = bytes_of(200);
  Downloading rig(200);
  // A 10-byte piece at offset 0 with a count of 10 is not the last piece, so it is not taken, and
  // the download waits for a full piece 0.
  rig.feed(piece(7, 0, log.substr(0, 10), 10));
  rig.give(90, log);
  rig.give(180, log);
  EXPECT_TRUE(rig.book->downloading()) << "a 10-byte piece 0 would have left a hole";
  rig.give(0, log);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_NE(rig.http.posts().at(0).body.find(log), std::string::npos);
}

TEST(Download, TemporaryFileThatCannotBeCreatedIsAFailedFetch) {
  LogbookEnv env;
  env.temp_dir = "/nonexistent/orvel-temp";
  Downloading rig(200, env);
  // The temporary file cannot be created, so the fetch fails as disk and no data request goes out.
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "disk");
  EXPECT_TRUE(rig.requests().empty());
  EXPECT_FALSE(rig.book->downloading());
}

TEST(Download, DiskFullEndsTheDownloadAndDeletesTheFile) {
  LogbookEnv env;
  int writes = 0;
  // The second write through the hook fails with ENOSPC, and every other write goes to the real
  // pwrite.
  env.pwrite = [&writes](int fd, const void* buf, size_t n, off_t ofs) -> ssize_t {
    if (++writes == 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buf, n, ofs);
  };
  const std::string log = bytes_of(300);
  Downloading rig(300, env);
  const fs::path temp = rig.book->download_path();
  rig.give(0, log);
  rig.give(90, log);
  EXPECT_FALSE(rig.book->downloading());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "disk");
  // The detail carries the system's text for ENOSPC.
  EXPECT_NE(last(rig.replies()).at("detail").as_string().find("No space left on device"),
            std::string::npos);
  // The failed write ends the download with one end request and removes the file.
  EXPECT_EQ(rig.mav.sent_as<m::LogRequestEnd>().size(), 1u);
  // The module goes on: the next fetch starts a new download.
  rig.fetch("fc:7");
  EXPECT_TRUE(rig.book->downloading());
}

// Destroying the book while a download runs removes its temporary file.
TEST(Download, TheFileOfAnUnfinishedDownloadGoesWithTheModule) {
  fs::path temp;
  {
    Downloading rig(200);
    temp = rig.book->download_path();
    EXPECT_TRUE(fs::exists(temp));
  }
  EXPECT_FALSE(fs::exists(temp));
}

TEST(Download, AListingMayRunBesideIt) {
  const std::string log = bytes_of(200);
  Downloading rig(200);
  rig.deliver(rig.envelope("logs.list"));
  // A listing started during the download sends its own request list, but a second fetch is
  // refused as busy.
  EXPECT_EQ(rig.mav.sent_as<m::LogRequestList>().size(), 2u);
  rig.fetch("fc:7");
  EXPECT_EQ(last(rig.replies()).at("code").as_string(), "busy");
  rig.give(0, log);
  rig.give(90, log);
  rig.give(180, log);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.http.posts().size(), 1u);
}

}  // namespace
}  // namespace orvel::logbook::testing
