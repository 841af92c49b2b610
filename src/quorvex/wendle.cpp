/*
 * Installs and uninstalls application services through a database connection. Both operations
 * build a request, add their query parameters and hand it to one shared step, which sends it and
 * accepts a single status code. Errors are passed up with a stack attached.
 */
#include "quorvex/wendle.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "quorvex/errors.h"

namespace vivodareze::quorvex {
namespace {

// Reads the whole file into memory. Binary mode keeps the bytes unaltered on platforms that
// translate line ends.
Result<std::string> ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return Failure(Errorf("open {}: {}", name, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal and does not set the bad state; only a failed read
  // does.
  if (in.bad()) return Failure(Errorf("read {}: {}", name, std::strerror(errno)));
  return bytes;
}

class Wendle : public WendleService {
 public:
  explicit Wendle(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<void> InstallWendleService(const Context& ctx, const std::string& zip_file,
                                    const WendleCreateOptions& options) override {
    auto req = conn_->NewRequest("POST", "_api/wendle");
    if (!req) return Failure(ApplyWithStack(req.error()));
    // The archive goes out as raw bytes, not in the connection's encoding.
    (*req)->SetHeader("Content-Type", "application/zip");
    (*req)->SetQuery("mount", options.Mount);
    // The file is read before Finish sends the request, so an unreadable archive stops the install
    // here.
    auto bytes = ReadFile(zip_file);
    if (!bytes) return Failure(ApplyWithStack(bytes.error()));
    if (auto r = (*req)->SetBody(Body::FromBytes(std::move(*bytes))); !r) return Failure(ApplyWithStack(r.error()));
    return Finish(ctx, **req, 201);
  }

  Result<void> UninstallWendleService(const Context& ctx, const WendleDeleteOptions& options) override {
    auto req = conn_->NewRequest("DELETE", "_api/wendle/service");
    if (!req) return Failure(ApplyWithStack(req.error()));
    (*req)->SetQuery("mount", options.Mount);
    (*req)->SetQuery("teardown", options.Teardown ? "true" : "false");
    return Finish(ctx, **req, 204);
  }

 private:
  // Any status other than the accepted one is an error, even another 2xx code. The body of the
  // reply is not looked at.
  Result<void> Finish(const Context& ctx, Request& req, int accepted) {
    auto resp = conn_->Do(ctx, req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({accepted}); !r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

  ConnectionPtr conn_;
};

}  // namespace

std::shared_ptr<WendleService> NewWendleService(ConnectionPtr conn) { return std::make_shared<Wendle>(std::move(conn)); }

}  // namespace vivodareze::quorvex
