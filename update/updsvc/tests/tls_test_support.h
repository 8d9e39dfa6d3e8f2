// Certificates for the https tests, made at run time with OpenSSL's API
// (EC P-256 keys, SHA-256 signatures): a test CA that writes its
// certificate as a PEM file for the client's CA setting, and server
// identities it issues with any names, addresses and validity; and the
// server side's TLS context for HttpTestServer (http_test_server.h).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace updsvc_test {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A server's certificate and key, with the CA certificate it chains to.
struct TlsIdentity {
  CertPtr cert;
  KeyPtr key;
};

// What a server certificate names and when it is valid, in seconds from
// now.
struct CertSpec {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  long valid_from_s = -3600;
  long valid_to_s = 86400;
};

namespace tls_detail {

inline KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

inline void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1)
    throw std::runtime_error("certificate extension " + value);
  X509_EXTENSION_free(extension);
}

// A v3 certificate for `key` named `common_name`, signed by `issuer` with
// `issuer_key` (itself when both are null).
inline CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, long valid_from_s, long valid_to_s,
                         X509* issuer, EVP_PKEY* issuer_key, const std::vector<std::pair<int, std::string>>& extensions) {
  static long serial = 1;
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_to_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), &context, nid, value);
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");
  return cert;
}

}  // namespace tls_detail

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Replayer Test CA") : key_(tls_detail::make_key()) {
    cert_ = tls_detail::make_cert(key_.get(), name, -86400, 30 * 86400, nullptr, nullptr,
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
  }

  // A server certificate for `spec`, signed by this CA.
  TlsIdentity issue(const CertSpec& spec = {}) const {
    std::string names;
    for (const std::string& dns : spec.dns) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : spec.ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
    TlsIdentity identity;
    identity.key = tls_detail::make_key();
    std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                           {NID_key_usage, "critical,digitalSignature"},
                                                           {NID_ext_key_usage, "serverAuth"},
                                                           {NID_authority_key_identifier, "keyid:always"}};
    if (!names.empty()) extensions.push_back({NID_subject_alt_name, names});
    identity.cert = tls_detail::make_cert(identity.key.get(), spec.dns.empty() ? "server" : spec.dns.front(),
                                          spec.valid_from_s, spec.valid_to_s, cert_.get(), key_.get(), extensions);
    return identity;
  }

  // The CA certificate as a PEM file at `path`.
  void write_pem(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    const bool ok = PEM_write_X509(file, cert_.get()) == 1;
    std::fclose(file);
    if (!ok) throw std::runtime_error("cannot write " + path);
  }

  X509* cert() const { return cert_.get(); }

 private:
  KeyPtr key_;
  CertPtr cert_;
};

// A server TLS context (TLS 1.2 or newer) presenting `identity`; the
// caller frees it (HttpTestServer takes a reference of its own).
inline SSL_CTX* server_context(const TlsIdentity& identity) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("server TLS context");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context, identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, identity.key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("server certificate and key do not fit");
  }
  return context;
}

// Owns a server context.
struct ServerContext {
  explicit ServerContext(const TlsIdentity& identity) : context(server_context(identity)) {}
  ~ServerContext() { SSL_CTX_free(context); }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  SSL_CTX* context;
};

}  // namespace updsvc_test
