/*
 * Builds the gateway channel's credentials along one of two routes, chosen by cfg.Verify, and
 * explains a failed connection by probing the same host separately. LinkCredentials also writes
 * the server name into the caller's channel arguments, so those arguments must be used for the
 * same channel as the credentials.
 */
#include "sdk/link/tls_credentials.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "tls/tls.h"

namespace brisklet::platform {

common::Result<std::shared_ptr<grpc::ChannelCredentials>> LinkCredentials(const tls::Config& cfg,
                                                                          grpc::ChannelArguments& args) {
  auto pem = tls::LoadPem(cfg);
  if (!pem) return pem.error();
  if (!cfg.ServerName.empty()) args.SetSslTargetNameOverride(cfg.ServerName);
  if (cfg.Verify) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = pem->ca;  // empty: gRPC's own roots (the system's CAs on Debian)
    o.pem_private_key = pem->key;
    o.pem_cert_chain = pem->certChain;
    return grpc::SslCredentials(o);
  }
  // Only gRPC's (experimental) TLS credentials can leave the gateway's certificate unchecked.
  grpc::experimental::TlsChannelCredentialsOptions o;
  // Without a client certificate no provider is set, so the client presents no identity.
  if (!pem->certChain.empty()) {
    o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        std::vector<grpc::experimental::IdentityKeyCertPair>{{pem->key, pem->certChain}}));
    o.watch_identity_key_cert_pairs();
  }
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  auto creds = grpc::experimental::TlsCredentials(o);
  if (!creds) return common::Error::New("cannot make TLS credentials");
  return creds;
}

std::string ExplainLinkFailure(const std::string& host, int port, const tls::Config& cfg,
                               std::chrono::milliseconds timeout) {
  common::Error err = tls::Probe(host, port, cfg, timeout);
  // Starting rfind at 0 tests the prefix only. The result therefore depends on tls::Probe
  // beginning its TLS reasons with "TLS"; a successful probe or another kind of failure gives an
  // empty string.
  if (!err || err.Text().rfind("TLS", 0) != 0) return "";
  return err.Text();
}

}  // namespace brisklet::platform
