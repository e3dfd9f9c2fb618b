/*
 * Checks response errors in three groups: wrapping another error, building one through the
 * constructors, and the predefined constants. The last two run as parameterized tables, where a
 * row holds an error beside its expected fields and one test body compares them. The single tests
 * cover what does not fit a row, such as an empty cause, the stack shown by "%+v", and finding the
 * response through an outer error.
 */
#include "common/response_error.h"

#include <gtest/gtest.h>

#include <ostream>

namespace brisklet::common {
namespace {

TEST(ResponseError, WrappedErrorReadsAsItsCause) {
  Error cause = Error::New("buffer too short");
  // Wrap400Err passes an empty message, field and no data, so the text can come only from the
  // cause.
  Error e = Wrap400Err(cause, 100040001);
  EXPECT_EQ(e.Text(), "buffer too short");
  const ResponseInfo* r = e.Response();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 100040001);
  EXPECT_EQ(r->statusCode, 400);
  EXPECT_EQ(r->message, "");
  EXPECT_EQ(r->field, "");
  EXPECT_FALSE(r->data.has_value());
  EXPECT_EQ(r->err.Text(), "buffer too short");
  // The match has to pass through the middle node that holds the stack before it reaches the
  // cause.
  EXPECT_TRUE(e.Is(cause));
  // The call stack of the wrapping call is kept for "%+v", not in the text.
  std::string detailed = Format("%+v", e);
  // rfind with position 0 can match only at the start, so this is a prefix test. The frames
  // themselves are not compared, since they depend on the build and the platform.
  EXPECT_EQ(detailed.rfind("buffer too short\n", 0), 0u) << detailed;
  EXPECT_GT(detailed.size(), std::string("buffer too short\n").size());
}

TEST(ResponseError, WrappingNothingReadsAsTheMessage) {
  // With an empty cause no stack node is made, and the formatted message "no cause 1" becomes the
  // text.
  Error e = WrapResponseWithField(Error(), 500, "name", 7, std::nullopt, "no cause %d", 1);
  EXPECT_EQ(e.Text(), "no cause 1");
  ASSERT_NE(e.Response(), nullptr);
  EXPECT_FALSE(e.Response()->err);
  EXPECT_EQ(e.Response()->field, "name");

  Error empty = Wrap400Err(Error(), 100040002);
  EXPECT_TRUE(empty);  // still an error, with an empty text
  EXPECT_EQ(empty.Text(), "");
}

TEST(ResponseError, WrapKeepsCauseTextAndOwnMessage) {
  // Cause and message differ on purpose here: the text must come from "io" while the message field
  // keeps "msg x".
  Error e = WrapResponseWithField(Error::New("io"), 500, "f", 9, Any("d"), "msg %s", "x");
  EXPECT_EQ(e.Text(), "io");
  EXPECT_EQ(e.Response()->message, "msg x");
  EXPECT_EQ(e.Response()->statusCode, 500);
  EXPECT_EQ(e.Response()->data, Any("d"));
}

// One table row: an error already built, then the values its fields must have. The name becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct CtorCase {
  const char* name;
  Error err;
  // Expected in three places: the error's text, the response message and the text of its cause.
  std::string text;
  int status;
  int code;
  std::string field;
  std::optional<Any> data;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of CtorCase. It
// makes a failing row show its name.
void PrintTo(const CtorCase& c, std::ostream* os) { *os << c.name; }

class ResponseCtorTest : public ::testing::TestWithParam<CtorCase> {};

TEST_P(ResponseCtorTest, Fields) {
  const CtorCase& c = GetParam();
  EXPECT_EQ(c.err.Text(), c.text);
  const ResponseInfo* r = c.err.Response();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->message, c.text);
  EXPECT_EQ(r->err.Text(), c.text);  // a plain cause with the same text
  EXPECT_EQ(r->statusCode, c.status);
  EXPECT_EQ(r->code, c.code);
  EXPECT_EQ(r->field, c.field);
  // Compares optionals, so absent data and a present but empty map count as different.
  EXPECT_EQ(r->data, c.data);
}

// The rows cover each constructor with and without data or field. "100%" without arguments must
// come through unchanged, although it ends in a bare percent sign.
INSTANTIATE_TEST_SUITE_P(
    Constructors, ResponseCtorTest,
    ::testing::Values(
        CtorCase{"newResponse", NewResponse(401, 401, std::nullopt, "无访问权限"), "无访问权限", 401, 401, "",
                 std::nullopt},
        CtorCase{"newResponseFormats", NewResponse(429, 5, Any(int32_t{3}), "%s after %d tries", "stop", 3),
                 "stop after 3 tries", 429, 5, "", Any(int32_t{3})},
        CtorCase{"withField", NewResponseWithField(400, "port", 11, std::nullopt, "bad %s", "port"), "bad port", 400,
                 11, "port", std::nullopt},
        CtorCase{"new400", New400Response(100040003, "参数 %v 错误", 2), "参数 2 错误", 400, 100040003, "",
                 Any(Any::Map{})},
        CtorCase{"new400Err", New400ErrResponse(100040004, Any("v"), "x"), "x", 400, 100040004, "", Any("v")},
        CtorCase{"new400ErrWithField", New400ErrResponseWithField("a", 100040005, std::nullopt, "y"), "y", 400,
                 100040005, "a", std::nullopt},
        CtorCase{"percentWithoutArgs", NewResponse(400, 1, std::nullopt, "100%"), "100%", 400, 1, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct PredefinedCase {
  const char* name;
  // A pointer to the constant itself, so the row makes no copy and the test reads the very object
  // that callers use.
  const Error* err;
  int status;
  int code;
  std::string message;
  // True demands data that is present and an empty map; false demands no data at all.
  bool emptyMapData;
};
void PrintTo(const PredefinedCase& c, std::ostream* os) { *os << c.name; }

class PredefinedTest : public ::testing::TestWithParam<PredefinedCase> {};

TEST_P(PredefinedTest, Values) {
  const PredefinedCase& c = GetParam();
  const ResponseInfo* r = c.err->Response();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(c.err->Text(), c.message);
  EXPECT_EQ(r->message, c.message);
  EXPECT_EQ(r->err.Text(), c.message);
  EXPECT_EQ(r->statusCode, c.status);
  EXPECT_EQ(r->code, c.code);
  if (c.emptyMapData) {
    // An absent optional never equals a value, so this also fails when the data is missing.
    EXPECT_EQ(r->data, Any(Any::Map{}));
  } else {
    EXPECT_FALSE(r->data.has_value());
  }
}

// The expected values are written out again here, so a change to a constant fails until its row is
// changed too. A new constant needs a row of its own, as nothing adds one.
INSTANTIATE_TEST_SUITE_P(
    Table, PredefinedTest,
    ::testing::Values(PredefinedCase{"BadRequest", &ErrBadRequest, 400, 400, "请求发生错误", true},
                      PredefinedCase{"InvalidParent", &ErrInvalidParent, 400, 400, "无效的父级节点", true},
                      PredefinedCase{"NotAllowDeleteWithChild", &ErrNotAllowDeleteWithChild, 400, 400,
                                     "含有子级，不能删除", true},
                      PredefinedCase{"NotAllowDelete", &ErrNotAllowDelete, 400, 400, "资源不允许删除", true},
                      PredefinedCase{"InvalidUserName", &ErrInvalidUserName, 400, 400, "无效的用户名", true},
                      PredefinedCase{"InvalidPassword", &ErrInvalidPassword, 400, 400, "无效的密码", true},
                      PredefinedCase{"InvalidUser", &ErrInvalidUser, 400, 400, "无效的用户", true},
                      PredefinedCase{"UserDisable", &ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true},
                      PredefinedCase{"NoPerm", &ErrNoPerm, 401, 401, "无访问权限", false},
                      PredefinedCase{"InvalidToken", &ErrInvalidToken, 401, 401, "令牌失效", false},
                      PredefinedCase{"NotToken", &ErrNotToken, 401, 401, "未找到令牌", false},
                      PredefinedCase{"NotFound", &ErrNotFound, 400, 100030002, "资源不存在", false},
                      PredefinedCase{"MethodNotAllow", &ErrMethodNotAllow, 405, 405, "方法不被允许", false},
                      PredefinedCase{"TooManyRequests", &ErrTooManyRequests, 429, 429, "请求过于频繁", false},
                      PredefinedCase{"InternalServer", &ErrInternalServer, 500, 500, "服务器发生错误", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseError, FoundThroughWrappingErrors) {
  Error inner = New400Response(100040006, "bad");
  // The inner error is given twice: as the cause, and as the argument that %w prints into the
  // text.
  Error outer = Error::Wrapf(inner, "call failed: %w", inner);
  EXPECT_EQ(outer.Text(), "call failed: bad");
  ASSERT_NE(outer.Response(), nullptr);
  EXPECT_EQ(outer.Response()->code, 100040006);
  // An error with no response in it gives null, so callers must test the pointer before they read
  // a field.
  EXPECT_EQ(Error::New("plain").Response(), nullptr);
}

}  // namespace
}  // namespace brisklet::common
