#include "certificates/testing/test_material.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vivodareze::certificates::testing {
namespace {

CertificateAndKey MustCreate(const CreateCertificateOptions& options, const CA* ca) {
  auto made = CreateCertificate(options, ca);
  if (!made) {
    ADD_FAILURE() << made.error().Text();
    std::abort();
  }
  return *made;
}

class TempDirCleaner {
 public:
  TempDirCleaner() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz_certificates_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDirCleaner() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const CertificateAndKey& DefaultRSACertificate() {
  static const CertificateAndKey made = MustCreate(CreateCertificateOptions{}, nullptr);
  return made;
}

const CertificateAndKey& RootCA() {
  static const CertificateAndKey made = [] {
    CreateCertificateOptions options;
    options.CommonName = "Test Root CA";
    options.IsCA = true;
    options.ECDSACurve = "P256";
    options.ValidFor = std::chrono::hours(24 * 3650);
    return MustCreate(options, nullptr);
  }();
  return made;
}

const CA& RootCAHandle() {
  static const CA ca = [] {
    auto loaded = LoadCAFromPEM(RootCA().Certificate, RootCA().Key);
    if (!loaded) std::abort();
    return *loaded;
  }();
  return ca;
}

NewCA MakeCA(const std::string& common_name, bool is_client_auth) {
  CreateCertificateOptions options;
  options.CommonName = common_name;
  options.IsCA = true;
  options.IsClientAuth = is_client_auth;
  options.ECDSACurve = "P256";
  CertificateAndKey pem = MustCreate(options, nullptr);
  auto loaded = LoadCAFromPEM(pem.Certificate, pem.Key);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().Text();
    std::abort();
  }
  return NewCA{std::move(pem), std::move(*loaded)};
}

CertificateAndKey IssueLeaf(const CreateCertificateOptions& options, const CA* ca) {
  CreateCertificateOptions o = options;
  if (o.ECDSACurve.empty()) o.ECDSACurve = "P256";
  return MustCreate(o, ca != nullptr ? ca : &RootCAHandle());
}

std::string TempDir() {
  static TempDirCleaner dir;
  return dir.path();
}

}  // namespace vivodareze::certificates::testing
