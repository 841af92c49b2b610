// The poll connections against the cluster emulator's agents.
#include <gtest/gtest.h>

#include <algorithm>

#include "agencykit/cache/discovery.h"
#include "cluster-emulator/cluster.h"
#include "quorvex/http/connection.h"

namespace vivodareze::agencykit::cache {
namespace {

// Serves as the getter's result in one test and as the factory in the other. The password has to
// match the root_password that both tests give the emulator.
Result<quorvex::ConnectionPtr> AgentConnection(const std::string& endpoint) {
  quorvex::http::ConnectionConfig config;
  config.Endpoints = {endpoint};
  auto c = quorvex::http::NewConnection(config);
  if (!c) return c;
  return (*c)->SetAuthentication(quorvex::BasicAuthentication("root", "pw"));
}

// Covers both outcomes of the getter: its error comes back behind the adapter's prefix, and its
// connection answers a real poll with the body as text.
TEST(Discovery, GetterFailureAndRawAnswers) {
  DriverV1DiscoveryAdapter failing([](const Context&) -> Result<quorvex::ConnectionPtr> {
    return Failure(New("no leader"));
  });
  auto f = failing.Discover(Context::Background());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "failed to get client: no leader");

  emulator::EmulatorOptions options;
  options.root_password = "pw";
  auto cluster = emulator::Cluster::Start(options);
  ASSERT_TRUE(cluster.has_value());
  auto agents = (*cluster)->endpoints().agents;
  // The getter connects to one agent only, so this test shows nothing of falling back.
  DriverV1DiscoveryAdapter adapter([&](const Context&) { return AgentConnection(agents[0]); });
  auto c = adapter.Discover(Context::Background());
  ASSERT_TRUE(c.has_value());
  auto answer = (*c)->Execute(Context::Background(), "GET", "/_api/agency/poll", std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body.has_value());
  EXPECT_NE(answer->body->find("\"result\""), std::string::npos) << *answer->body;
}

// Kills the agent that sorts first once the connection exists, so the poll can succeed only
// through a later agent.
TEST(Discovery, SortedAgentsFallBackWhenTheFirstAgentIsDown) {
  emulator::EmulatorOptions options;
  options.root_password = "pw";
  options.followers_redirect = false;
  auto cluster = emulator::Cluster::Start(options);
  ASSERT_TRUE(cluster.has_value());
  auto agents = (*cluster)->servers();
  std::vector<std::string> urls;
  std::string first_id, first_url;
  for (const auto& s : agents) {
    if (s.role != emulator::Role::kAgent) continue;
    urls.push_back(s.url);
    // Picks the smallest URL with the same string comparison that SortedAgentsDiscovery sorts by;
    // with another order the test could kill an agent that is never tried first.
    if (first_url.empty() || s.url < first_url) first_url = s.url, first_id = s.id;
  }
  SortedAgentsDiscovery discovery(urls, AgentConnection, std::chrono::seconds(5));
  auto c = discovery.Discover(Context::Background());
  ASSERT_TRUE(c.has_value());
  // The kill comes after Discover, which has already made a connection for each agent.
  ASSERT_TRUE((*cluster)->Kill(first_id).has_value());
  // The 60 s bound the whole call and leave room for several attempts of 5 s each.
  CancelScope deadline(WithTimeout(Context::Background(), std::chrono::seconds(60)));
  auto answer = (*c)->Execute(deadline, "GET", "/_api/agency/poll", std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace vivodareze::agencykit::cache
