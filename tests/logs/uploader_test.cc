// The automatic uploader: its schedule on a fake clock, what a run sends and remembers, the
// state file, and the worker thread (run these under TSan too).

#include "logs/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/commands/vehicle_messages.h"
#include "tests/logs/files.h"
#include "tests/testkit/testkit.h"

namespace orvel::logs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::sized_file;
using testing::TempDir;
using testing::write_file;

constexpr double START = 1000.0;  // monotonic
// Wall-clock seconds for the fake clock; log modification times are set relative to it.
constexpr double WALL = 1.7e9;
// One hour before WALL; test logs get modification times a few seconds after this.
constexpr double OLD = WALL - 3600;

// Answers uploads from a script (a status, or an exception to throw) and records the
// announced file names; 201 once the script is used up. May hold a request until released.
class ScriptedHttp final : public HttpClient {
 public:
  using Step = std::function<long()>;

  HttpResponse get(const std::string&, const Headers&, const HttpOptions&) override {
    throw std::logic_error("no GET expected");
  }
  // Runs on whichever thread the uploader calls from; the thread name is kept so a test can check
  // that the worker sent the request.
  HttpResponse post(const std::string&, const Headers&, const HttpBody& body,
                    const HttpOptions&) override {
    // The buffer is larger than the platform's limit on thread names.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    const std::string bytes = body.bytes();
    // Pulls the announced name from the multipart body: 10 is the length of filename=" so at is
    // the first character after the opening quote, and the name ends at the next quote.
    const auto at = bytes.find("filename=\"") + 10;
    Step step;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      names_.push_back(bytes.substr(at, bytes.find('"', at) - at));
      threads_.push_back(name);
      // An empty script leaves step unset, which gives the default 201 below.
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
      entered_ = true;
      changed_.notify_all();
      // entered_ is set and announced before the wait, so wait_entered returns while this request
      // is still held; when hold_ is false the wait ends at once.
      changed_.wait(lock, [&] { return !hold_; });
    }
    // The step runs outside the lock, so a step that throws never leaves the mutex held, and its
    // exception reaches the uploader as if it came from the client.
    return {step ? step() : 201, ""};
  }

  void script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : steps) script_.push_back(std::move(s));
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Call before the request to be held starts; clearing entered_ lets wait_entered see only the
  // next request.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
    entered_ = false;
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  // Wakes every held request so each goes on to its step.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> script_;
  std::vector<std::string> names_;
  std::vector<std::string> threads_;
  bool hold_ = false;
  bool entered_ = false;
};

// A step that answers with a fixed status.
ScriptedHttp::Step status(long s) {
  return [s] { return s; };
}
// A step that throws HttpError, standing for a failure below HTTP.
ScriptedHttp::Step network_error(const std::string& what) {
  return [what]() -> long { throw HttpError(what); };
}

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() : clock_(START, WALL) {}

  // Every uploader made here shares the state file, fake client, clock and sink, so a second one
  // sees what the first one wrote.
  std::unique_ptr<LogUploader> make(const std::string& folder = "") {
    return std::make_unique<LogUploader>("http://orvel.test", "dev-1", "tok",
                                         folder.empty() ? logs_.string() : folder, 0.0, state_,
                                         http_, clock_, &sink_);
  }
  void log(const std::string& name, double mtime, std::size_t size = 100) {
    write_file(logs_ / name, std::string(size, 'L'), mtime);
  }
  // Counts the captured messages that contain text, each message at most once.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& m : sink_.messages()) n += m.find(text) != std::string::npos;
    return n;
  }
  std::string state_text() const { return testkit::read_file(state_.string()); }

  TempDir dir_;
  fs::path logs_ = dir_ / "logs";
  fs::path state_ = dir_ / "sent.json";
  testkit::FakeClock clock_;
  testkit::CaptureSink sink_;
  ScriptedHttp http_;
};

// --- schedule (the log folder is missing, so each run logs exactly one warning)

class ScheduleTest : public UploaderTest {
 protected:
  // Ticks at the present time; true when that started a run.
  bool tick() {
    // Each run logs the missing-folder warning once, so a new occurrence of it shows that a run
    // happened.
    const std::size_t before = count("not found: nothing uploaded");
    up_->tick(clock_.monotonic());
    // Waiting for the worker ensures the message count is read after the run has finished.
    up_->wait_idle();
    return count("not found: nothing uploaded") > before;
  }
  // Points at a folder that does not exist, so a run sends nothing and only warns.
  std::unique_ptr<LogUploader> up_ = make((dir_ / "missing").string());
};

TEST_F(ScheduleTest, FirstRunTwentySecondsAfterStartThenOnlyAfterLandings) {
  // The first run is due 20 seconds after the uploader is made.
  EXPECT_EQ(up_->due_at(), START + 20);
  clock_.advance(19.9);
  EXPECT_FALSE(tick());
  clock_.advance(0.1);
  EXPECT_TRUE(tick());
  // After the start-up run nothing is scheduled until a landing.
  EXPECT_EQ(up_->due_at(), std::nullopt);
  EXPECT_THAT(sink_.messages(), ElementsAre("Log folder " + (dir_ / "missing").string() +
                                            " not found: nothing uploaded"));
  // Disarmed HEARTBEATs are no landings.
  for (int i = 0; i < 100; ++i) {
    up_->on_heartbeat(0);
    clock_.advance(1);
    EXPECT_FALSE(tick());
  }
}

TEST_F(ScheduleTest, LandingIsArmedThenDisarmed) {
  clock_.advance(20);
  ASSERT_TRUE(tick());
  // 128 is the armed bit in base_mode; 128 | 1 and 128 both count as armed, and armed again
  // changes nothing.
  up_->on_heartbeat(128 | 1);
  clock_.advance(1);
  up_->on_heartbeat(128);
  clock_.advance(1);
  EXPECT_EQ(up_->due_at(), std::nullopt);
  up_->on_heartbeat(0x51);  // disarmed: other bits do not matter
  const double landed = clock_.monotonic();
  // A landing, meaning armed followed by disarmed, schedules a run 20 seconds after the disarmed
  // heartbeat.
  EXPECT_EQ(up_->due_at(), landed + 20);
  clock_.advance(19.5);
  EXPECT_FALSE(tick());
  clock_.advance(0.5);
  EXPECT_TRUE(tick());
}

TEST_F(ScheduleTest, FirstHeartbeatOnlyRecordsTheState) {
  clock_.advance(20);
  ASSERT_TRUE(tick());
  up_->on_heartbeat(0);  // disarmed from the start: no landing
  EXPECT_EQ(up_->due_at(), std::nullopt);

  auto other = make((dir_ / "missing").string());
  const double made = clock_.monotonic();
  // The first heartbeat of a new uploader only records that it is armed, and a second armed
  // heartbeat is no change, so the start-up time stays.
  other->on_heartbeat(128);
  other->on_heartbeat(128);
  EXPECT_EQ(other->due_at(), made + 20);  // still the start-up run
}

TEST_F(ScheduleTest, LandingReplacesTheStartUpRun) {
  clock_.advance(5);
  up_->on_heartbeat(128);
  clock_.advance(5);
  up_->on_heartbeat(0);
  // The landing at START + 10 moves the run to START + 30 and drops the start-up run at START +
  // 20.
  EXPECT_EQ(up_->due_at(), START + 30);
  clock_.advance(15);  // START + 25: the start-up time has passed but was replaced
  EXPECT_FALSE(tick());
  clock_.advance(5);
  EXPECT_TRUE(tick());
}

TEST_F(ScheduleTest, OnlyAutopilotHeartbeatsMoveTheSchedule) {
  using commands::testing::heartbeat;
  using commands::testing::message;
  clock_.advance(20);
  ASSERT_TRUE(tick());
  // Builds a HEARTBEAT from system 1, component 1 with the given mode, vehicle type and autopilot.
  auto hb = [](uint8_t base_mode, uint8_t type, uint8_t autopilot) {
    mavlink::Heartbeat h;
    h.type = type;
    h.autopilot = autopilot;
    h.base_mode = base_mode;
    return message(h, 1, 1);
  };
  const auto px4 = mavlink::MAV_AUTOPILOT_PX4;
  // A ground station's disarmed HEARTBEAT between two of the autopilot's is ignored.
  up_->on_message(hb(128, mavlink::MAV_TYPE_QUADROTOR, px4));
  up_->on_message(hb(0, mavlink::MAV_TYPE_GCS, mavlink::MAV_AUTOPILOT_INVALID));
  EXPECT_EQ(up_->due_at(), std::nullopt);
  // A message that is not a heartbeat does not disturb the armed state the uploader tracks.
  up_->on_message(commands::testing::position(1, 0, 0, 0, 0));
  up_->on_message(hb(0, mavlink::MAV_TYPE_QUADROTOR, px4));
  EXPECT_EQ(up_->due_at(), clock_.monotonic() + 20);
  // The module side: no envelopes, nothing in the hello, with either uplink.
  EXPECT_FALSE(up_->handles(R"({"body": {"kind": "logs.list"}})"));
  EXPECT_TRUE(up_->hello().is_object());
  EXPECT_TRUE(up_->hello().empty());
  EXPECT_FALSE(up_->needs_side_channels());
}

// --- runs

TEST_F(UploaderTest, RunSendsOldestFirstAndRemembersEveryAnsweredLog) {
  log("c.ulg", OLD + 30);
  log("a.ulg", OLD + 10);
  log("b.ulg", OLD + 20);
  log("d.ulg", OLD + 40);
  // Answers in send order: 201 stores the log, while 409, 200 and 413 are answered but not stored,
  // and all four are remembered anyway.
  http_.script({status(201), status(409), status(200), status(413)});
  auto up = make();
  // run_once returns how many logs were stored in this run, here one.
  EXPECT_EQ(up->run_once(), 1);
  EXPECT_EQ(up->uploaded(), 1);
  EXPECT_THAT(http_.names(), ElementsAre("a.ulg", "b.ulg", "c.ulg", "d.ulg"));
  EXPECT_THAT(sink_.messages(),
              ElementsAre("Log a.ulg sent to Orvel (0.0 MB)",
                          "Log b.ulg: not stored by Orvel (HTTP 409), not sent again",
                          "Log c.ulg: not stored by Orvel (HTTP 200), not sent again",
                          "Log d.ulg: not stored by Orvel (HTTP 413), not sent again"));
  // The state file is a JSON object keyed by full path, each value being [size, modification time
  // in whole seconds], in send order.
  const std::string base = logs_.string() + "/";
  const std::string t = std::to_string(static_cast<long long>(OLD));
  const auto at = [&](int s) { return std::to_string(static_cast<long long>(OLD) + s); };
  EXPECT_EQ(state_text(), "{\"" + base + "a.ulg\": [100, " + at(10) + "], \"" + base +
                              "b.ulg\": [100, " + at(20) + "], \"" + base + "c.ulg\": [100, " +
                              at(30) + "], \"" + base + "d.ulg\": [100, " + at(40) + "]}");
  // sent.tmp is the temporary name made from sent.json; after a good write it is gone.
  EXPECT_FALSE(fs::exists(dir_ / "sent.tmp"));

  // Nothing is sent twice, also not by a new uploader reading the state file.
  EXPECT_EQ(up->run_once(), 0);
  EXPECT_EQ(make()->run_once(), 0);
  EXPECT_EQ(http_.names().size(), 4u);
  // A log that grew is new.
  log("b.ulg", OLD + 20, 101);
  EXPECT_EQ(make()->run_once(), 1);
  EXPECT_THAT(http_.names(), ElementsAre("a.ulg", "b.ulg", "c.ulg", "d.ulg", "b.ulg"));
}

TEST_F(UploaderTest, TimeJustBelowASecondIsRecordedAsTheSelectionSeesIt) {
  // The time kept in the state must be the one a later selection computes; otherwise this log
  // would be sent again by the same or a new uploader.
  log("edge.ulg", OLD);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(OLD);
  times[0].tv_nsec = times[1].tv_nsec = 999999999;  // as a real, this rounds up
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ / "edge.ulg").c_str(), times, 0), 0);
  auto up = make();
  EXPECT_EQ(up->run_once(), 1);
  EXPECT_EQ(up->run_once(), 0);
  EXPECT_EQ(make()->run_once(), 0);
  EXPECT_EQ(http_.names().size(), 1u);
}

TEST_F(UploaderTest, SizeInTheLogLineIsInMegabytes) {
  // 2500000 bytes shows as 2.5: megabytes of one million bytes with one decimal, so the 100-byte
  // logs show 0.0.
  sized_file(logs_ / "log_3.ulg", 2500000, OLD);
  auto up = make();
  EXPECT_EQ(up->run_once(), 1);
  EXPECT_THAT(sink_.messages(), ElementsAre("Log log_3.ulg sent to Orvel (2.5 MB)"));
}

TEST_F(UploaderTest, NetworkFailureStopsTheRunAndRetriesInAnHour) {
  log("1.ulg", OLD + 1);
  log("2.ulg", OLD + 2);
  log("3.ulg", OLD + 3);
  // The second send throws, so the third log is never tried in this run.
  http_.script({status(201), network_error("Connection refused")});
  auto up = make();
  clock_.advance(20);
  up->tick(clock_.monotonic());
  up->wait_idle();
  // The fake clock does not move during the run, so the failure time is the tick time.
  const double failed_at = clock_.monotonic();
  EXPECT_THAT(http_.names(), ElementsAre("1.ulg", "2.ulg"));
  EXPECT_EQ(up->uploaded(), 1);
  EXPECT_THAT(state_text(), HasSubstr("1.ulg"));
  EXPECT_THAT(state_text(), ::testing::Not(HasSubstr("2.ulg")));
  EXPECT_THAT(sink_.messages(),
              ElementsAre("Log 1.ulg sent to Orvel (0.0 MB)",
                          "Log upload of 2.ulg failed (Connection refused); next try in an hour "
                          "or after the next landing"));
  // The retry is due 3600 seconds after the failure.
  EXPECT_EQ(up->due_at(), failed_at + 3600);
  // A landing ten minutes later brings the retry forward.
  clock_.advance(600);
  up->on_heartbeat(128);
  up->on_heartbeat(0);
  // A landing due sooner than the pending retry replaces it.
  EXPECT_EQ(up->due_at(), clock_.monotonic() + 20);
  clock_.advance(20);
  up->tick(clock_.monotonic());
  up->wait_idle();
  EXPECT_THAT(http_.names(), ElementsAre("1.ulg", "2.ulg", "2.ulg", "3.ulg"));
  // uploaded counts across runs: one from the first run and two from this one.
  EXPECT_EQ(up->uploaded(), 3);
}

TEST_F(UploaderTest, UnexpectedStatusCountsAsANetworkFailure) {
  log("1.ulg", OLD);
  http_.script({status(500)});
  auto up = make();
  clock_.advance(20);
  up->tick(clock_.monotonic());
  up->wait_idle();
  EXPECT_EQ(up->uploaded(), 0);
  // A 500 is treated like a network failure: a retry one hour after the tick at START + 20, and no
  // state is written because nothing was answered.
  EXPECT_EQ(up->due_at(), START + 20 + 3600);
  EXPECT_THAT(sink_.messages(), ElementsAre(HasSubstr("Log upload of 1.ulg failed (HTTP 500)")));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(UploaderTest, RefusalStopsTheRunWithNothingScheduled) {
  log("1.ulg", OLD + 1);
  log("2.ulg", OLD + 2);
  // For each refusal a fresh uploader stops at the first log, logs one line and schedules nothing;
  // 2.ulg is never tried, and since nothing is recorded the next uploader sends 1.ulg again.
  for (const auto& [code, text] : std::vector<std::pair<long, std::string>>{
           {401, "upload key refused (enroll again)"}, {403, "the plan's log storage is full"}}) {
    sink_.clear();
    http_.script({status(code)});
    auto up = make();
    clock_.advance(20);
    up->tick(clock_.monotonic());
    up->wait_idle();
    EXPECT_THAT(sink_.messages(), ElementsAre("Log upload stopped: " + text));
    EXPECT_EQ(up->due_at(), std::nullopt);
    EXPECT_FALSE(fs::exists(state_));
  }
  EXPECT_THAT(http_.names(), ElementsAre("1.ulg", "1.ulg"));
}

TEST_F(UploaderTest, LandingDuringARunStartsTheNextOnceItEnds) {
  log("1.ulg", OLD);
  auto up = make();
  // Holding the request keeps the worker inside post, so the landing below arrives during the run.
  http_.hold();
  clock_.advance(20);
  up->tick(clock_.monotonic());
  http_.wait_entered();
  EXPECT_TRUE(up->running());
  up->on_heartbeat(128);
  up->on_heartbeat(0);
  const double due = START + 40;
  // The landing's run at START + 40 is scheduled even while the worker is busy.
  EXPECT_EQ(up->due_at(), due);
  // The fake clock is moved only by this thread, and the worker reads it only after the
  // upload returns, which it cannot do while held.
  up->tick(due + 100);  // due, but the worker still runs
  // A tick during a run does not use up the due time.
  EXPECT_EQ(up->due_at(), due);
  http_.release();
  up->wait_idle();
  EXPECT_EQ(up->uploaded(), 1);
  log("2.ulg", OLD + 1);
  // Once the held run is over, a tick at the same time starts the pending run, which finds the new
  // 2.ulg.
  up->tick(due + 100);
  up->wait_idle();
  EXPECT_EQ(up->uploaded(), 2);
  // The landing's run ended with nothing scheduled.
  EXPECT_EQ(up->due_at(), std::nullopt);
  // Both runs used the worker thread named orvel-edge-logs, not the test thread.
  EXPECT_THAT(http_.threads(), ElementsAre("orvel-edge-logs", "orvel-edge-logs"));
}

TEST_F(UploaderTest, NetworkFailureKeepsAnEarlierLandingRun) {
  log("1.ulg", OLD);
  auto up = make();
  http_.script({network_error("timed out")});
  http_.hold();
  clock_.advance(20);
  up->tick(clock_.monotonic());
  http_.wait_entered();
  up->on_heartbeat(128);
  up->on_heartbeat(0);
  http_.release();
  up->wait_idle();
  // The failure at START + 20 alone would give START + 3620, but the earlier landing run at START
  // + 40 is kept.
  EXPECT_EQ(up->due_at(), START + 40);
}

TEST_F(UploaderTest, AnErrorInsideAWorkerEndsOnlyThatRun) {
  log("1.ulg", OLD);
  http_.script({[]() -> long { throw std::runtime_error("surprise"); }});
  auto up = make();
  clock_.advance(20);
  up->tick(clock_.monotonic());
  up->wait_idle();
  // An exception that is not HttpError is logged with the thread's name and ends the run with
  // nothing scheduled; the uploader still works after the next landing.
  EXPECT_THAT(sink_.messages(), ElementsAre("Exception in thread orvel-edge-logs: surprise"));
  EXPECT_EQ(up->due_at(), std::nullopt);
  up->on_heartbeat(128);
  up->on_heartbeat(0);
  clock_.advance(20);
  up->tick(clock_.monotonic());
  up->wait_idle();
  EXPECT_EQ(up->uploaded(), 1);
}

TEST_F(UploaderTest, UnreadableLogDoesNotHoldBackTheOthers) {
  log("1.ulg", OLD + 1);
  log("2.ulg", OLD + 2);
  fs::permissions(logs_ / "1.ulg", fs::perms::none);
  const auto open =
      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_all;
  // A file with no permissions stops only an unprivileged process, so the run is done as one, and
  // the folders are opened so that user can reach them.
  fs::permissions(dir_.path(), open);
  fs::permissions(logs_, open);
  EXPECT_TRUE(testing::as_unprivileged([&] {
    auto up = make();
    clock_.advance(20);
    up->tick(clock_.monotonic());
    up->wait_idle();
    // The unreadable log fails with the one-hour retry, but the run goes on to send 2.ulg.
    const bool ok = up->uploaded() == 1 && http_.names() == std::vector<std::string>{"2.ulg"} &&
                    up->due_at() == START + 20 + 3600 &&
                    count(
                        "Log upload of 1.ulg failed (cannot open: Permission denied); next "
                        "try in an hour or after the next landing") == 1;
    // On failure the captured messages go to stderr to show what the run logged.
    if (!ok)
      for (const auto& m : sink_.messages()) std::fprintf(stderr, "log: %s\n", m.c_str());
    return ok;
  }));
}

TEST_F(UploaderTest, NamesInLogLinesStayOnOneLine) {
  log("line\nbreak\x01.ulg", OLD);
  auto up = make();
  EXPECT_EQ(up->run_once(), 1);
  // In the log line the control characters become '?'; the announced name drops only the line
  // break and keeps \x01.
  EXPECT_THAT(sink_.messages(), ElementsAre("Log line?break?.ulg sent to Orvel (0.0 MB)"));
  EXPECT_THAT(http_.names(), ElementsAre("linebreak\x01.ulg"));
}

// --- the state file

TEST_F(UploaderTest, StateFileThatIsMissingOrNotAMemoryStartsEmpty) {
  log("1.ulg", OLD);
  struct Case {
    std::string what;
    std::optional<std::string> content;  // nullopt: missing
    bool warned;
  };
  // Every unreadable state other than a missing file warns once, and each case starts with no
  // memory.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"garbage", "\x01\x02not json", true},
      {"truncated by a crash", "{\"" + (logs_ / "1.ulg").string() + "\": [10", true},
      {"an array", "[[\"a\", [1, 2]]]", true},
      {"a number", "42", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.clear();
    fs::remove(state_);
    if (c.content) write_file(state_, *c.content);
    auto up = make();
    EXPECT_THAT(up->sent().size(), 0u);
    EXPECT_EQ(count("holds no record of sent logs"), c.warned ? 1u : 0u);
    // Every log is sent again, and the file becomes a proper memory.
    EXPECT_EQ(up->run_once(), 1);
    // After the run the state file parses as an object holding the one log.
    EXPECT_EQ(parse_json_or_throw(state_text()).size(), 1u);
  }
}

TEST_F(UploaderTest, StateFileOfACrashedRunAndEntriesNotUnderstood) {
  log("1.ulg", OLD);
  log("2.ulg", OLD + 1);
  const std::string one = (logs_ / "1.ulg").string();
  // Entries for vanished files and entries of another shape are kept as they are, and 1.ulg is
  // already recorded with its size and time.
  const std::string memory = "{\"/gone/old.ulg\": [5, 6], \"/x.ulg\": \"kept as it is\", \"" + one +
                             "\": [100, " + std::to_string(static_cast<long long>(OLD)) + "]}";
  write_file(state_, memory);
  write_file(dir_ / "sent.tmp", "{\"half");  // the crash came while writing
  auto up = make();
  EXPECT_EQ(up->run_once(), 1);
  EXPECT_THAT(http_.names(), ElementsAre("2.ulg"));
  // The new entry is appended after the existing ones, whose text and order are kept.
  EXPECT_EQ(state_text(), memory.substr(0, memory.size() - 1) + ", \"" +
                              (logs_ / "2.ulg").string() + "\": [100, " +
                              std::to_string(static_cast<long long>(OLD) + 1) + "]}");
  // The half-written temporary file left by the crash is gone after the write.
  EXPECT_FALSE(fs::exists(dir_ / "sent.tmp"));
}

TEST_F(UploaderTest, StateFileThatCannotBeWrittenKeepsWhatItHad) {
  log("1.ulg", OLD + 1);
  log("2.ulg", OLD + 2);
  write_file(state_, "{\"/earlier.ulg\": [1, 2]}");
  // A non-empty directory at the temporary name cannot be replaced by a file.
  fs::create_directory(dir_ / "sent.tmp");  // the temporary file cannot be made
  write_file(dir_ / "sent.tmp" / "x", "x");
  auto up = make();
  EXPECT_EQ(up->run_once(), 2);  // the logs still reach the platform
  EXPECT_EQ(state_text(), "{\"/earlier.ulg\": [1, 2]}");
  // One warning for each attempted write, and each stored log triggers one.
  EXPECT_EQ(count("Cannot write " + state_.string()), 2u);
  // This process does not send them again.
  EXPECT_EQ(up->run_once(), 0);
  EXPECT_EQ(http_.names().size(), 2u);
}

TEST_F(UploaderTest, StateFileWriteThatFailsMidwayLeavesNoTemporaryFile) {
  log("1.ulg", OLD + 1);
  log("2.ulg", OLD + 2);
  const std::string earlier = "{\"/earlier.ulg\": [1, 2]}";
  write_file(state_, earlier);
  // Files can grow to 60 bytes only: the new memory is cut off while it is written.
  EXPECT_TRUE(testing::in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // In the child, files may grow to 60 bytes; the 24-byte earlier memory fits, but the new one
    // with full paths does not, and ignoring SIGXFSZ makes the oversized write fail instead of
    // ending the process.
    const rlimit limit{60, 60};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    auto up = make();
    const bool ok = up->run_once() == 2 && count("Cannot write " + state_.string()) == 2;
    if (!ok)
      for (const auto& m : sink_.messages()) std::fprintf(stderr, "log: %s\n", m.c_str());
    return ok;
  }));
  // The parent finds the earlier memory unchanged and no temporary file left behind.
  EXPECT_EQ(state_text(), earlier);
  EXPECT_FALSE(fs::exists(dir_ / "sent.tmp"));
}

TEST_F(UploaderTest, TemporaryFileNameAndLinksInItsPlace) {
  log("1.ulg", OLD);
  struct Case {
    std::string state, tmp;
  };
  // The temporary name replaces the last extension with .tmp, and appends .tmp when the name has
  // no extension or already ends in .tmp.
  const Case cases[] = {
      {"orvel-edge-logs-sent.json", "orvel-edge-logs-sent.tmp"},
      {"memory", "memory.tmp"},
      {"a.b.c", "a.b.tmp"},
      {"odd.tmp", "odd.tmp.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A link where the temporary file goes must not be written through.
    write_file(dir_ / "victim", "precious");
    // The symbolic link sits exactly where the temporary file will be written.
    fs::create_symlink(dir_ / "victim", dir_ / c.tmp);
    LogUploader up("http://orvel.test", "d", "t", logs_.string(), 0, dir_ / c.state, http_, clock_,
                   &sink_);
    EXPECT_EQ(up.run_once(), 1);
    EXPECT_EQ(parse_json_or_throw(testkit::read_file((dir_ / c.state).string())).size(), 1u);
    EXPECT_EQ(testkit::read_file((dir_ / "victim").string()), "precious");
    // After the run nothing is left at the temporary name, not even a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / c.tmp)));
  }
}

}  // namespace
}  // namespace orvel::logs
