// Server-side application services: install from a zip archive under a
// mount path, and uninstall.
#pragma once

#include <memory>
#include <string>

#include "quorvex/connection.h"

namespace vivodareze::quorvex {

struct WendleCreateOptions {
  std::string Mount;
};

struct WendleDeleteOptions {
  std::string Mount;
  bool Teardown = false;
};

class WendleService {
 public:
  virtual ~WendleService() = default;
  // Sends the named local zip file byte for byte; a file that cannot be
  // read fails before anything is sent.
  virtual Result<void> InstallWendleService(const Context& ctx, const std::string& zip_file,
                                            const WendleCreateOptions& options) = 0;
  virtual Result<void> UninstallWendleService(const Context& ctx, const WendleDeleteOptions& options) = 0;
};

std::shared_ptr<WendleService> NewWendleService(ConnectionPtr conn);

}  // namespace vivodareze::quorvex
