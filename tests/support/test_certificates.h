// Test support: a certificate authority of the test's own and a server
// certificate for 127.0.0.1 signed by it, made by openssl, for a loopback
// TLS server that a client trusts as a user would trust a private
// authority: by naming its certificate in SSL_CERT_FILE.
#pragma once

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qel::testing_support {

struct TestCertificates {
  std::string authority;    // the authority's certificate (PEM): the one a client trusts
  std::string certificate;  // the server's certificate (PEM), for IP 127.0.0.1
  std::string key;          // the server's private key (PEM)
};

// Makes the three files (and the authority's key and the request) in
// `folder`. openssl is installed by the bootstrap: a failure is
// std::runtime_error, not a reason to skip.
inline TestCertificates make_test_certificates(const std::string& folder) {
  const std::string f = "'" + folder + "/";
  const std::string new_key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string commands[] = {
      "openssl req -x509" + new_key + " -days 2 -subj /CN=qel-test-authority" +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + " -keyout " + f +
          "authority.key' -out " + f + "authority.pem'",
      "openssl req -new" + new_key + " -subj /CN=127.0.0.1 -keyout " + f + "server.key' -out " + f + "server.csr'",
      "openssl x509 -req -days 2 -in " + f + "server.csr' -CA " + f + "authority.pem' -CAkey " + f +
          "authority.key' -CAcreateserial -extfile " + f + "server.ext' -out " + f + "server.pem'",
  };
  std::ofstream(folder + "/server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  for (const std::string& command : commands)
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl cannot make the test certificates: " + command);
  return {folder + "/authority.pem", folder + "/server.pem", folder + "/server.key"};
}

}  // namespace qel::testing_support
