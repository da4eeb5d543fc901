// Test support: a certificate authority of the test's own and a server
// certificate for 127.0.0.1 signed by it, made by openssl, for a loopback
// TLS server that a client trusts as a user would trust a private
// authority: by naming its certificate in SSL_CERT_FILE.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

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
  const std::string f = folder + "/";
  const std::string new_key[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::string> authority{"req", "-x509"}, request{"req", "-new"};
  for (auto* words : {&authority, &request}) words->insert(words->end(), std::begin(new_key), std::end(new_key));
  authority.insert(authority.end(), {"-days", "2", "-subj", "/CN=qel-test-authority", "-addext",
                                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                                     "-keyout", f + "authority.key", "-out", f + "authority.pem"});
  request.insert(request.end(), {"-subj", "/CN=127.0.0.1", "-keyout", f + "server.key", "-out", f + "server.csr"});
  const std::vector<std::string> signing{"x509",
                                         "-req",
                                         "-days",
                                         "2",
                                         "-in",
                                         f + "server.csr",
                                         "-CA",
                                         f + "authority.pem",
                                         "-CAkey",
                                         f + "authority.key",
                                         "-CAcreateserial",
                                         "-extfile",
                                         f + "server.ext",
                                         "-out",
                                         f + "server.pem"};
  {
    std::ofstream ext(folder + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    ext.close();
    if (!ext) throw std::runtime_error("cannot write the test file " + folder + "/server.ext");
  }
  for (const std::vector<std::string>& words : {authority, request, signing}) {
    std::vector<std::string> argv{"/usr/bin/env", "openssl"};
    argv.insert(argv.end(), words.begin(), words.end());
    const ProgramResult made = run_program(argv);
    if (made.status != 0)
      throw std::runtime_error("openssl cannot make the test certificates: openssl " + words[0] + " " + words[1] +
                               ": " + made.err);
  }
  return {folder + "/authority.pem", folder + "/server.pem", folder + "/server.key"};
}

}  // namespace qel::testing_support
