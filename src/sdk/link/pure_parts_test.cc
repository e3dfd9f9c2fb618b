// The link's pure pieces, case by case: how a call's status reads as an error, the result
// envelope the gateway receives, the proxied request's header map, and the hex form of the identity
// metadata. What the gateway and operators see depends on these texts byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/link/http_headers.h"
#include "sdk/link/metadata.h"
#include "sdk/link/result.h"
#include "sdk/link/status.h"

namespace brisklet::platform {
namespace {

using common::Any;

struct StatusCase {
  grpc::StatusCode code;
  std::string message;
  std::string error;  // StatusError's text; empty: no error
  std::string end;    // StreamEndError's text
};

TEST(LinkStatus, EveryCodeReadsAsTheGatewaysOtherComponentsWriteIt) {
  const StatusCase cases[] = {
      {grpc::StatusCode::OK, "", "", "EOF"},
      {grpc::StatusCode::CANCELLED, "gone", "rpc error: code = Canceled desc = gone", ""},
      {grpc::StatusCode::UNKNOWN, "x", "rpc error: code = Unknown desc = x", ""},
      {grpc::StatusCode::INVALID_ARGUMENT, "x", "rpc error: code = InvalidArgument desc = x", ""},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "late", "rpc error: code = DeadlineExceeded desc = late", ""},
      {grpc::StatusCode::NOT_FOUND, "x", "rpc error: code = NotFound desc = x", ""},
      {grpc::StatusCode::ALREADY_EXISTS, "x", "rpc error: code = AlreadyExists desc = x", ""},
      {grpc::StatusCode::PERMISSION_DENIED, "x", "rpc error: code = PermissionDenied desc = x", ""},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "x", "rpc error: code = ResourceExhausted desc = x", ""},
      {grpc::StatusCode::FAILED_PRECONDITION, "x", "rpc error: code = FailedPrecondition desc = x", ""},
      {grpc::StatusCode::ABORTED, "x", "rpc error: code = Aborted desc = x", ""},
      {grpc::StatusCode::OUT_OF_RANGE, "x", "rpc error: code = OutOfRange desc = x", ""},
      {grpc::StatusCode::UNIMPLEMENTED, "x", "rpc error: code = Unimplemented desc = x", ""},
      {grpc::StatusCode::INTERNAL, "x", "rpc error: code = Internal desc = x", ""},
      {grpc::StatusCode::UNAVAILABLE, "connection refused", "rpc error: code = Unavailable desc = connection refused", ""},
      {grpc::StatusCode::DATA_LOSS, "x", "rpc error: code = DataLoss desc = x", ""},
      {grpc::StatusCode::UNAUTHENTICATED, "x", "rpc error: code = Unauthenticated desc = x", ""},
      // a code this build does not name, and an empty description
      {static_cast<grpc::StatusCode>(42), "", "rpc error: code = Code(42) desc = ", ""},
  };
  for (const StatusCase& c : cases) {
    const grpc::Status st(c.code, c.message);
    EXPECT_EQ(StatusError(st).Text(), c.error) << static_cast<int>(c.code);
    EXPECT_EQ(static_cast<bool>(StatusError(st)), !c.error.empty()) << static_cast<int>(c.code);
    // A stream that ends with an error ends with that error; one the gateway closed reads "EOF".
    EXPECT_EQ(StreamEndError(st).Text(), c.end.empty() ? c.error : c.end) << static_cast<int>(c.code);
  }
}

struct ResultCase {
  std::string name;
  common::Result<Any> result;
  std::string json;
};

TEST(LinkResult, EnvelopeCarriesTheValueOrTheErrorText) {
  const double inf = std::numeric_limits<double>::infinity();
  const ResultCase cases[] = {
      {"a string", Any("ok"), R"({"code":200,"error":"","result":"ok"})"},
      {"null", Any(), R"({"code":200,"error":"","result":null})"},
      {"a map, keys in byte order", Any(Any::Map{{"b", Any(1L)}, {"a", Any(true)}}),
       R"({"code":200,"error":"","result":{"a":true,"b":1}})"},
      {"an error", common::Error::New("设备不存在 \"d1\""), R"({"code":400,"error":"设备不存在 \"d1\"","result":null})"},
      // the gateway then receives an empty payload
      {"a value JSON cannot hold", Any(inf), ""},
  };
  for (const ResultCase& c : cases) {
    EXPECT_EQ(EncodeResult(MakeResult(c.result)), c.json) << c.name;
  }
}

TEST(LinkResult, AnErrorAloneMakesTheSameEnvelope) {
  EXPECT_EQ(EncodeResult(MakeResult(common::Error())), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(EncodeResult(MakeResult(common::Error::New("boom"))), R"({"code":400,"error":"boom","result":null})");
  const entity::GrpcResult failed = MakeResult(common::Result<Any>(common::Error::New("boom")));
  EXPECT_EQ(failed.Code, 400);
  EXPECT_EQ(failed.Error, "boom");
}

struct HeaderCase {
  std::string name, json;
  entity::HttpHeader want;
  std::string error;  // the start of the error's text; empty: decoded
  bool fails = false;  // refused, whatever the text (the JSON parser's own)
};

TEST(LinkHttpHeaders, DecodesTheHeaderMapAndNamesWhatIsWrong) {
  const HeaderCase cases[] = {
      {"several values", R"({"Accept":["a","b"],"X-Id":["7"]})", {{"Accept", {"a", "b"}}, {"X-Id", {"7"}}}, ""},
      {"names differ only in case", R"({"a":["1"],"A":["2"]})", {{"A", {"2"}}, {"a", {"1"}}}, ""},
      {"a null value is an empty list", R"({"h":null})", {{"h", {}}}, ""},
      {"an empty list", R"({"h":[]})", {{"h", {}}}, ""},
      {"null: no headers", "null", {}, ""},
      {"an empty object", "{}", {}, ""},
      {"not an object", "[]", {}, "json: cannot unmarshal array into a header map"},
      {"a value that is not a list", R"({"h":"v"})", {}, "json: cannot unmarshal"},
      {"a list of numbers", R"({"h":[1]})", {}, "json: cannot unmarshal"},
      {"not JSON", "{", {}, "", true},
  };
  for (const HeaderCase& c : cases) {
    auto got = DecodeHttpHeaders(c.json);
    if (c.error.empty() && !c.fails) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << got.error().Text();
    }
  }
}

TEST(LinkMetadata, IdentityValuesTravelAsLowerCaseHexOfTheirBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "616263"},
      {"Z-9", "5a2d39"},
      {"驱动", "e9a9b1e58aa8"},
      {std::string("\0\xff", 2), "00ff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HexEncode(in), want) << want;
}

}  // namespace
}  // namespace brisklet::platform
