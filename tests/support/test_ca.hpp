// Test certificate authorities, made at test time with OpenSSL: a CA and leaf certificates it
// signs, as PEM text. Used by the loopback HTTPS and WebSocket fakes and by the clients under test
// (which take the CA's PEM as their trust anchors).
#pragma once

#include <string>
#include <vector>

namespace test_support {

// A certificate with its private key, both PEM.
struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
public:
  // A fresh self-signed CA (P-256 key, valid from an hour ago for a day).
  explicit TestCa(std::string common_name = "vesk test CA");

  const std::string& cert_pem() const noexcept { return ca_.cert_pem; }

  // A server certificate signed by this CA for the given names (subjectAltName DNS entries) and
  // IP addresses (subjectAltName IP entries).
  CertKey issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;

  // The server certificate the loopback fakes use: "localhost" and 127.0.0.1.
  CertKey issue_loopback() const { return issue({"localhost"}, {"127.0.0.1"}); }

private:
  CertKey ca_;
};

// Everything a TLS test needs: a CA, a good loopback leaf, a leaf of the same CA for another host,
// and a loopback leaf from a second, untrusted CA.
struct TestPki {
  TestCa ca;
  CertKey loopback;
  CertKey wrong_host;
  TestCa other_ca{"vesk other CA"};
  CertKey other_ca_loopback;

  TestPki();
};

}  // namespace test_support
