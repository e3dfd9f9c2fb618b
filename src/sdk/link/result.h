// The result envelope every answer on a request stream carries: the JSON form of GrpcResult,
// {"code":200|400,"error":"...","result":...}.
#pragma once

#include <string>

#include "common/any.h"
#include "common/error.h"
#include "sdk/entity/entities.h"

namespace brisklet::platform {

// Code 200 with the value, or 400 with the error's text and a null result.
entity::GrpcResult MakeResult(const common::Result<common::Any>& r);
entity::GrpcResult MakeResult(const common::Error& err);

// The answer of a start request that was not applied because the newer request `newer` came
// while it waited: code 200, and the result {"applied":false,"supersededBy":newer}.
entity::GrpcResult SupersededResult(const std::string& newer);

// The JSON text of the envelope; empty when the result cannot be encoded (a non-finite number),
// which the gateway then receives as an empty payload.
std::string EncodeResult(const entity::GrpcResult& r);

}  // namespace brisklet::platform
