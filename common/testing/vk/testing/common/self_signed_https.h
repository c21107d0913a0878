// Test-only: an HTTPS server on 127.0.0.1 whose certificate is made on the spot and signed
// by its own key, so no trust store holds it. Its name (IP 127.0.0.1) matches the address,
// so a client that refuses it refuses it for want of trust, not for a name mismatch.
//
// `trusting_get` is the control: the same server, reached by a client that trusts exactly
// this certificate, answers; so a refusal elsewhere is the verification at work.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "vk/fs.h"

namespace vk::http::testing {

class SelfSignedHttpsServer {
 public:
  SelfSignedHttpsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("SelfSignedHttpsServer: cannot make a key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("SelfSignedHttpsServer: cannot sign");

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* pem = nullptr;
    long n = BIO_get_mem_data(bio, &pem);
    vk::fs::write_file(dir_.path() / "cert.pem", std::string(pem, static_cast<size_t>(n)));
    BIO_free(bio);

    server_ = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server_->is_valid()) throw std::runtime_error("SelfSignedHttpsServer: the TLS server did not start");
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (req.has_header("X-Veldmoran-Key")) ++requests_with_key_;
      res.set_content(R"({"url": "https://127.0.0.1/never"})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("SelfSignedHttpsServer: cannot listen");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SelfSignedHttpsServer() {
    server_->stop();
    thread_.join();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Requests that got through the handshake and reached a handler.
  int requests() const { return requests_; }
  int requests_with_key() const { return requests_with_key_; }

  // A GET from a client that trusts this one certificate (and verifies it); the status,
  // or nothing when no reply came.
  std::optional<int> trusting_get(const std::string& path) const {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path((dir_.path() / "cert.pem").c_str());
    client.enable_server_certificate_verification(true);
    auto res = client.Get(path.c_str());
    if (!res) return std::nullopt;
    return res->status;
  }

 private:
  vk::fs::TempDir dir_{"vk_tls_"};
  std::unique_ptr<httplib::SSLServer> server_;
  std::atomic<int> requests_{0};
  std::atomic<int> requests_with_key_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vk::http::testing
