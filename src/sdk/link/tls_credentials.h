// The link over TLS: gRPC channel credentials from the "driverGrpc.tls" settings, and the reason
// of a failed connection in words.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/error.h"
#include "tls/config.h"

namespace brisklet::platform {

// SSL credentials with the CA, the client certificate and key (decrypted) of `cfg`; serverName
// becomes the channel's target name (`args`), checked and sent as SNI. With verify false, gRPC's
// TLS credentials that skip every check of the gateway's certificate. Errors name the file.
common::Result<std::shared_ptr<grpc::ChannelCredentials>> LinkCredentials(const tls::Config& cfg,
                                                                          grpc::ChannelArguments& args);

// gRPC reports a failed TLS handshake as "failed to connect to all addresses" at best; this makes
// one handshake of our own with the same settings and returns its reason when it is a TLS one
// ("TLS 证书验证失败: ... 已过期 ..."), else "".
std::string ExplainLinkFailure(const std::string& host, int port, const tls::Config& cfg,
                               std::chrono::milliseconds timeout);

}  // namespace brisklet::platform
