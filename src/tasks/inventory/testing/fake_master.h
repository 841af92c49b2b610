// A fake of the worker's own masters for the inventory tasks' tests: a
// loopback HTTP server that records every request and answers with a handler
// of the test's choosing, and a REST client pointed at it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_rest.h"
#include "platform/httpclient/testing/test_server.h"

namespace vivodareze::tasks::inventory::testing {

struct SeenRequest {
  std::string method;
  std::string path;
};

class FakeMaster {
 public:
  using Handler = std::function<httpclient::testing::TestResponse(const httpclient::testing::TestRequest&)>;

  // Answers 200 with an empty object until a handler is set.
  static Result<std::unique_ptr<FakeMaster>> Start();
  ~FakeMaster();

  void SetHandler(Handler handler);
  std::vector<SeenRequest> Requests() const;
  // The paths of the requests of one method, in arrival order.
  std::vector<std::string> Paths(std::string_view method) const;
  // The most requests that were being answered at the same time.
  int MaxInFlight() const;
  int InFlight() const;
  // Blocks until `count` requests are being answered at once or every one
  // of `total` requests has arrived, at most 10 s; for handlers that hold
  // requests to show how many a caller sends at a time.
  void WaitForInFlight(int count, int total);
  const std::shared_ptr<client::API>& Client() const { return client_; }

 private:
  FakeMaster() = default;
  httpclient::testing::TestResponse Serve(const httpclient::testing::TestRequest& request);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::unique_ptr<httpclient::testing::TestServer> server_;
  std::shared_ptr<client::API> client_;
};

}  // namespace vivodareze::tasks::inventory::testing
