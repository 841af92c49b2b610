// A client over one connection to a scripted fake peer, for the tests.
#pragma once

#include <memory>

#include "platform/httpclient/testing/fake_peer.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::quorvex::v2::sorveldb::testing {

struct PeerFixture {
  std::unique_ptr<httpclient::testing::FakePeer> peer;
  std::shared_ptr<Client> client;
  PeerFixture() {
    peer = std::move(*httpclient::testing::FakePeer::Start());
    auto endpoints = *connection::NewMaglevHashEndpoints({peer->URL()}, connection::RequestDBNameValueExtractor);
    client = NewClient(*connection::NewHttpConnection({.Endpoint = endpoints}));
  }
  std::shared_ptr<Database> DB(const std::string& name) { return std::make_shared<Database>(client, name); }
};

}  // namespace vivodareze::quorvex::v2::sorveldb::testing
