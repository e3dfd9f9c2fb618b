// console (date-stamped lines on stdout / stderr) and util.format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "script/factory.h"
#include "support/process.h"

namespace brisklet::script {
namespace {

// Sends a file descriptor to a temporary file while alive.
class Redirect {
 public:
  // Members are initialised in declaration order, so saved_ duplicates the original target before
  // the body redirects fd. Flushing first sends text already buffered by stdio to that original
  // target instead of into the file.
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(dup(fd)) {
    std::fflush(nullptr);
    FILE* f = std::fopen(path.c_str(), "w");
    // fd now refers to the open file itself, so closing f below does not end the redirection.
    dup2(fileno(f), fd);
    std::fclose(f);
  }
  // The reverse order matters: flush while fd still points at the file, then restore the original
  // target, then close the duplicate.
  ~Redirect() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// A file that cannot be opened gives an empty string, which the callers' patterns then fail to
// match.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Console, LinesGoToStdoutOrStderrWithDateAndTime) {
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  testsupport::TempDir dir;
  std::string out = dir.path() + "/out", err = dir.path() + "/err";
  {
    // The inner scope ends both redirections before the files are read, and before the assertions
    // after it can print into them.
    Redirect o(STDOUT_FILENO, out);
    Redirect e(STDERR_FILENO, err);
    ASSERT_TRUE((*vm)->Eval("console.log('温度 %d', 25); console.info({ a: 1 }); console.debug('d');"
                            "console.warn('w', [1, 2]); console.error(new Error('bad'))")
                    .ok());
  }
  std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // regex_match must cover the whole file, so this also proves the order of the three lines and
  // that nothing else reached standard output.
  EXPECT_TRUE(std::regex_match(ReadFile(out), std::regex(stamp + "温度 25\n" + stamp + "\\{ a: 1 \\}\n" + stamp + "d\n")))
      << ReadFile(out);
  std::string errText = ReadFile(err);
  // A search anchored at the start is used here because format appends the error's stack after
  // "Error: bad", and its text is left open.
  EXPECT_TRUE(std::regex_search(errText, std::regex("^" + stamp + "w \\[ 1, 2 \\]\n" + stamp + "Error: bad\n")))
      << errText;
}

TEST(Console, IsTheRegistrysModuleAndUtilFormats) {
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  auto same = (*vm)->Eval("console === require('console') && require('util') === require('node:util')");
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_TRUE(same->AsBool());
  struct Case {
    const char* args;
    const char* want;
  };
  // A few rows pin edge cases: a %s with no argument left stays as it is. In the nested object the
  // outermost level has depth 0, so the value of c is at depth 3, over the limit of 2, and becomes
  // [Object]. The empty row calls format() with no arguments and gives an empty string.
  const Case cases[] = {
      {"'%s=%d', 'n', 42", "n=42"},
      {"'%i %f', '42.9px', '1.5'", "42 1.5"},
      {"'%j', { a: [1, 'x'] }", "{\"a\":[1,\"x\"]}"},
      {"'100%% %s'", "100% %s"},
      {"'a', 'b', 3", "a b 3"},
      {"{ s: 'q\\'t', n: null, u: undefined, f: function named() {} }", "{ s: 'q\\'t', n: null, u: undefined, f: [Function: named] }"},
      {"Buffer.from([0xaa, 1])", "<Buffer aa 01>"},
      {"new Uint16Array([1, 2])", "Uint16Array(2) [ 1, 2 ]"},
      {"(function () { var c = { k: 1 }; c.self = c; return c; })()", "{ k: 1, self: [Circular] }"},
      {"{ a: { b: { c: { d: 1 } } } }", "{ a: { b: { c: [Object] } } }"},
      {"'%d', {}", "NaN"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = (*vm)->Eval(std::string("require('util').format(") + c.args + ")");
    ASSERT_TRUE(r.ok()) << c.args << ": " << r.error().Text();
    EXPECT_EQ(*(*vm)->ToString(*r), c.want) << c.args;
  }
}

}  // namespace
}  // namespace brisklet::script
