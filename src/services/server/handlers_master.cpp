// The master's block of the route table and its handlers. A handler reads
// its path segments, query and body in that order, calls one operation of
// the master with the request's context and answers; it decides nothing
// else (leadership and forwarding happen behind the interface).
#include <memory>

#include <fmt/format.h>

#include "client/status_error.h"
#include "platform/http/responder.h"
#include "services/server/body_limits.h"
#include "services/server/handlers.h"
#include "services/server/server.h"

namespace vivodareze::services::server {
namespace {

// The shard index of the path. A bad one is answered before anything else
// is read (500: the parser's error carries no status).
Result<int64_t> shardIndex(const http::Params& p) { return parseInt64(p.ByName("shardIndex")); }

// Decodes the body into a fresh record or answers the error.
template <class T>
bool decode(http::ResponseWriter& w, const http::Request& r, T& record) {
  // On false the error answer is already written, so the caller must return without writing to w
  // again. On true nothing has been written yet and the caller owes the answer.
  if (auto parsed = parseBody(r, record); !parsed) {
    handleError(w, parsed.error());
    return false;
  }
  return true;
}

// The optional options body of the checksum routes: any failure leaves the
// time-out at 0, which means no limit.
client::ChecksumSynchronizationRequestOptions checksumOptions(const http::Request& r) {
  client::ChecksumSynchronizationRequestOptions options;
  // The reset discards whatever a failed decode may have left in the record, so the master gets
  // either the options as decoded or the defaults, not a mixture.
  if (!parseBody(r, options)) options = {};
  return options;
}

// Go's boolean texts; anything else is false.
bool parseBoolQuery(std::string_view v) {
  // The comparison is exact: "True" counts, while "tRUE", "yes" and an empty text give false
  // rather than an error.
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// Puts the message in front of BadRequestError and keeps that error inside, so errorStatus finds
// its status code. A plain error with the same text would be answered with 500.
Error badQuery(std::string message) { return WithMessage(client::BadRequestError, std::move(message)); }

}  // namespace

// ---- Incoming synchronization ----------------------------------------------

void Server::masterStatus(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  // Just the exact text "short" selects the short form. Any other value of the parameter falls
  // back to the full status and is not refused.
  auto details = r.Query("details") == "short" ? client::GetSyncStatusDetailsShort : client::GetSyncStatusDetailsFull;
  answer(w, deps_.Master->Status(r.context, details));
}

void Server::masterSynchronize(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::SynchronizationRequest req;
  // The pattern of the handlers with a body: if decode fails it has already answered and the
  // master is not called; if it succeeds, answerEmpty or answer writes the one answer.
  if (decode(w, r, req)) answerEmpty(w, deps_.Master->Synchronize(r.context, req));
}

void Server::masterCheckCompatibility(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::SynchronizationRequest req;
  // Takes the same request record as masterSynchronize but answers with the master's result. The
  // record is read from the body although the route is a GET, which is why its row in the table
  // allows a body.
  if (decode(w, r, req)) answer(w, deps_.Master->CheckCompatibility(r.context, req));
}

void Server::masterCancelSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::CancelSynchronizationRequest req;
  // A DELETE that carries its options in the body, unlike masterCancelOutgoingSynchronization,
  // which takes them from the path and query.
  if (decode(w, r, req)) answer(w, deps_.Master->CancelSynchronization(r.context, req));
}

void Server::masterGetSynchronizationBarrierStatus(http::ResponseWriter& w, http::Request& r,
                                                   const http::Params&) const {
  answer(w, deps_.Master->GetSynchronizationBarrierStatus(r.context));
}

void Server::masterCreateSynchronizationBarrier(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  // The operation has no result of its own, so success is an empty record with 200; the state of
  // the barrier is read through masterGetSynchronizationBarrierStatus.
  answerEmpty(w, deps_.Master->CreateSynchronizationBarrier(r.context));
}

void Server::masterCancelSynchronizationBarrier(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  answerEmpty(w, deps_.Master->CancelSynchronizationBarrier(r.context));
}

void Server::masterSynchronizeShard(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // The check covers syntax and the 64-bit range, nothing more: "abc" is answered here, while "-1"
  // is a valid number and goes on to the master as it is.
  auto index = shardIndex(p);
  if (!index) return handleError(w, index.error());
  answerEmpty(w, deps_.Master->SynchronizeShard(r.context, p.ByName("db"), p.ByName("col"), *index));
}

void Server::masterCancelSynchronizeShard(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // The index is parsed before the master is called, so a bad path segment cannot cancel anything.
  auto index = shardIndex(p);
  if (!index) return handleError(w, index.error());
  answerEmpty(w, deps_.Master->CancelSynchronizeShard(r.context, p.ByName("db"), p.ByName("col"), *index));
}

void Server::masterResetShardSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // The same three path segments name the shard as in masterSynchronizeShard; the route differs by
  // its method and the "/reset" at its end.
  auto index = shardIndex(p);
  if (!index) return handleError(w, index.error());
  answerEmpty(w, deps_.Master->ResetShardSynchronization(r.context, p.ByName("db"), p.ByName("col"), *index));
}

void Server::masterSynchronizeShardStatus(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::SynchronizationShardStatusRequest req;
  // One request reports on several shards at once. The master gets the list of entries without the
  // record around it, and one result answers for the entire list.
  if (decode(w, r, req)) answerEmpty(w, deps_.Master->SynchronizeShardStatus(r.context, req.Entries));
}

void Server::masterUpdateIncomingSyncStatus(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::UpdateIncomingSynchronizationStatusRequest req;
  // Here the record goes to the master whole, unlike the shard status above, where just its
  // entries do.
  if (decode(w, r, req)) answerEmpty(w, deps_.Master->UpdateIncomingSynchronizationStatus(r.context, req));
}

// ---- Outgoing synchronization ----------------------------------------------

void Server::masterOutgoingSynchronization(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::OutgoingSynchronizationRequest req;
  // Returns a result to the caller, so it uses answer. The later outgoing routes name the
  // synchronization by the ":id" segment of their path.
  if (decode(w, r, req)) answer(w, deps_.Master->OutgoingSynchronization(r.context, req));
}

void Server::masterCancelOutgoingSynchronization(http::ResponseWriter& w, http::Request& r,
                                                 const http::Params& p) const {
  // The mode is built straight from the query text and is not checked here. What an absent or
  // unknown value means is left to the master behind the interface.
  quorvex::v2::sorveldb::shared::ServerMode mode(r.Query("server_mode"));
  answerEmpty(w, deps_.Master->CancelOutgoingSynchronization(r.context, p.ByName("id"), mode));
}

void Server::masterCreateOutgoingSynchronizationBarrier(http::ResponseWriter& w, http::Request& r,
                                                        const http::Params& p) const {
  // The id comes from the path and the request has no body to decode. A failure, such as an id the
  // master refuses, is answered with the status its error carries.
  answerEmpty(w, deps_.Master->CreateOutgoingSynchronizationBarrier(r.context, p.ByName("id")));
}

void Server::masterCancelOutgoingSynchronizationBarrier(http::ResponseWriter& w, http::Request& r,
                                                        const http::Params& p) const {
  answerEmpty(w, deps_.Master->CancelOutgoingSynchronizationBarrier(r.context, p.ByName("id")));
}

void Server::masterOutgoingSynchronizeShard(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // Cheap checks come first: the index from the path, then the body. With a bad index the body is
  // not decoded, and with either one bad the master is not called.
  auto index = shardIndex(p);
  if (!index) return handleError(w, index.error());
  client::OutgoingSynchronizeShardRequest req;
  if (!decode(w, r, req)) return;
  answerEmpty(w, deps_.Master->OutgoingSynchronizeShard(r.context, p.ByName("id"), p.ByName("db"), p.ByName("col"),
                                                        *index, req));
}

void Server::masterCancelOutgoingSynchronizeShard(http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& p) const {
  // Cancelling needs just the id, database, collection and index, so no body is decoded, in
  // contrast to the start and the reset of the same shard.
  auto index = shardIndex(p);
  if (!index) return handleError(w, index.error());
  answerEmpty(w, deps_.Master->CancelOutgoingSynchronizeShard(r.context, p.ByName("id"), p.ByName("db"),
                                                              p.ByName("col"), *index));
}

void Server::masterOutgoingResetShardSynchronization(http::ResponseWriter& w, http::Request& r,
                                                     const http::Params& p) const {
  auto index = shardIndex(p);
  if (!index) return handleError(w, index.error());
  // Shares the request record with masterOutgoingSynchronizeShard, so a change to that record
  // affects both routes. From it the reset passes on the control and data channels and nothing
  // else.
  client::OutgoingSynchronizeShardRequest req;
  if (!decode(w, r, req)) return;
  answerEmpty(w, deps_.Master->OutgoingResetShardSynchronization(r.context, p.ByName("id"), p.ByName("db"),
                                                                 p.ByName("col"), *index, req.Channels.Control,
                                                                 req.Channels.Data));
}

void Server::masterOutgoingSynchronizeShardStatus(http::ResponseWriter& w, http::Request& r,
                                                  const http::Params&) const {
  client::SynchronizationShardStatusRequest req;
  // Mirrors masterSynchronizeShardStatus with the same request record, but hands the entries to
  // the outgoing side of the master. Swapping the two calls would still compile, so keep each with
  // its own route.
  if (decode(w, r, req)) answerEmpty(w, deps_.Master->OutgoingSynchronizeShardStatus(r.context, req.Entries));
}

// ---- Checksums, configuration, data centers --------------------------------

void Server::masterChecksumShardsSynchronization(http::ResponseWriter& w, http::Request& r,
                                                 const http::Params& p) const {
  auto index = shardIndex(p);
  if (!index) return handleError(w, index.error());
  // checksumOptions cannot fail the request: a body that does not decode gives default options.
  // The index in the path is the one input here that can be refused before the master is called.
  answer(w, deps_.Master->GetChecksumShardSynchronization(r.context, p.ByName("db"), p.ByName("col"), *index,
                                                          checksumOptions(r)));
}

void Server::masterChecksumIndexesSynchronization(http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& p) const {
  // Indexes belong to the collection and not to one shard, so there is no index segment to parse
  // and nothing is refused before the call.
  answer(w, deps_.Master->GetChecksumIndexesSynchronization(r.context, p.ByName("db"), p.ByName("col"),
                                                            checksumOptions(r)));
}

void Server::masterChecksumViewSynchronization(http::ResponseWriter& w, http::Request& r,
                                               const http::Params& p) const {
  // The view takes the place of the collection in the path. ByName must use the names written in
  // the route's path, here ":db" and ":view"; a renamed segment has to be changed in both places.
  answer(w, deps_.Master->GetChecksumViewSynchronization(r.context, p.ByName("db"), p.ByName("view"),
                                                         checksumOptions(r)));
}

void Server::masterGetClusterConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  answer(w, deps_.Master->GetClusterConfiguration(r.context));
}

void Server::masterGetDataCentersInfo(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  answer(w, deps_.Master->GetDataCentersInfo(r.context));
}

// ---- Masters, endpoints, message time-out ----------------------------------

void Server::masterEndpoints(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  // The "internal" parameter is read as a boolean text, so "internal=1" and "internal=true" ask
  // for internal endpoints, while "internal=yes" does not.
  auto endpoints = deps_.Master->GetEndpoints(r.context, parseBoolQuery(r.Query("internal")));
  // The error has to be dealt with before the dereference below, which moves the list out of the
  // result into the response record. After that move the result must not be read again.
  if (!endpoints) return handleError(w, endpoints.error());
  (void)sendJSON(w, 200, client::EndpointsResponse{std::move(*endpoints)});
}

void Server::masterLeaderEndpoint(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  // Uses the same response record as masterEndpoints. Three cases are told apart: an error, an
  // empty list, and a list with the leader's endpoints.
  auto endpoints = deps_.Master->GetLeaderEndpoint(r.context);
  if (!endpoints) return handleError(w, endpoints.error());
  // No leader known: the key holds null, which is what callers test for.
  if (endpoints->empty()) return (void)sendJSONText(w, 200, std::string(R"({"endpoints":null})"));
  (void)sendJSON(w, 200, client::EndpointsResponse{std::move(*endpoints)});
}

void Server::masterMasters(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  auto masters = deps_.Master->Masters(r.context);
  // The list is wrapped in a response record before it is sent, so answer, which would write the
  // bare list, does not fit here.
  if (!masters) return handleError(w, masters.error());
  (void)sendJSON(w, 200, client::MastersResponse{std::move(*masters)});
}

void Server::masterGetMessageTimeout(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  answer(w, deps_.Master->GetMessageTimeout(r.context));
}

void Server::masterSetMessageTimeout(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::MessageTimeoutInfo req;
  // The master gets the bare time-out from the record. Reading and setting share a path and differ
  // by method, and the PUT row alone allows a body.
  if (decode(w, r, req)) answerEmpty(w, deps_.Master->SetMessageTimeout(r.context, req.MessageTimeout));
}

// ---- Workers and tasks -----------------------------------------------------

void Server::masterConfigureWorker(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::ConfigureWorkerRequest req;
  // The worker is identified by the endpoint in the body, not by an id in the path.
  if (decode(w, r, req)) answer(w, deps_.Master->ConfigureWorker(r.context, req.Endpoint));
}

void Server::masterRegisterWorker(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::WorkerRegistrationRequest req;
  // The body is decoded while the handler still owns the answer, so a bad body is answered at once
  // and no late answer is requested for it.
  if (!decode(w, r, req)) return;
  // A new worker's role check may wait a minute for an unreachable worker:
  // the answer is given later, by whichever thread has it, and the handler
  // thread goes back to the pool at once.
  if (http::Responder later = w.AnswerLater()) {
    // The callback may run after this handler has returned, so it shares ownership of the
    // responder, which stays alive until the callback is released.
    auto responder = std::make_shared<http::Responder>(std::move(later));
    deps_.Master->RegisterWorkerAsync(r.context, req.Endpoint, req.Token, req.HostID, req.DBServerAffinity,
                                      [responder](Result<client::WorkerRegistrationResponse> registered) {
                                        // The callback must not touch w or r, which belong to the
                                        // handler's call. It builds a complete answer of its own
                                        // and sends that.
                                        http::ResponseWriter out;
                                        answer(out, registered);
                                        responder->Send(std::move(out));
                                      });
    // Nothing may be written to w after the late answer was taken; the responder now owes the
    // answer.
    return;
  }
  // Reached when no late answer is on offer. The same registration is then made with a call that
  // returns its result, and this thread writes the answer.
  answer(w, deps_.Master->RegisterWorker(r.context, req.Endpoint, req.Token, req.HostID, req.DBServerAffinity));
}

void Server::masterRegisteredWorkers(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  auto workers = deps_.Master->RegisteredWorkers(r.context);
  // As in the other list routes, the error is answered first and the list is then moved into its
  // response record.
  if (!workers) return handleError(w, workers.error());
  (void)sendJSON(w, 200, client::WorkerRegistrations{std::move(*workers)});
}

void Server::masterRegisteredWorker(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // The id is passed on as text without a check, so how an unknown worker is answered depends on
  // the error the master returns.
  answer(w, deps_.Master->RegisteredWorker(r.context, p.ByName("id")));
}

void Server::masterUnregisterWorker(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // Same path as masterRegisteredWorker but another method, and another group of callers:
  // operators may read a worker, while the internal group removes it.
  answerEmpty(w, deps_.Master->UnregisterWorker(r.context, p.ByName("id")));
}

void Server::masterTasks(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  auto tasks = deps_.Master->Tasks(r.context);
  if (!tasks) return handleError(w, tasks.error());
  (void)sendJSON(w, 200, client::TasksResponse{std::move(*tasks)});
}

void Server::masterTask(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  answer(w, deps_.Master->Task(r.context, p.ByName("id")));
}

void Server::masterTasksByChannel(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // Gives the same response record as masterTasks, so a client can decode both alike. The channel
  // name comes from the path.
  auto tasks = deps_.Master->TasksByChannel(r.context, p.ByName("name"));
  if (!tasks) return handleError(w, tasks.error());
  (void)sendJSON(w, 200, client::TasksResponse{std::move(*tasks)});
}

void Server::masterTaskCompleted(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  client::TaskCompletedRequest req;
  // The task's id is taken from the path, and the body supplies the rest of the report.
  if (decode(w, r, req)) answerEmpty(w, deps_.Master->TaskCompleted(r.context, p.ByName("id"), req));
}

// ---- Message queue, channels, direct-queue tokens --------------------------

void Server::masterChannelPrefix(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  auto prefix = deps_.Master->ChannelPrefix(r.context);
  // The bare text is wrapped in a record, so the answer is a JSON object and not a JSON string.
  if (!prefix) return handleError(w, prefix.error());
  (void)sendJSON(w, 200, client::ChannelPrefixInfo{std::move(*prefix)});
}

void Server::masterCreateMessageQueueConfig(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  // A GET in the table although the operation is named as a creation; the configuration it returns
  // is the answer.
  answer(w, deps_.Master->CreateMessageQueueConfig(r.context));
}

void Server::masterUpdateMessageQueueConfig(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::UpdateMQConfigRequest req;
  if (!decode(w, r, req)) return;
  // Does not use answerEmpty, which would add a newline after "{}". The error path is the usual
  // one.
  auto updated = deps_.Master->UpdateMessageQueue(r.context, req);
  if (!updated) return handleError(w, updated.error());
  (void)sendJSON(w, 200);  // no value at all: exactly "{}"
}

void Server::masterIsChannelRelevant(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  auto relevant = deps_.Master->IsChannelRelevant(r.context, p.ByName("name"));
  // This tests whether the call failed, not whether the channel is relevant. The boolean inside is
  // read by the dereference below, so "not relevant" is still a 200 answer.
  if (!relevant) return handleError(w, relevant.error());
  (void)sendJSON(w, 200, client::IsChannelRelevantResponse{*relevant});
}

void Server::masterGetDirectMQTopicEndpoint(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  // These defaults, two empty names and shard 0, are what the master receives when the query has
  // no "shard".
  std::string database, collection;
  uint64_t shard = 0;
  // Without "shard" the topic is not a shard's: database and collection are
  // not read at all.
  if (auto shard_text = queryValue(r, "shard")) {
    auto parsed = parseInt64(*shard_text);
    // The sign is checked before the cast to unsigned further down, where -1 would become
    // 18446744073709551615. The parser's own error is replaced by a bad-request one, so
    // "shard=abc" is not answered with 500 as a bad path index is.
    if (!parsed || *parsed < 0) {
      return handleError(w, badQuery(fmt::format("shard value \"{}\" should be a number >= 0", *shard_text)));
    }
    // queryValue tells an absent parameter from an empty one: without "database" the request is
    // refused, while "database=" passes with an empty name.
    auto db = queryValue(r, "database");
    if (!db) return handleError(w, badQuery("database param must be provided"));
    auto col = queryValue(r, "collection");
    if (!col) return handleError(w, badQuery("collection param must be provided"));
    // The values are set after the three checks have passed, so the call below sees either the
    // full set or the defaults.
    shard = static_cast<uint64_t>(*parsed);
    database = std::move(*db);
    collection = std::move(*col);
  }
  answer(w, deps_.Master->GetDirectMQTopicEndpoint(r.context, p.ByName("name"), database, collection, shard));
}

void Server::masterRenewDirectMQToken(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::DirectMQTokenRequest req;
  // The token to renew is the one in the body. The token that authenticates the caller is judged
  // by the route's authenticator, before and apart from this.
  if (decode(w, r, req)) answer(w, deps_.Master->RenewDirectMQToken(r.context, req.Token));
}

void Server::masterCloneDirectMQToken(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::DirectMQTokenRequest req;
  // Takes the same request record as the renewal and differs in the master's operation alone.
  if (decode(w, r, req)) answer(w, deps_.Master->CloneDirectMQToken(r.context, req.Token));
}

// ---- The route table's master block ----------------------------------------

Result<void> Server::registerMasterRoutes(http::Router& router) {
  using Handler = void (Server::*)(http::ResponseWriter&, http::Request&, const http::Params&) const;
  // Fetched once, so the groups below and the rows of the table are built from the same set of
  // authenticators.
  const Authenticators a = authenticators();
  // The callers of each group (see docs/design/rest-server.md): operators, the masters and
  // workers of this data center, the masters of the other data center, and
  // the readers of the direct queue.
  const std::vector<authenticator> operators = {a.jwtAuth, a.clientCertAuth, a.basicAuth};
  const std::vector<authenticator> internal = {a.jwtAuth};
  const std::vector<authenticator> peers = {a.clientCertAuth, a.jwtAuth};
  const std::vector<authenticator> anyToken = {a.directMQAnyTokenAuth};
  // One row per route. The row's handler is a pointer to a const member function, so handlers in
  // the table cannot change the server's plain members.
  struct Route {
    const char* method;
    const char* path;
    std::vector<authenticator> methods;
    Handler handler;
    // The body limit given to handle for this route. Rows with kUnreadBody belong to handlers that
    // do not read the body; a handler that starts to decode one needs another limit in its row.
    uint64_t max_body;
  };
  const Route routes[] = {
      // Direct-queue readers present a token the masters issued; it is
      // checked here, since these answers tell a stranger where the
      // masters are.
      {"GET", "/_api/endpoints",
       {a.clientCertAuth, a.jwtAuth, a.monitoringTokenAuth, a.basicAuth, a.directMQMasterTokenAuth},
       &Server::masterEndpoints, kUnreadBody},
      {"GET", "/_api/leader/endpoint", {a.clientCertAuth, a.jwtAuth, a.monitoringTokenAuth, a.basicAuth},
       &Server::masterLeaderEndpoint, kUnreadBody},
      {"GET", "/_api/masters", {a.clientCertAuth, a.jwtAuth, a.basicAuth, a.directMQMasterTokenAuth},
       &Server::masterMasters, kUnreadBody},
      {"GET", "/_api/message-timeout", operators, &Server::masterGetMessageTimeout, kUnreadBody},
      {"PUT", "/_api/message-timeout", operators, &Server::masterSetMessageTimeout, kSmallBody},
      {"GET", "/_api/sync", operators, &Server::masterStatus, kUnreadBody},
      {"POST", "/_api/sync", operators, &Server::masterSynchronize, kCertificatesBody},
      {"GET", "/_api/sync/compatibility", operators, &Server::masterCheckCompatibility, kCertificatesBody},
      {"DELETE", "/_api/sync", operators, &Server::masterCancelSynchronization, kSmallBody},
      {"GET", "/_api/sync/barrier", operators, &Server::masterGetSynchronizationBarrierStatus, kUnreadBody},
      {"POST", "/_api/sync/barrier", operators, &Server::masterCreateSynchronizationBarrier, kUnreadBody},
      {"DELETE", "/_api/sync/barrier", operators, &Server::masterCancelSynchronizationBarrier, kUnreadBody},
      {"DELETE", "/_api/sync/outgoing/:id", operators, &Server::masterCancelOutgoingSynchronization, kUnreadBody},
      {"GET", "/_api/task/id/:id", operators, &Server::masterTask, kUnreadBody},
      {"GET", "/_api/task", operators, &Server::masterTasks, kUnreadBody},
      {"GET", "/_api/task/channel/:name", operators, &Server::masterTasksByChannel, kUnreadBody},
      {"GET", "/_api/worker/:id", operators, &Server::masterRegisteredWorker, kUnreadBody},
      {"GET", "/_api/worker", operators, &Server::masterRegisteredWorkers, kUnreadBody},
      {"PUT", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/reset", operators,
       &Server::masterResetShardSynchronization, kUnreadBody},
      {"GET", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/checksum", operators,
       &Server::masterChecksumShardsSynchronization, kSmallBody},
      {"GET", "/_api/sync/database/:db/collection/:col/indexes/checksum", operators,
       &Server::masterChecksumIndexesSynchronization, kSmallBody},
      {"GET", "/_api/sync/database/:db/view/:view/checksum", operators, &Server::masterChecksumViewSynchronization,
       kSmallBody},
      {"GET", "/_api/sync/configuration", operators, &Server::masterGetClusterConfiguration, kUnreadBody},
      {"GET", "/_api/sync/shards", operators, &Server::masterGetDataCentersInfo, kUnreadBody},
      {"GET", "/_api/channels/prefix", peers, &Server::masterChannelPrefix, kUnreadBody},
      {"GET", "/_api/mq/config", peers, &Server::masterCreateMessageQueueConfig, kUnreadBody},
      {"PUT", "/_api/mq/config", peers, &Server::masterUpdateMessageQueueConfig, kSmallBody},
      {"GET", "/_api/mq/channel/:name/is-relevant", internal, &Server::masterIsChannelRelevant, kUnreadBody},
      {"GET", "/_api/mq/direct/channel/:name/endpoint", {a.clientCertAuth, a.directMQAnyTokenAuth, a.jwtAuth},
       &Server::masterGetDirectMQTopicEndpoint, kUnreadBody},
      {"POST", "/_api/mq/direct/token/renew", anyToken, &Server::masterRenewDirectMQToken, kSmallBody},
      {"POST", "/_api/mq/direct/token/clone", anyToken, &Server::masterCloneDirectMQToken, kSmallBody},
      {"POST", "/_api/sync/database/:db/collection/:col/shard/:shardIndex", internal, &Server::masterSynchronizeShard,
       kUnreadBody},
      {"DELETE", "/_api/sync/database/:db/collection/:col/shard/:shardIndex", internal,
       &Server::masterCancelSynchronizeShard, kUnreadBody},
      {"PUT", "/_api/sync/multiple/status", internal, &Server::masterSynchronizeShardStatus, kShardStatusBody},
      {"PUT", "/_api/sync/status", internal, &Server::masterUpdateIncomingSyncStatus, kSmallBody},
      {"POST", "/_api/sync/outgoing", peers, &Server::masterOutgoingSynchronization, kCertificatesBody},
      {"POST", "/_api/sync/outgoing/:id/barrier", peers, &Server::masterCreateOutgoingSynchronizationBarrier, kUnreadBody},
      {"DELETE", "/_api/sync/outgoing/:id/barrier", peers, &Server::masterCancelOutgoingSynchronizationBarrier,
       kUnreadBody},
      {"POST", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex", peers,
       &Server::masterOutgoingSynchronizeShard, kSmallBody},
      {"DELETE", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex", peers,
       &Server::masterCancelOutgoingSynchronizeShard, kUnreadBody},
      {"PUT", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex/reset", peers,
       &Server::masterOutgoingResetShardSynchronization, kSmallBody},
      {"PUT", "/_api/sync/multiple/outgoing/status", internal, &Server::masterOutgoingSynchronizeShardStatus,
       kShardStatusBody},
      {"PUT", "/_api/task/:id/completed", internal, &Server::masterTaskCompleted, kSmallBody},
      {"PUT", "/_api/worker", internal, &Server::masterRegisterWorker, kSmallBody},
      {"DELETE", "/_api/worker/:id", internal, &Server::masterUnregisterWorker, kUnreadBody},
      {"POST", "/_api/worker/configure", internal, &Server::masterConfigureWorker, kSmallBody},
  };
  for (const Route& route : routes) {
    // The member pointer is copied into the closure because the table is local and gone after this
    // function. The server itself is captured as a bare pointer, so it must outlive the router's
    // use of these handlers.
    RouteHandler bound = [this, fn = route.handler](http::ResponseWriter& w, http::Request& r,
                                                    const http::Params& p) { (this->*fn)(w, r, p); };
    // A route that cannot be registered ends the start with its error. Routes added before it are
    // not taken back here, so a router from a failed start should not be served.
    VZ_TRY(handle(router, route.method, route.path, route.methods, std::move(bound), route.max_body));
  }
  // The direct queue's fetch and commit, passed on to the worker that runs
  // the channel's task; that worker judges the token.
  VZ_TRY(handle(router, "POST", "/_api/mq/direct/channel/:name/commit", anyToken,
                directMQCommitDirectMQMessage(deps_.Master), kSmallBody));
  // Registered outside the table because its handler is built around an interface, not a member
  // pointer, and because it needs answers_later: the handler takes a late answer through
  // AnswerLater and may return before there is a message.
  VZ_TRY(handle(router, "GET", "/_api/mq/direct/channel/:name/messages", anyToken,
                directMQGetDirectMQMessages(deps_.Master),
                http::RouteOptions{.max_body_bytes = kUnreadBody, .answers_later = true}));
  return Ok();
}

}  // namespace vivodareze::services::server
