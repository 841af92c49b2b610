// Streamed bodies, the limit on answers read whole, per-request options and
// the transport's own redirect handling.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/httpclient/testing/fake_peer.h"
#include "platform/httpclient/transport.h"

namespace vivodareze::httpclient {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;

// Hands the caller a running peer; its test owns it, and the peer's destructor stops the server.
std::unique_ptr<FakePeer> StartPeer() {
  auto p = FakePeer::Start();
  // A non-fatal check, because gtest's ASSERT macros compile only in functions that return void.
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return std::move(*p);
}

std::shared_ptr<Transport> NewStreamTransport(TransportOptions opts = {}) {
  auto t = Transport::New(std::move(opts));
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return *t;
}

// A body of `total` bytes in 64 KiB pieces; counts what the peer produced.
Answer Endless(std::atomic<uint64_t>& produced, uint64_t total) {
  // The body's size goes up to a whole number of pieces: 24 MiB makes exactly 384 of them, while a
  // total of 100000 would give two pieces, 131072 bytes.
  Answer a;
  a.stream = [&produced, total](std::string& piece) {
    piece.assign(64 * 1024, 'x');
    // fetch_add returns the count before this piece, so the piece is added again for the
    // comparison. False marks this piece as the last, and it is still sent.
    return produced.fetch_add(piece.size()) + piece.size() < total;
  };
  return a;
}

TEST(StreamTest, ReadsABodyLargerThanTheBufferAndPausesWhileTheReaderWaits) {
  auto peer = StartPeer();
  std::atomic<uint64_t> produced{0};
  // 24 MiB is 96 times the 256 KiB stream buffer set below, so a transfer that does not pause
  // shows clearly in the count.
  constexpr uint64_t kTotal = 24ull << 20;
  peer->On("GET", "/big", Endless(produced, kTotal));
  TransportOptions opts;
  opts.stream_buffer_bytes = 256 * 1024;
  auto transport = NewStreamTransport(opts);
  Request req;
  req.url = peer->URL() + "/big";
  auto resp = transport->Stream(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // The reader takes nothing for a while: the transfer must stop well short
  // of the body (socket buffers and the bounded buffer only).
  auto first = resp->body->ReadChunk();
  ASSERT_TRUE(first.has_value());
  // Gives an unpaused transfer up to 200 times 5 ms, one second, to run on; the loop ends early
  // once the whole body was produced.
  for (int i = 0; i < 200 && produced.load() < kTotal; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Half the body, 12 MiB, leaves wide slack for socket buffers, whose size depends on the system.
  EXPECT_LT(produced.load(), kTotal / 2);
  // The piece read before the pause belongs to the body too; without it the sums below would not
  // match.
  uint64_t got = first->size();
  while (true) {
    auto piece = resp->body->ReadChunk();
    if (!piece) {
      // The end of the body arrives as an error value, ErrEOF; another error here would mean a
      // broken transfer.
      EXPECT_TRUE(Is(piece.error(), ErrEOF)) << piece.error().Text();
      break;
    }
    got += piece->size();
  }
  // Equal counts show that pausing and resuming neither lost nor repeated bytes.
  EXPECT_EQ(got, produced.load());
  EXPECT_GE(got, kTotal);
}

TEST(StreamTest, ClosingEarlyAbortsAndTheTransportStaysUsable) {
  auto peer = StartPeer();
  std::atomic<uint64_t> produced{0};
  // This body never ends within the test, so only the early close can finish the transfer.
  peer->On("GET", "/endless", Endless(produced, UINT64_MAX));
  peer->On("GET", "/small", Answer::JSON(200, "{}"));
  auto transport = NewStreamTransport();
  Request req;
  req.url = peer->URL() + "/endless";
  auto resp = transport->Stream(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  // Much smaller than a 64 KiB piece, so Read has to hand out part of what arrived and fills the
  // buffer.
  char buf[100];
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 100u);
  resp->body->Close();
  // Reading after Close gives the plain end of the body, not an error about the abort.
  EXPECT_TRUE(Is(resp->body->ReadChunk().error(), ErrEOF));
  req.url = peer->URL() + "/small";
  auto small = transport->Do(Context::Background(), req);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "{}");
}

TEST(StreamTest, AnOpenBodyKeepsItsTransportAlive) {
  auto peer = StartPeer();
  std::atomic<uint64_t> produced{0};
  peer->On("GET", "/big", Endless(produced, 4 << 20));
  auto transport = NewStreamTransport();
  Request req;
  req.url = peer->URL() + "/big";
  auto resp = transport->Stream(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  transport.reset();  // the caller lets go of the transport first
  uint64_t got = 0;
  while (auto piece = resp->body->ReadChunk()) got += piece->size();
  // Checks that the body came whole although the test gave up its own reference before reading on.
  EXPECT_EQ(got, produced.load());
}

TEST(StreamTest, CancellingTheContextEndsABlockedRead) {
  auto peer = StartPeer();
  Event never;
  Answer slow;
  int sent = 0;
  // The first call sends two bytes, so the answer starts; the second blocks on `never`, leaving
  // the client's read with nothing to receive.
  slow.stream = [&](std::string& piece) {
    piece = "[1";
    if (sent++ > 0) never.Wait();
    return true;
  };
  peer->On("GET", "/slow", slow);
  auto transport = NewStreamTransport();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Request req;
  req.url = peer->URL() + "/slow";
  auto resp = transport->Stream(ctx, req);
  ASSERT_TRUE(resp.has_value());
  std::thread canceller([&] {
    // Gives the reader time to take the first piece and block in the next ReadChunk before the
    // cancel comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  Error err;
  // Loops because the piece sent before the stall may be delivered before the cancellation shows.
  while (true) {
    auto piece = resp->body->ReadChunk();
    if (!piece) {
      err = piece.error();
      break;
    }
  }
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  // Must come before Stop, which joins the serving thread: that thread may still sit in
  // never.Wait().
  never.Fire();
  resp->body.reset();
  // Stopped by hand because `never` and `sent` are declared after `peer` and so are destroyed
  // before it, while the serving thread uses both by reference.
  peer->Stop();
}

TEST(StreamTest, AnswersReadWholeStopAtTheLimit) {
  auto peer = StartPeer();
  std::atomic<uint64_t> produced{0};
  peer->On("GET", "/endless", Endless(produced, UINT64_MAX));
  peer->On("GET", "/sized", Answer::JSON(200, std::string(2000, 'a')));
  TransportOptions opts;
  opts.max_response_bytes = 1 << 20;
  auto transport = NewStreamTransport(opts);
  Request req;
  req.url = peer->URL() + "/endless";
  auto resp = transport->Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrResponseTooLarge)) << resp.error().Text();
  // 1 << 20 is the 1048576 in the message.
  EXPECT_NE(resp.error().Text().find("more than 1048576 bytes"), std::string::npos) << resp.error().Text();
  // A per-request limit overrides the transport's.
  req.url = peer->URL() + "/sized";
  req.options.max_response_bytes = 1000;
  EXPECT_TRUE(Is(transport->Do(Context::Background(), req).error(), ErrResponseTooLarge));
  // A body of exactly the limit passes: 2000 bytes fit a limit of 2000, so the bound is inclusive.
  req.options.max_response_bytes = 2000;
  EXPECT_TRUE(transport->Do(Context::Background(), req).has_value());
}

TEST(RedirectTest, CredentialsStayWithTheirHostAndPoliciesDecide) {
  auto a = StartPeer();
  auto b = StartPeer();
  Answer to_b;
  // 307 keeps method and body. The landing route is registered for POST alone, so a redirect
  // turned into a GET would get a 404.
  to_b.status = 307;
  to_b.headers = {{"Location", b->URL() + "/landing"}};
  a->On("POST", "/jump", to_b);
  Answer same_host;
  same_host.status = 302;
  // A relative Location, which the transport has to resolve against the URL of the request it
  // answers.
  same_host.headers = {{"Location", "/here"}};
  a->On("POST", "/local", same_host);
  a->On("GET", "/here", Answer::JSON(200, "local"));
  b->On("POST", "/landing", Answer::JSON(200, "landed"));
  auto transport = NewStreamTransport();

  Request req;
  req.method = "POST";
  req.url = a->URL() + "/jump";
  req.body = std::make_shared<const std::string>("payload");
  // Three cases: Authorization is withheld from the other host without being named, X-Token
  // because credential_headers lists it (in another letter case), and X-Other is an ordinary
  // header that travels along.
  req.headers = {{"Authorization", "bearer secret%s"}, {"X-Token", "t"}, {"X-Other", "o"}};
  req.options.credential_headers = {"x-token"};
  auto resp = transport->Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "landed");
  auto landed = b->Requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].body, "payload");  // 307 repeats the request
  EXPECT_FALSE(landed[0].Header("Authorization"));
  EXPECT_FALSE(landed[0].Header("X-Token"));
  EXPECT_EQ(landed[0].Header("X-Other"), "o");

  // On the same host the credentials stay; 302 turns the POST into a GET.
  req.url = a->URL() + "/local";
  resp = transport->Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body, "local");
  // Filtered by route, since this peer has also recorded the POSTs to /jump and /local.
  auto here = a->RequestsTo("GET", "/here");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].Header("Authorization"), "bearer secret%s");
  EXPECT_EQ(here[0].body, "");

  // A policy that hands the redirect back, one that fails, and none at all.
  req.url = a->URL() + "/jump";
  // ErrUseLastResponse is no failure to the caller: the 307 itself comes back as the answer.
  req.options.check_redirect = [](const Request&, int) { return ErrUseLastResponse; };
  resp = transport->Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 307);
  req.options.check_redirect = [](const Request& next, int hops) {
    // The policy sees the request about to be sent, so the text after the last slash is /landing,
    // and the count is already 1 at the first redirect.
    return Errorf("refused {} after {}", next.url.substr(next.url.rfind('/')), hops);
  };
  resp = transport->Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Text().find("refused /landing after 1"), std::string::npos) << resp.error().Text();
  req.options.check_redirect = nullptr;
  req.options.follow_redirects = false;
  auto streamed = transport->Stream(Context::Background(), req);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status, 307);
  // Still the one request from the first jump: none of the last three calls went on to the second
  // host.
  EXPECT_EQ(b->Requests().size(), 1u);
}

TEST(RedirectTest, ALoopEndsAfterTenHops) {
  auto peer = StartPeer();
  Answer loop;
  loop.status = 302;
  loop.headers = {{"Location", "/loop"}};
  peer->On("GET", "/loop", loop);
  auto transport = NewStreamTransport();
  Request req;
  req.url = peer->URL() + "/loop";
  auto resp = transport->Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Text().find("stopped after 10 redirects"), std::string::npos) << resp.error().Text();
  // The original request plus ten followed redirects make 11; the redirect in the eleventh answer
  // is refused.
  EXPECT_EQ(peer->RequestCount(), 11u);
}

}  // namespace
}  // namespace vivodareze::httpclient
