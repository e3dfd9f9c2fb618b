/*
 * Builds errors whose node carries a ResponseInfo and defines the predefined ones as constants.
 * Each path ends in MakeResponseError, which takes text and cause from the info and then moves the
 * info into the node. Wrapping a non-empty error first puts a middle node around it, and that node
 * holds the call stack. The stack capture skips a fixed number of frames, so it relies on being
 * called directly from the wrapping helper.
 */
#include "common/response_error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace brisklet::common {
namespace {

// "module(mangled+0x1f) [0x...]" with the function name demangled when there is one.
std::string FrameText(const char* sym) {
  std::string s = sym ? sym : "?";
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame such as "app(+0x1f)" has nothing between the bracket and the plus, so it is returned
  // as it came.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // A nonzero status means the name is not a mangled one, as with a plain C function, and the
  // frame keeps it. "app(_Z1fv+0x1f)" becomes "app(f()+0x1f)".
  if (status == 0 && name) s = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return s;
}

std::string CaptureStack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function and frame 1 the wrapping helper: start at the caller.
  for (int i = 2; i < n; ++i) {
    out += "\t";
    out += FrameText(names ? names[i] : nullptr);
    if (i + 1 < n) out += '\n';
  }
  // backtrace_symbols allocates one block for the array and its strings, so a single free releases
  // both.
  std::free(names);
  return out;
}

Error Predefined(int status, int code, std::string msg, bool withData) {
  std::optional<Any> data;
  if (withData) data = Any(Any::Map{});
  return MakeResponseError(ResponseInfo{code, msg, status, Error::New(msg), "", std::move(data)});
}

}  // namespace

Error MakeResponseError(ResponseInfo info) {
  auto n = std::make_shared<Error::Node>();
  // Text and cause must be read before the info is moved into the node below.
  n->text = info.err ? info.err.Text() : info.message;
  n->cause = info.err;
  n->response = std::make_shared<const ResponseInfo>(std::move(info));
  return Error(std::move(n));
}

Error WrapResponseWithFieldImpl(const Error& err, int statusCode, std::string field, int code,
                                std::optional<Any> data, std::string message) {
  // The cause is wrapped, not copied: its text stays the same and Is() still finds the original.
  Error cause;
  if (err) {
    auto n = std::make_shared<Error::Node>();
    n->text = err.Text();
    n->cause = err;
    n->stack = CaptureStack();
    cause = Error(std::move(n));
  }
  return MakeResponseError(ResponseInfo{code, std::move(message), statusCode, cause, std::move(field), std::move(data)});
}

const Error ErrBadRequest = Predefined(400, 400, "请求发生错误", true);
const Error ErrInvalidParent = Predefined(400, 400, "无效的父级节点", true);
const Error ErrNotAllowDeleteWithChild = Predefined(400, 400, "含有子级，不能删除", true);
const Error ErrNotAllowDelete = Predefined(400, 400, "资源不允许删除", true);
const Error ErrInvalidUserName = Predefined(400, 400, "无效的用户名", true);
const Error ErrInvalidPassword = Predefined(400, 400, "无效的密码", true);
const Error ErrInvalidUser = Predefined(400, 400, "无效的用户", true);
const Error ErrUserDisable = Predefined(400, 400, "用户被禁用，请联系管理员", true);
const Error ErrNoPerm = Predefined(401, 401, "无访问权限", false);
const Error ErrInvalidToken = Predefined(401, 401, "令牌失效", false);
const Error ErrNotToken = Predefined(401, 401, "未找到令牌", false);
// The one entry whose code differs from its status.
const Error ErrNotFound = Predefined(400, 100030002, "资源不存在", false);
const Error ErrMethodNotAllow = Predefined(405, 405, "方法不被允许", false);
const Error ErrTooManyRequests = Predefined(429, 429, "请求过于频繁", false);
const Error ErrInternalServer = Predefined(500, 500, "服务器发生错误", false);

}  // namespace brisklet::common
