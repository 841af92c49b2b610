/*
 * Turns PEM text into a Keyfile and back, and moves keyfiles to and from disk. LoadKeyFile passes
 * the file's text to NewKeyfile, which keeps certificates as DER and parses the key;
 * EncodeToString leads back to PEM. SaveKeyFile takes PEM texts and stores them unparsed, so
 * malformed text shows up only when the file is read again.
 */
#include "certificates/keyfile.h"

#include <sys/stat.h>

#include <filesystem>

#include "certificates/files.h"
#include "certificates/keys.h"
#include "certificates/pem.h"

namespace vivodareze::certificates {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  // Text of white space alone must return here, since npos is no valid start for substr.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

Result<Keyfile> NewKeyfile(std::string_view content) {
  Keyfile out;
  std::string_view rest = content;
  while (auto block = DecodePEM(rest)) {
    if (block->Type == "CERTIFICATE") {
      out.Certificate.push_back(std::move(block->Bytes));
    } else if (IsPrivateKeyBlockType(block->Type) && !out.PrivateKey) {
      // Reached only while no key is held, so a later key block is not even parsed and cannot
      // cause a failure.
      auto key = parsePrivateKey(block->Bytes);
      if (!key) return Failure(WithStack(key.error()));
      out.PrivateKey = std::move(*key);
    }
  }
  return out;
}

Result<Keyfile> LoadKeyFile(const std::string& keyFile) {
  auto content = ReadFile(keyFile);
  if (!content) return Failure(WithStack(content.error()));
  return NewKeyfile(*content);
}

Result<void> SaveKeyFile(std::string_view cert, std::string_view key, const std::string& filename) {
  // Missing directories are made with mode 0755; a failure here surfaces in
  // the write below.
  std::filesystem::path partial;
  // For "a/b/c.keyfile" this makes "a", then "a/b"; mkdir fails harmlessly on a directory that
  // exists.
  for (const auto& part : std::filesystem::path(filename).parent_path()) {
    partial /= part;
    ::mkdir(partial.c_str(), 0755);
  }
  std::string text;
  text.reserve(cert.size() + key.size() + 1);
  text.append(TrimSpace(cert));
  text += '\n';
  text.append(TrimSpace(key));
  auto written = WriteSecretFile(filename, text);
  if (!written) return Failure(WithStack(written.error()));
  return Ok();
}

Result<std::string> ExtractCACertificateFromKeyFile(const std::string& keyFile) {
  auto content = ReadFile(keyFile);
  if (!content) return Failure(WithStack(content.error()));
  std::string result;
  int found = 0;
  std::string_view rest = *content;
  while (auto block = DecodePEM(rest)) {
    if (block->Type != "CERTIFICATE") continue;
    ++found;
    auto cert = X509Certificate::ParseDER(block->Bytes);
    if (!cert) return Failure(WithStack(cert.error()));
    if (cert->IsCA()) result += EncodePEM(*block);
  }
  // Counting certificates apart from the result tells a file without certificates (an error) from
  // one without CAs (empty text).
  if (found == 0) return Failure(Errorf("No certificates found in {}", keyFile));
  return result;
}

Result<CertificateAndKey> EncodeToString(const Keyfile& c) {
  CertificateAndKey out;
  for (const auto& der : c.Certificate) out.Certificate += EncodePEM(PEMBlock{"CERTIFICATE", {}, der});
  auto block = pemBlockForKey(c.PrivateKey);
  if (!block) return Failure(block.error());
  // The outer Result reports a failed encoding; an empty optional inside it means no block, and
  // Key stays empty.
  if (*block) out.Key = EncodePEM(**block);
  return out;
}

}  // namespace vivodareze::certificates
