/*
 * Tests the process-wide logger g_Logger. Observers, through LineRecorder, get each formatted line
 * with one trailing newline removed, cut at kMaxLine - 1 characters, whatever the level. A file
 * destination gets the lines once Flush runs or the destination changes; it is appended to, and
 * filtered by level. A refused Configure leaves the destination and level unchanged, and
 * concurrent loggers lose no lines. The fixture restores the logger's configuration and deletes
 * its files after each test. A last test checks, in a death-test child process, that the first use
 * reads the destination and level from the environment.
 */
#include <CommonDll/AssertLogger.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestUtil.h"

using support_test::LineRecorder;

namespace {

// A file that cannot be opened yields an empty vector, because the first getline fails.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // Checking the size first keeps text.size() - tail.size() from wrapping around.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Saves and restores the process logger's configuration; hands out fresh log files.
class AssertLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // g_Logger is shared by the whole process, so each test's Configure calls are undone in
    // TearDown.
    savedDestination_ = g_Logger.Destination();
    savedLevel_ = g_Logger.Level();
  }
  void TearDown() override {
    EXPECT_TRUE(g_Logger.Configure(savedDestination_, savedLevel_));
    for (const std::string& path : files_) std::remove(path.c_str());
  }
  std::string NewLogFile() {
    std::string path = testing::TempDir() + "assert_logger_XXXXXX";
    // mkstemp replaces the X's in place and creates the file. The descriptor is closed at once,
    // because only the path is used. The path is recorded for removal even if creation failed.
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    files_.push_back(path);
    return path;
  }

 private:
  std::string savedDestination_;
  std::string savedLevel_;
  std::vector<std::string> files_;
};

TEST_F(AssertLoggerTest, ObserversSeeTheFormattedLineWithOneNewlineRemoved) {
  struct Case {
    std::function<void()> log;
    std::string expected;
  };
  // Only one trailing newline is removed: "two\n\n" keeps one, a line without a newline is left as
  // it is, and "\n" alone gives an empty line.
  const Case cases[] = {
      {[] { g_Logger.LogAssert("AVEngine::AddAudioLogicChannel() iRoomId=%d time = %lld \n", 7,
                               123LL); },
       "AVEngine::AddAudioLogicChannel() iRoomId=7 time = 123 "},
      {[] { g_Logger.LogAssert("_Assert: %s, %d \n", "AVModule", 1049); },
       "_Assert: AVModule, 1049 "},
      {[] { g_Logger.LogAssert("two\n\n"); }, "two\n"},
      {[] { g_Logger.LogAssert("no newline %s", "here"); }, "no newline here"},
      {[] { g_Logger.LogAssert("\n"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    LineRecorder recorder;
    c.log();
    EXPECT_EQ(recorder.Lines(), std::vector<std::string>{c.expected});
  }
}

TEST_F(AssertLoggerTest, LongLineIsCut) {
  LineRecorder recorder;
  // The text is three times the limit. The recorded line holds exactly kMaxLine - 1 characters,
  // and the newline is lost with the cut text.
  const std::string longText(3 * AssertLogger::kMaxLine, 'x');
  g_Logger.LogAssert("%s\n", longText.c_str());
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_EQ(recorder.Lines()[0], std::string(AssertLogger::kMaxLine - 1, 'x'));
}

TEST_F(AssertLoggerTest, RemovedObserverIsNotCalled) {
  LineRecorder kept;
  {
    LineRecorder gone;
    // Only `gone` and `kept` exist at this point. Once `gone` is destroyed, "second" reaches
    // `kept` alone.
    g_Logger.LogAssert("first\n");
    EXPECT_EQ(gone.Lines().size(), 1u);
  }
  g_Logger.LogAssert("second\n");
  EXPECT_EQ(kept.Lines(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(AssertLoggerTest, FileDestinationReceivesTheLinesAfterFlush) {
  const std::string path = NewLogFile();
  ASSERT_TRUE(g_Logger.Configure(path, "info"));
  EXPECT_EQ(g_Logger.Destination(), path);
  EXPECT_EQ(g_Logger.Level(), "info");
  g_Logger.LogAssert("AVManager::Initialize() time = %lld \n", 5LL);
  g_Logger.LogAssert("_Assert: %s, %d \n", "AVEngine", 12);
  g_Logger.Flush();

  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  // EndsWith is used because file lines carry a prefix before the message. The message's trailing
  // space is kept.
  EXPECT_TRUE(EndsWith(lines[0], " AVManager::Initialize() time = 5 ")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], " _Assert: AVEngine, 12 ")) << lines[1];

  // Appended to, never truncated.
  ASSERT_TRUE(g_Logger.Configure(path, "info"));
  g_Logger.LogAssert("third\n");
  g_Logger.Flush();
  EXPECT_EQ(ReadLines(path).size(), 3u);
}

TEST_F(AssertLoggerTest, LevelDecidesWhichLinesAreWritten) {
  struct Case {
    const char* level;
    const char* line;
    bool written;
  };
  // "info" writes every line, "warn" writes only the lines starting "_Assert" (including
  // "_AssertV"), and "off" writes none.
  const Case cases[] = {
      {"info", "AVEngine::Stop() time = 1 ", true},
      {"info", "_Assert: AVEngine, 3 ", true},
      {"warn", "AVEngine::Stop() time = 1 ", false},
      {"warn", "_Assert: AVEngine, 3 ", true},
      {"warn", "_AssertV: Video/VideoDeviceCapDx, 9 (5)", true},
      {"off", "_Assert: AVEngine, 3 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " / " + c.line);
    const std::string path = NewLogFile();
    LineRecorder recorder;
    ASSERT_TRUE(g_Logger.Configure(path, c.level));
    g_Logger.LogAssert("%s\n", c.line);
    g_Logger.Flush();
    EXPECT_EQ(ReadLines(path).size(), c.written ? 1u : 0u);
    EXPECT_TRUE(recorder.Saw(c.line));  // observers see every line, whatever the level
  }
}

TEST_F(AssertLoggerTest, BadDestinationOrLevelLeavesTheLogAsItWas) {
  const std::string path = NewLogFile();
  ASSERT_TRUE(g_Logger.Configure(path, "warn"));
  struct Case {
    std::string destination;
    const char* level;
  };
  // A missing directory, a directory, an empty destination, and an unknown level "loud" are each
  // refused.
  const Case cases[] = {
      {"/nonexistent-directory/sub/av.log", "info"},
      {testing::TempDir(), "info"},  // a directory
      {"", "info"},
      {"stderr", "loud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " / " + c.level);
    EXPECT_FALSE(g_Logger.Configure(c.destination, c.level));
    EXPECT_EQ(g_Logger.Destination(), path);
    EXPECT_EQ(g_Logger.Level(), "warn");
  }
  // The logger still writes at "warn" to the original file.
  g_Logger.LogAssert("_Assert: %s, %d \n", "AVModule", 1);
  g_Logger.Flush();
  EXPECT_EQ(ReadLines(path).size(), 1u);
}

TEST_F(AssertLoggerTest, FlushWritesEveryLineFromConcurrentLoggers) {
  const std::string path = NewLogFile();
  ASSERT_TRUE(g_Logger.Configure(path, "info"));
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) g_Logger.LogAssert("thread %d line %d\n", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  g_Logger.Flush();
  // 4 threads × 250 lines = 1000 lines, none lost.
  EXPECT_EQ(ReadLines(path).size(), static_cast<size_t>(kThreads * kLines));

  // Switching away writes what was queued to the old file first.
  g_Logger.LogAssert("last line\n");
  // Switching to "off" first writes the queued line to the old file, giving 1001 lines.
  ASSERT_TRUE(g_Logger.Configure("off", "info"));
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_TRUE(EndsWith(lines.back(), " last line"));
}

// The environment is read once, at the logger's first use, so the check runs in a fresh
// process: the death-test child re-executes this binary with the parent's environment.
TEST(AssertLoggerEnvironmentTest, FirstUseTakesDestinationAndLevelFromTheEnvironment) {
  // The "threadsafe" style re-executes this binary, so the child runs this test from the top. It
  // finds AV_LOG_TEST_CHILD set, skips the setup, and reads the path that the parent put in
  // AV_LOG.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (std::getenv("AV_LOG_TEST_CHILD") == nullptr) {
    // A run that sets AV_LOG itself would make the check meaningless.
    if (std::getenv("AV_LOG") != nullptr) GTEST_SKIP() << "AV_LOG is set for the whole run";
    std::string path = testing::TempDir() + "assert_logger_env_XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("AV_LOG", path.c_str(), 1);
    setenv("AV_LOG_LEVEL", "warn", 1);
    setenv("AV_LOG_TEST_CHILD", "1", 1);
  }
  const std::string path = std::getenv("AV_LOG");

  // The child logs one info line and one _Assert line, then exits 0 only if the destination and
  // level came from the environment.
  EXPECT_EXIT(
      {
        g_Logger.LogAssert("AVModule::Initialize() time = %lld \n", 1LL);
        g_Logger.LogAssert("_Assert: %s, %d \n", "AVModule", 2);
        g_Logger.Flush();
        std::exit(g_Logger.Destination() == path && g_Logger.Level() == "warn" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  // The parent clears the variables so later tests in this process do not see them.
  unsetenv("AV_LOG");
  unsetenv("AV_LOG_LEVEL");
  unsetenv("AV_LOG_TEST_CHILD");
  const std::vector<std::string> lines = ReadLines(path);
  std::remove(path.c_str());
  // Only the _Assert line is in the file, because "warn" filtered out the info line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], " _Assert: AVModule, 2 ")) << lines[0];
}

}  // namespace
