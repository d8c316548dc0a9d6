// The trusted root certificates that TLS connections verify servers against. The
// platform's set is parsed once per process and shared by every client while its
// files stay unchanged: a parse of the certificate folder costs tens of
// milliseconds, checking that nothing changed costs a few stat calls.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace client::http {

// An immutable root store. Copies share it; it is freed with its last user.
class TrustedRoots {
 public:
  // Reads SSL_CERT_FILE and/or SSL_CERT_DIR when set, else the system bundle.
  // Returns the store of an earlier call while the variables and the files read
  // (path, size, modification time, inode; the folder's listing) are the same.
  // Error texts: "Failed to load platform certificates" or
  // "Failed to add certificate to client\n{}"; a failure is not remembered.
  static util::Result<TrustedRoots, std::string> load_platform();
  // Reads PEM certificates from `file` and from every file of `dir` (either may
  // be empty), always afresh.
  static util::Result<TrustedRoots, std::string> load(const std::string& file,
                                                      const std::string& dir);

  // The X509_STORE. Other owners may use it on other threads at the same time,
  // so it is only ever referenced (X509_STORE_up_ref), never changed.
  void* x509_store() const { return store_.get(); }

 private:
  std::shared_ptr<void> store_;  // X509_STORE, freed with its last user
};

}  // namespace client::http
