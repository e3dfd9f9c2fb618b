// Where the log goes: whether it can be written (CheckOutput, InitLogger) and how its lines reach
// the systemd journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/log_writer.h"
#include "common/logger.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brisklet::logger {
namespace {

struct OutputCase {
  std::string name;
  std::string output;
  std::string file;   // below the test's folder, which holds "plain" (a file) and "logs/" (a folder)
  std::string error;  // part of the error; empty: writable
};

// GoogleTest finds this by the argument's type and shows the case's name in a failure message
// instead of the bytes of the struct.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class CheckOutputTest : public testing::TestWithParam<OutputCase> {};

TEST_P(CheckOutputTest, SaysWhetherTheLogCanBeWritten) {
  const OutputCase& c = GetParam();
  testsupport::TempDir dir;
  dir.Write("plain", "x");
  dir.Write("logs/app.log", "");
  Config cfg;
  cfg.output = c.output;
  // An empty `file` leaves outputFile empty, which is how the FileWithoutName case asks about a
  // file output that has no path.
  cfg.outputFile = c.file.empty() ? "" : dir.path() + "/" + c.file;
  common::Error e = CheckOutput(cfg);
  if (c.error.empty()) {
    EXPECT_FALSE(e) << e.Text();
  } else {
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("log.outputFile " + cfg.outputFile), std::string::npos) << e.Text();
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
  }
  // Asking creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/new"));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CheckOutputTest,
    testing::Values(OutputCase{"Stdout", "stdout", "", ""},
                    OutputCase{"FileWithoutName", "file", "", ""},
                    OutputCase{"ExistingFile", "file", "logs/app.log", ""},
                    OutputCase{"MissingFileInAFolder", "file", "logs/other.log", ""},
                    OutputCase{"MissingFolders", "file", "new/deeper/app.log", ""},
                    OutputCase{"FileIsAFolder", "file", "logs", "is a folder"},
                    OutputCase{"FolderIsAFile", "file", "plain/app.log", "is not a folder"},
                    OutputCase{"FolderBelowAFile", "file", "plain/sub/app.log", "is not a folder"}),
    [](const auto& info) { return info.param.name; });

TEST(InitLogger, AFileThatCannotBeOpenedFailsAndKeepsTheLoggerItHad) {
  testsupport::TempDir dir;
  dir.Write("plain", "x");
  std::shared_ptr<const Logger> before = Current();
  Config cfg;
  cfg.output = "file";
  // "plain" is a file, so the folder "plain/logs" cannot be made below it.
  cfg.outputFile = dir.path() + "/plain/logs/app.log";
  common::Error e = InitLogger(cfg);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("log.outputFile " + cfg.outputFile), std::string::npos) << e.Text();
  // Compares pointers: a failed call must leave the very same logger object in place.
  EXPECT_EQ(Current(), before);
}

// The journal's stream as systemd hands it over: JOURNAL_STREAM names the file the stream is on.
class JournalStream : public testing::Test {
 protected:
  // fd_ is opened from path_, which is made in dir_, so the three must stay declared in this
  // order.
  JournalStream() : path_(dir_.Write("stream", "")), fd_(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
    struct stat st{};
    ::fstat(fd_, &st);
    // JOURNAL_STREAM has the form "device:inode" in decimal, so a plain file can play the journal
    // once its own numbers are in the variable.
    name_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  ~JournalStream() override { ::close(fd_); }
  std::string Written() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir dir_;
  std::string path_;
  int fd_;
  std::string name_;
  testsupport::ScopedEnv env_;
};

TEST_F(JournalStream, EachLineStartsWithItsPriority) {
  env_.Set("JOURNAL_STREAM", name_);
  for (const char* format : {"json", "text"}) {
    Config cfg;
    cfg.format = format;
    cfg.level = kLevelDebug;
    Logger log = NewLogger(cfg, NewFdWriter(fd_));
    log.Errorf("e");
    log.Warnf("w");
    log.Infof("i");
    log.Debugf("d");
  }
  // The built-in text handler has a line layout of its own and must give the prefix as well.
  Logger builtin(NewDefaultTextHandler(NewFdWriter(fd_)), Syslog{}, NewLevelVar(kLevelInfo));
  builtin.Warnf("before the settings");
  // After the priority a line must go on with "{" (JSON), "t" (text) or a four-digit year and a
  // slash (the built-in handler). The first group captures the digit alone.
  const std::regex line(R"(<(\d)>([{t]|\d{4}/).*)");
  std::vector<std::string> prefixes;
  std::istringstream in(Written());
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    prefixes.push_back(m[1]);
  }
  // Syslog priorities: 3 error, 4 warning, 6 info, 7 debug. Four lines came from JSON, four from
  // text, then the built-in logger's one warning.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"3", "4", "6", "7", "3", "4", "6", "7", "4"}));
}

TEST_F(JournalStream, OtherStreamsGetNoPrefix) {
  // The first value is the right one with a digit added, as "5:12" would become "5:121", so
  // comparing only the beginning would be caught.
  for (std::string other : {name_ + "1", std::string("garbage"), std::string("")}) {
    env_.Set("JOURNAL_STREAM", other);
    NewLogger(Config{}, NewFdWriter(fd_)).Errorf("e");
  }
  env_.Unset("JOURNAL_STREAM");
  NewLogger(Config{}, NewFdWriter(fd_)).Errorf("e");
  std::istringstream in(Written());
  // The default Config writes JSON, whose first character is "{"; a priority would put "<" there.
  for (std::string l; std::getline(in, l);) EXPECT_EQ(l.substr(0, 1), "{") << l;
}

}  // namespace
}  // namespace brisklet::logger
