/*
 * Joins two driver generations into one client for a database cluster. InitSorvelDBClient builds a
 * connection for each, gives both the credentials of the same provider, adds renewal of
 * credentials when asked, and passes the results to the client class. There, Raw is the shared
 * path for v2 requests with a fixed set of accepted statuses, and the callers parse the text it
 * fills in. The free functions at the end read gauges from the parsed metrics.
 */
#include "pkg/sorveldb/client.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "pkg/jwt/jwt.h"
#include "pkg/sorveldb/client_config.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/inventory.h"
#include "pkg/sorveldb/path.h"
#include "pkg/sorveldb/replication.h"
#include "platform/digest/digest.h"
#include "platform/json/canonical.h"
#include "platform/json/writer.h"
#include "platform/log/logger.h"
#include "platform/prom/model.h"
#include "platform/prom/text.h"
#include "platform/url/escape.h"
#include "quorvex/agency/agency.h"
#include "quorvex/agency/connection.h"
#include "quorvex/authentication.h"
#include "quorvex/client.h"
#include "quorvex/http/authentication.h"
#include "quorvex/http/connection.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection_records.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::sorveldb {

namespace conn = ::vivodareze::quorvex::v2::connection;
namespace v1 = ::vivodareze::quorvex;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

// Fallback for clients that do not override Log. The logger is a function-local static, so its
// construction is thread-safe and the returned reference stays valid after the call.
const log::Logger& Client::Log() const {
  static const log::Logger discard;
  return discard;
}

// ---- credentials ----------------------------------------------------------

Result<std::string> ClientConfig::generateJWT() const {
  std::string secret = Auth->GetJWTSecret();
  // An empty header is no error. It tells the callers that there is no secret and that they should
  // use user name and password.
  if (secret.empty()) return std::string();
  auto header = jwt::CreateSorveldJwtAuthorizationHeader(secret);
  if (!header) return Failure(Wrap(header.error(), "CreateSorveldJwtAuthorizationHeader failed"));
  Auth->SetJWTSecret(secret);
  return *header;
}

// Makes the v2 credentials: a header from generateJWT comes first, and user name and password are
// used only when it is empty. The context and the connection are not read, so InitSorvelDBClient
// can pass a null connection before one exists.
Result<std::shared_ptr<conn::Authentication>> ClientConfig::getAuthenticationV2(const Context&,
                                                                                conn::Connection*) const {
  auto header = generateJWT();
  if (!header) return Failure(header.error());
  if (!header->empty()) return conn::NewHeaderAuth("Authorization", *header);
  return conn::NewBasicAuth(Auth->GetUserName(), Auth->GetPassword());
}

// Decides whether a v1 request is sent again, which happens only after a 401. The status can show
// up in the response or just in the error, so both are looked at. New credentials are then made
// from Auth and offered to the connection, and the answer is whether it took them. A header that
// cannot be made answers false, leaving the caller with the first failure.
bool ClientConfig::Repeat(v1::Connection* c, const v1::ResponsePtr& response, const Error& err) const {
  if (c == nullptr) return false;
  bool unauthorized = (response != nullptr && response->StatusCode() == 401) || IsSorvelErrorWithCode(err, 401);
  if (!unauthorized) return false;
  auto header = generateJWT();
  if (!header) return false;
  v1::AuthenticationPtr auth = header->empty() ? v1::BasicAuthentication(Auth->GetUserName(), Auth->GetPassword())
                                               : v1::RawAuthentication(*header);
  // The repeating connection refuses credentials equal to those in use, so
  // a request is repeated only when they changed.
  return c->SetAuthentication(auth).has_value();
}

namespace {

// Fits ClientConfig to the v1 repeater interface. It keeps its own copy of the configuration, so
// it may outlive the caller's; the copy points to the same Auth provider and so sees a secret
// changed there later.
class ConfigRepeater final : public v1::http::RequestRepeater {
 public:
  explicit ConfigRepeater(ClientConfig config) : config_(std::move(config)) {}
  bool Repeat(v1::Connection& c, const v1::ResponsePtr& resp, const Error& err) override {
    return config_.Repeat(&c, resp, err);
  }

 private:
  const ClientConfig config_;
};

// ---- the client -----------------------------------------------------------

conn::Target IntoText(std::string& text) { return conn::IntoRawJSON(text); }

class client final : public Client {
 public:
  // The initializers read c_ and c2_, not the parameters, which are already moved from. Both
  // clients are dereferenced here, so neither may be null; WrapClient checks that for its callers.
  client(v1::ClientPtr c, std::shared_ptr<v2::Client> c2, log::Logger log = log::Logger(),
         ReplicationLimits limits = {})
      : c_(std::move(c)), c2_(std::move(c2)), a_(v1::agency::NewAgency(c_->Connection())),
        r_(NewReplication(c2_->Connection(), limits)), log_(std::move(log)),
        max_inventory_bytes_(InventoryAnswerLimit(limits.max_inventory_bytes)) {}
  const log::Logger& Log() const override { return log_; }

  std::shared_ptr<v1::agency::Agency> Agency() const override { return a_; }
  std::shared_ptr<v2::Client> ClientV2() const override { return c2_; }
  v1::ClientPtr ClientV1() const override { return c_; }
  std::shared_ptr<sorveldb::Replication> Replication() const override { return r_; }

  // Keeps "not reported" apart from zero: a missing or non-numeric size becomes nullopt, and
  // without a figures object out.Figures is not assigned at all.
  Result<CollectionStatistics> GetCollectionStatistics(const Context& ctx, const std::string& database,
                                                       const std::string& collection) override {
    std::string text;
    VZ_TRY(Raw(ctx, "GET", DBAPIPath(database, {"collection", url::PathName(collection), "figures"}), {}, std::nullopt,
               {200}, IntoText(text)));
    CollectionStatistics out;
    auto v = json::Parse(text);
    if (!v) return Failure(WithStack(v.error()));
    auto integer = [](const json::Value* n) -> std::optional<int64_t> {
      if (n == nullptr || n->kind() != json::Kind::kNumber) return std::nullopt;
      // The number goes through a double and is cut toward zero, so 1.5e3 gives 1500 and 12.9
      // gives 12. Above 2^53 the low digits may be lost.
      return static_cast<int64_t>(std::strtod(std::string(n->number_text()).c_str(), nullptr));
    };
    if (const json::Value* f = v->Find("figures"); f != nullptr && f->kind() == json::Kind::kObject) {
      CollectionFigures figures;
      if (const json::Value* i = f->Find("indexes"); i != nullptr && i->kind() == json::Kind::kObject) {
        figures.Indexes = CollectionIndexFigures{integer(i->Find("size"))};
      }
      figures.DocumentsSize = integer(f->Find("documentsSize"));
      out.Figures = figures;
    }
    return out;
  }

  // Only 201 is accepted, so the result is either true or an error, never false.
  Result<bool> CreateView(const Context& ctx, V2Database& db, const sorveldb::InventoryView& view) override {
    VZ_TRY(Raw(ctx, "POST", DBAPIPath(db.Name(), {"view"}), {}, view.object().ToJSON(), {201}, conn::Target{}));
    return true;
  }

  // The whole answer is held in memory as text before it is parsed, so this call passes its own
  // size cap to Raw.
  Result<sorveldb::DatabaseInventory> DatabaseInventory(const Context& ctx, const std::string& database) override {
    std::string text;
    VZ_TRY(Raw(ctx, "GET", DBAPIPath(database, {"replication", "clusterInventory"}), {}, std::nullopt, {200},
               IntoText(text), max_inventory_bytes_));
    auto inv = sorveldb::ReadDatabaseInventory(ctx, text, log_);
    if (!inv) return Failure(WithStack(inv.error()));
    return *inv;
  }

  Result<bool> EnsureAnalyzer(const Context& ctx, V2Database& db, const std::string& definition) override {
    auto status = Raw(ctx, "POST", DBAPIPath(db.Name(), {"analyzer"}), {}, definition, {200, 201}, conn::Target{});
    if (!status) return Failure(status.error());
    // True stands for status 200 and false for 201. EnsureIndex answers the other way round, so
    // the two results must not be read alike.
    return *status == 200;
  }

  Result<bool> EnsureIndex(const Context& ctx, V2Database& db, const std::string& collection,
                           const sorveldb::InventoryIndex& index) override {
    auto status = Raw(ctx, "POST", DBAPIPath(db.Name(), {"index"}), {{"collection", collection}},
                      index.object().ToJSON(), {200, 201}, conn::Target{});
    if (!status) return Failure(status.error());
    // True stands for status 201, false for 200.
    return *status == 201;
  }

  // The name in the path is taken from the view itself and escaped, so a view without a usable
  // name fails before a request is made.
  Result<void> SetViewProperties(const Context& ctx, V2Database& db, const sorveldb::InventoryView& view) override {
    auto name = view.GetName();
    if (!name) return Failure(Wrap(name.error(), "GetName failed"));
    VZ_TRY(Raw(ctx, "PUT", DBAPIPath(db.Name(), {"view", url::PathName(*name), "properties"}), {},
               view.object().ToJSON(), {200}, conn::Target{}));
    return Ok();
  }

  // Gives a short hash by which the same view can be compared between data centers. The properties
  // are fetched, their indexes sorted, the members that differ by site left out, and the rest
  // hashed in canonical form. For example, {"type":"x","id":"7","name":"v"} is hashed as
  // {"name":"v","type":"x"}. Both sides must use the same steps, or equal views get different
  // hashes.
  Result<std::string> GetChecksumViewSynchronization(const Context& ctx, const std::string& database,
                                                     const std::string& view_name) override {
    std::string text;
    auto got = conn::CallWithChecks(ctx, *c2_->Connection(), "GET",
                                    DBAPIPath(database, {"view", url::PathName(view_name), "properties"}),
                                    IntoText(text), {200}, {});
    if (!got) return Failure(Wrapf(got.error(), "failed to get view {}", view_name));
    auto object = json::FreeObject::Parse(text);
    if (!object) return Failure(Wrapf(object.error(), "failed to get view {}", view_name));
    sorveldb::InventoryView view(std::move(*object));
    // Sorting has to come before the text is made, or the order of the indexes would change the
    // hash.
    view.SortIndexes();
    std::string sorted_text = view.object().ToJSON();
    // The parsed value points into sorted_text, and members below points into the value, so both
    // must live until the hash is taken.
    auto value = json::Parse(sorted_text);
    if (!value) return Failure(Wrapf(value.error(), "failed to marshal view {}", view_name));
    // The members that differ between data centers for the same view.
    static const std::vector<std::string> kDropped = {"error", "code", "errorNum", "errorMessage",
                                                      "globallyUniqueId", "id"};
    std::string canonical = "{";
    // The map puts the keys in byte order, whatever order the server sent them in. If a key is
    // repeated, its last value is kept.
    std::map<std::string, const json::Value*> members;
    for (const json::Member& m : value->members()) {
      if (std::find(kDropped.begin(), kDropped.end(), m.key) == kDropped.end()) members[m.key] = &m.value;
    }
    bool first = true;
    for (const auto& [key, v] : members) {
      if (!first) canonical += ',';
      first = false;
      json::AppendQuoted(canonical, key);
      canonical += ':';
      if (auto r = json::AppendCanonical(*v, canonical); !r) {
        return Failure(Wrapf(r.error(), "failed to marshal view {}", view_name));
      }
    }
    canonical += '}';
    // 20 hex digits keep the first 80 bits of the digest. Hashes of another length would never
    // compare equal to these.
    return digest::Sha256Hex(canonical).substr(0, 20);
  }

  Result<MetricFamilies> Metrics(const Context& ctx, const std::string& server_id) override {
    auto text = c_->MetricsForSingleServer(ctx, server_id);
    if (!text) return Failure(Wrapf(text.error(), "MetricsForSingleServer {}", server_id));
    auto families = prom::ParseText(*text);
    if (!families) return Failure(Wrap(families.error(), "TextToMetricFamilies"));
    MetricFamilies out;
    for (auto& f : *families) {
      // The name is copied first because f, which holds it, is moved into the map by the same
      // call. A second family with a name already present is dropped, since emplace does not
      // overwrite.
      std::string name = f.name;
      out.emplace(std::move(name), std::move(f));
    }
    return out;
  }

  Result<void> ReloadAuthentication(const Context& ctx) override {
    v2::shared::Response answer;
    auto got = conn::CallGet(ctx, *c2_->Connection(), "_admin/auth/reload", conn::Into(answer));
    if (!got) return Failure(Wrap(got.error(), "CallGet failed"));
    // A call that went through is not enough: the code inside the answer's body must be 200 as
    // well.
    if (Error e = answer.Envelope.ExpectCode({200}); e) return Failure(Wrap(e, "ExpectCode failed"));
    return Ok();
  }

  // Reads the options by running a small JavaScript function in a transaction on the _system
  // database. Each failure returns the default options along with the error, so callers must look
  // at the error before they use the values.
  ValueWithError<sorveldb::ServerOptions> GetServerOptions(const Context& ctx) override {
    sorveldb::ServerOptions out;
    auto db = c2_->Database(ctx, "_system");
    if (!db) return {out, Wrap(db.error(), "could not fetch system DB")};
    v2::TransactionJSOptions options;
    options.Action = "function () { return require('internal').options(); }";
    auto result = (*db)->TransactionJS(ctx, options);
    if (!result) return {out, Wrap(result.error(), "Transaction failed")};
    // The parsed value points into its text, which must outlive it.
    const std::string text = result->empty() ? "null" : *result;
    // An empty result was replaced by null, which parses but is no object, so it ends in the error
    // below instead of giving defaults.
    auto value = json::Parse(text);
    if (!value || value->kind() != json::Kind::kObject) {
      return {out, Errorf("could not parse transaction result: {}", *result)};
    }
    // Reads a whole number or the fallback. A missing key, another kind of value, or a number too
    // large for a double, such as 1e999, gives the fallback; 3.7 gives 3. The finite check must
    // come before the cast, which is undefined for infinity.
    auto number = [&](const char* key, int64_t fallback) {
      const json::Value* v = value->Find(key);
      if (v == nullptr || v->kind() != json::Kind::kNumber) return fallback;
      double d = std::strtod(std::string(v->number_text()).c_str(), nullptr);
      return std::isfinite(d) ? static_cast<int64_t>(std::trunc(d)) : fallback;
    };
    out.ClusterMinReplicationFactor = number("cluster.min-replication-factor", 1);
    out.ClusterMaxReplicationFactor = number("cluster.max-replication-factor", 10);
    // A missing or non-boolean value leaves ForceUnipart at its default.
    if (const json::Value* v = value->Find("cluster.force-unipart"); v != nullptr && v->kind() == json::Kind::kBool) {
      out.ForceUnipart = v->boolean();
    }
    return {out, Error()};
  }

 private:
  // One raw request with a fixed set of accepted statuses; answers the status.
  // The answer read whole is capped at max_answer_bytes (zero: by the kind of
  // call).
  Result<int> Raw(const Context& ctx, const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& query, std::optional<std::string> body,
                  const std::vector<int>& accepted, const conn::Target& output, int64_t max_answer_bytes = 0) {
    conn::Connection& c = *c2_->Connection();
    auto req = c.NewRequest(method, {path});
    if (!req) return Failure(Wrap(req.error(), "NewRequest"));
    if (max_answer_bytes > 0) (*req)->SetMaxAnswerBytes(max_answer_bytes);
    for (const auto& [k, v] : query) (*req)->AddQuery(k, v);
    if (body) {
      if (auto r = (*req)->SetBody(conn::BodyValue::RawJSON(*body)); !r) return Failure(Wrap(r.error(), "SetBody"));
    }
    // Settings carried by the context are applied to the finished request, just before it is sent.
    if (auto r = conn::GlobalSettings(ctx)(**req); !r) return Failure(Wrap(r.error(), "NewRequest"));
    auto resp = c.Do(ctx, **req, output, accepted);
    if (!resp) return Failure(Wrap(resp.error(), "connection.Do"));
    // EnsureIndex and EnsureAnalyzer tell 200 from 201 by this code and rely on Do to turn a
    // status outside accepted into an error.
    return resp->Code();
  }

  // Members are initialized in the order they are declared. a_ and r_ are built from c_ and c2_,
  // so those two must stay above them.
  const v1::ClientPtr c_;
  const std::shared_ptr<v2::Client> c2_;
  const std::shared_ptr<v1::agency::Agency> a_;
  const std::shared_ptr<sorveldb::Replication> r_;
  const log::Logger log_;
  const int64_t max_inventory_bytes_;
};

}  // namespace

// Checks both clients first, because the constructor dereferences them at once. The result has a
// default logger and default limits; InitSorvelDBClient builds its own to set these.
Result<std::shared_ptr<Client>> WrapClient(v1::ClientPtr c, std::shared_ptr<v2::Client> c2) {
  if (c == nullptr) return Failure(WithStack(New("client is nil")));
  if (c2 == nullptr) return Failure(WithStack(New("client v2 is nil")));
  return std::shared_ptr<Client>(std::make_shared<client>(std::move(c), std::move(c2)));
}

// Builds both connections, wraps them for renewal of credentials if TryReAuth is set, and only
// then creates the clients, so that each client uses the wrapped connection. An error at any step
// ends the setup and no client is returned.
Result<std::shared_ptr<Client>> InitSorvelDBClient(const ClientConfig& config) {
  if (config.Auth == nullptr) return Failure(WithStack(New("no authentication provider")));
  v1::http::ConnectionConfig cc;
  cc.Endpoints = config.Endpoints;
  cc.Transport = config.Transport;
  auto conn1 = config.UseAgencyConnection ? v1::agency::NewAgencyConnection(cc) : v1::http::NewConnection(cc);
  if (!conn1) return Failure(Wrap(conn1.error(), "failed to create connection"));

  auto auth2 = config.getAuthenticationV2(Context::Background(), nullptr);
  if (!auth2) return Failure(Wrap(auth2.error(), "Could not getAuthenticationV2"));
  auto endpoints = conn::NewMaglevHashEndpoints(config.Endpoints, conn::RequestDBNameValueExtractor);
  if (!endpoints) return Failure(Wrap(endpoints.error(), "NewMaglevHashEndpoints failed"));
  auto transport = config.Transport;
  // A transport given in the config serves both generations. Without one, the v2 connection gets
  // its own, allowed 100 idle connections.
  if (transport == nullptr) {
    httpclient::TransportOptions o;
    o.max_idle_connections = 100;
    auto made = httpclient::Transport::New(o);
    if (!made) return Failure(WithStack(made.error()));
    transport = *made;
  }
  auto conn2 = conn::NewHttpConnection(
      {.Authentication = *auth2, .Endpoint = *endpoints, .ContentType = "application/json", .Transport = transport});
  if (!conn2) return Failure(WithStack(conn2.error()));

  v1::ConnectionPtr c1_conn = *conn1;
  std::shared_ptr<conn::Connection> c2_conn = *conn2;
  if (config.TryReAuth) {
    // The repeater and the callback live on inside the connections after this function returns, so
    // they hold copies and not a reference to config.
    ClientConfig copy = config;
    c1_conn = v1::http::NewRepeatConnection(c1_conn, std::make_shared<ConfigRepeater>(copy));
    // The v2 side asks getAuthenticationV2 for credentials through this callback, while the v1
    // side goes through ClientConfig::Repeat after a 401.
    c2_conn = conn::WrapAuthentication([copy](const Context& ctx, conn::Connection& c) {
      return copy.getAuthenticationV2(ctx, &c);
    })(c2_conn);
  }

  v1::AuthenticationPtr auth1;
  // The first v1 credentials follow the rule of getAuthenticationV2: a header made from the secret
  // if there is one, else user name and password.
  std::string secret = config.Auth->GetJWTSecret();
  if (!secret.empty()) {
    auto header = jwt::CreateSorveldJwtAuthorizationHeader(secret);
    if (!header) return Failure(Wrap(header.error(), "CreateSorveldJwtAuthorizationHeader failed"));
    auth1 = v1::RawAuthentication(*header);
  } else {
    auth1 = v1::BasicAuthentication(config.Auth->GetUserName(), config.Auth->GetPassword());
  }

  auto c2 = v2::NewClient(c2_conn);
  auto c1 = v1::NewClient({.Connection = c1_conn, .Authentication = auth1,
                           .SynchronizeEndpointsInterval = config.SynchronizeEndpointsInterval});
  if (!c1) return Failure(WithStack(c1.error()));
  // This wrapped client serves as the null check only. The one returned below is built separately,
  // since it also takes the configured logger and document size limit.
  auto wrapped = WrapClient(*c1, c2);
  if (!wrapped) return wrapped;
  return std::shared_ptr<Client>(
      std::make_shared<client>(*c1, c2, config.Log, ReplicationLimits{.max_document_bytes = config.MaxDocumentSize}));
}

// Answers total and free disk space, in that order. Both gauges come from one Metrics call, so
// they belong to the same reading. On failure the pair is {0, 0}, which only the error tells apart
// from a real zero.
ValueWithError<std::pair<int64_t, int64_t>> GetDBServerDiskUsageFromMetrics(const Context& ctx, Client& c,
                                                                              const std::string& server_id) {
  auto families = c.Metrics(ctx, server_id);
  if (!families) return {{0, 0}, Wrap(families.error(), "getting Metrics failed")};
  auto total = getIntGaugeValue(*families, "rocksdb_total_disk_space");
  if (!total) return {{0, 0}, Wrap(total.error(), "could not get metrics value for rocksdb_total_disk_space")};
  auto free = getIntGaugeValue(*families, "rocksdb_free_disk_space");
  if (!free) return {{0, 0}, Wrap(free.error(), "could not get metrics value for rocksdb_free_disk_space")};
  return {{*total, *free}, Error()};
}

// Reads the first sample of a gauge family and looks at no further ones, so a gauge with several
// label sets gives just the first. A missing family, an empty one and a wrong type are separate
// errors.
Result<int64_t> getIntGaugeValue(const MetricFamilies& families, const std::string& name) {
  auto it = families.find(name);
  if (it == families.end()) return Failure(Errorf("metrics family {} not found", name));
  if (it->second.metrics.empty()) return Failure(Errorf("no metrics found for {}", name));
  if (it->second.type != prom::MetricType::kGauge) {
    return Failure(Errorf("expected metrics {} to be of 'gauge' type", name));
  }
  double v = it->second.metrics.front().value;
  // NaN and infinity must be refused before the cast, which is undefined for them. Finite values
  // are cut toward zero: 12.9 gives 12.
  if (!std::isfinite(v)) return Failure(Errorf("no measurements for gauge {}", name));
  return static_cast<int64_t>(std::trunc(v));
}

// Maps a system collection's name to the one it is renamed to. The table is a function-local
// static, so the reference stays valid for the caller.
const std::map<std::string, std::string>& SystemCollectionsThatRequireRename() {
  static const std::map<std::string, std::string> table = {{"_jobs", "_jobsbackup"}, {"_queues", "_queuesbackup"}};
  return table;
}

// The table is empty, so a lookup by view name finds nothing to rename.
const std::map<std::string, std::string>& SystemViewsThatRequireRename() {
  static const std::map<std::string, std::string> table;
  return table;
}

}  // namespace vivodareze::sorveldb
