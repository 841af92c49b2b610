/*
 * Assembles a whole cluster in one process and controls it: Start checks the options and settles
 * the secret, Build creates the stores and servers and publishes their shape in the agency, and a
 * ticker thread then expires keys and runs deferred work. Kill and Restart change a server's
 * process and then choose the agency's leader anew. The list of servers is filled only in Build
 * and is read without a lock afterwards. mu_ guards the leader; tick_mu_ guards the deferred work
 * and the stopped flag.
 */
#include "cluster-emulator/cluster.h"

#include <openssl/rand.h>

#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "cluster-emulator/answer.h"
#include "cluster-emulator/server_node.h"
#include "cluster-emulator/users.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

// Answers two hex digits for each byte, so 4 bytes give 8 digits. If OpenSSL has no random bytes
// to give, the standard random device fills in.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::random_device rd;
    for (auto& c : raw) c = static_cast<char>(rd());
  }
  std::string hex;
  // The unsigned loop variable matters: a byte such as 0xff must print as "ff", not as a negative
  // number.
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string RandomUUID() {
  std::string h = RandomHex(16);
  // Position 12 is the first digit of the third group, where a UUID carries its version. The 32
  // digits are then cut into groups of 8, 4, 4, 4 and 12.
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Strips white space at both ends, so the newline an editor leaves at the end of a file does not
// become part of the secret. A file of white space alone gives an empty text, which the callers
// refuse.
Result<std::string> ReadTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure(Errorf("cannot read {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kAgent: return "AGENT";
    case Role::kCoordinator: return "COORDINATOR";
    case Role::kDBServer: return "PRIMARY";
  }
  // Reached only by a value outside the enumeration; leaving out a default case lets the compiler
  // warn about a role not handled.
  return "UNDEFINED";
}

// The names used in the health report, which differ from RoleName: a DB server is "DBServer" here
// and "PRIMARY" there.
std::string_view HealthRoleName(Role role) {
  switch (role) {
    case Role::kAgent: return "Agent";
    case Role::kCoordinator: return "Coordinator";
    case Role::kDBServer: return "DBServer";
  }
  return "Undefined";
}

namespace {

// The agency and the data follow the cluster's clock unless given their own.
EmulatorOptions WithClocks(EmulatorOptions o) {
  if (o.agency.clock == nullptr) o.agency.clock = o.clock;
  if (o.data.clock == nullptr) o.data.clock = o.clock;
  return o;
}

}  // namespace

// The later initialisers read options_ with its clocks already filled in, so options_ has to be
// initialised before them. The agency gets Now() and thus follows StepClock.
Cluster::Cluster(EmulatorOptions options)
    : options_(WithClocks(std::move(options))),
      cluster_id_(RandomUUID()),
      host_id_("HOST-" + RandomHex(4)),
      agency_(options_.agency, [this] { return Now(); }),
      auth_(options_.jwt_secret, options_.root_password),
      followers_redirect_(options_.followers_redirect) {}

// Refuses impossible options before anything is created. Once the cluster exists, a failed Build
// leads to Stop, which ends the servers already started.
Result<std::unique_ptr<Cluster>> Cluster::Start(EmulatorOptions options) {
  if (options.agents < 1 || options.coordinators < 1 || options.dbservers < 1) {
    return Failure(New("a cluster needs at least one agent, one coordinator and one DB server"));
  }
  if (options.agents + options.coordinators + options.dbservers > 1000) {
    return Failure(New("too many servers"));
  }
  // The last port used is port plus count minus one, so a sum of exactly 65536 is allowed: 65530
  // with six servers ends at 65535.
  if (options.port != 0 && options.port + options.agents + options.coordinators + options.dbservers > 65536) {
    return Failure(New("the ports run past 65535"));
  }
  bool generated = false;
  // A secret given directly wins over the file, and the file wins over a generated one.
  if (options.jwt_secret.empty() && !options.jwt_secret_file.empty()) {
    auto secret = ReadTrimmed(options.jwt_secret_file);
    if (!secret) return Failure(secret.error());
    if (secret->empty()) return Failure(Errorf("the JWT secret file {} is empty", options.jwt_secret_file));
    options.jwt_secret = *secret;
  }
  if (options.jwt_secret.empty()) {
    options.jwt_secret = RandomHex(32);
    // Remembered so that EndpointsJSON can tell the caller a secret they could not otherwise know.
    generated = true;
  }
  std::unique_ptr<Cluster> c(new Cluster(std::move(options)));
  c->jwt_secret_generated_ = generated;
  if (auto built = c->Build(); !built) {
    c->Stop();
    return Failure(built.error());
  }
  return c;
}

// The order matters: data store, user store, servers, their start, the user documents, the
// agency's entry and last the ticker. Each step uses what the earlier ones made.
Result<void> Cluster::Build() {
  struct Kind {
    Role role;
    int count;
    const char* prefix;
    const char* short_prefix;
  };
  // The order of this table is also the order of ports and of starting. With port 9000, three
  // agents and two coordinators, the agents get 9000 to 9002 and the coordinators 9003 and 9004.
  const Kind kinds[] = {{Role::kAgent, options_.agents, "AGNT-", "Agent"},
                        {Role::kCoordinator, options_.coordinators, "CRDN-", "Coordinator"},
                        {Role::kDBServer, options_.dbservers, "PRMR-", "DBServer"}};
  std::vector<ServerInfo> infos;
  std::vector<std::string> dbservers;
  for (const auto& k : kinds) {
    for (int i = 0; i < k.count; ++i) {
      ServerInfo info;
      info.id = k.prefix + RandomUUID();
      info.role = k.role;
      info.short_name = fmt::format("{}{:04d}", k.short_prefix, i + 1);
      // The id is copied here because the next line moves info away.
      if (k.role == Role::kDBServer) dbservers.push_back(info.id);
      infos.push_back(std::move(info));
    }
  }
  // The data exists before the servers, whose routes reach it.
  data_ = std::make_unique<DataStore>(
      options_.data, agency_, [this] { return Now(); }, dbservers, [this](const std::string& id) {
        // While the servers are not yet created the lookup finds nothing, and the data store is
        // told that the server is not running.
        ServerNode* n = node(id);
        return n != nullptr && n->process().running();
      });
  users_ = std::make_unique<UserStore>(auth_, [this] {
    std::vector<std::string> names;
    // The names come from the same JSON answer that lists the databases; if it does not parse, the
    // list is empty.
    std::string listed = data_->ListDatabases().body;
    auto v = json::Parse(listed);
    if (v) {
      for (const auto& item : v->Find("result")->items()) names.push_back(item.string());
    }
    return names;
  });
  int n = 0;
  for (auto& info : infos) {
    // Port 0 is handed on unchanged to every server; otherwise they get consecutive ports.
    uint16_t port = options_.port == 0 ? 0 : static_cast<uint16_t>(options_.port + n++);
    nodes_.push_back(std::make_unique<ServerNode>(*this, std::move(info), options_.host, port));
  }
  // The cluster's shape in the agency, as the system reads it.
  Node servers_known = Node::Object();
  Node registered = Node::Object();
  for (const auto& node : nodes_) {
    if (node->role() == Role::kAgent) continue;
    Node known = Node::Object();
    // The starting value that Restart raises by one. Agents are left out of both lists.
    known.members["rebootId"] = Node::Integer(1);
    servers_known.members[node->id()] = known;
  }
  for (const auto& node : nodes_) {
    // Returning here leaves earlier servers running; Start stops them.
    if (auto started = node->process().Start(); !started) {
      return Failure(Wrapf(started.error(), "starting {}", node->info().short_name));
    }
    if (node->role() == Role::kAgent) continue;
    Node entry = Node::Object();
    // Read only after the start, when the server's endpoint is settled.
    entry.members["endpoint"] = Node::String(node->info().endpoint);
    entry.members["host"] = Node::String(host_id_);
    registered.members[node->id()] = entry;
  }
  // The users become documents once the DB servers run.
  {
    DataStore* data = data_.get();
    WriteOptions replace;
    // Saving a user who already has a document must replace it whole instead of failing on the
    // existing key.
    replace.overwrite = true;
    replace.overwrite_mode = "replace";
    users_->UseDocuments(UserDocuments{
        [data, replace](const std::string&, const std::string& doc) {
          (void)data->InsertDocuments("", "_system", "_users", doc, replace);
        },
        [data](const std::string& key) { (void)data->RemoveDocuments("", "_system", "_users", key, "", WriteOptions{}); },
        [data] { return data->CollectionDocuments("_system", "_users"); }});
  }
  // The tree is built in full and stored with a single Set, so it is one log entry and no reader
  // sees half of it.
  Node shape = Node::Object();
  Node& sorvel = shape.members["sorvel"];
  sorvel = Node::Object();
  sorvel.members["Readonly"] = Node::Bool(false);
  sorvel.members["Plan"] = Node::Object();
  sorvel.members["Plan"].members["Version"] = Node::Integer(1);
  sorvel.members["Current"] = Node::Object();
  sorvel.members["Current"].members["ServersKnown"] = servers_known;
  sorvel.members["Current"].members["ServersRegistered"] = registered;
  sorvel.members["Cluster"] = Node::String(cluster_id_);
  agency_.Set("/sorvel", sorvel);
  // Started last, so a Build that fails earlier leaves no thread behind.
  ticker_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
  return Ok();
}

Cluster::~Cluster() { Stop(); }

// Safe to call twice: the first call sets the flag and later ones return at once, even if the
// first is still at work. The destructor relies on this after an explicit Stop.
void Cluster::Stop() {
  {
    std::lock_guard lock(tick_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // tick_mu_ must be free during the join, because Tick takes it again before it can leave its
  // loop.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    tick_cv_.notify_all();
    ticker_.join();
  }
  // Killing waits for the requests in progress, and their handlers may ask
  // for the agency's leader (under mu_): kill without holding it.
  std::vector<ServerNode*> nodes;
  {
    std::lock_guard lock(mu_);
    for (auto& node : nodes_) nodes.push_back(node.get());
  }
  for (ServerNode* node : nodes) node->process().Kill();
}

void Cluster::Tick(std::stop_token stop) {
  std::unique_lock lock(tick_mu_);
  while (!stop.stop_requested()) {
    // The condition is constantly false, so this ends only after 20 ms or on a stop request.
    tick_cv_.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
    if (stop.stop_requested()) return;
    std::vector<std::function<void()>> due;
    // Deferred work follows real time, so StepClock does not bring it forward.
    auto now = std::chrono::steady_clock::now();
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (it->first <= now) {
        due.push_back(std::move(it->second));
        it = deferred_.erase(it);
      } else {
        ++it;
      }
    }
    // Released because a deferred function may call Defer, which takes this same mutex, and
    // because slow work would hold up Stop.
    lock.unlock();
    agency_.ExpireDue();
    for (auto& fn : due) fn();
    lock.lock();
  }
}

// The delay is a minimum: the function runs on the ticker's thread at the first tick after it.
// Once Stop has begun, new work is dropped, and what is still queued is not run.
void Cluster::Defer(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(tick_mu_);
  if (stopped_) return;
  deferred_.emplace_back(std::chrono::steady_clock::now() + delay, std::move(fn));
}

// Lists servers whether or not they are running, in the order Build made them.
ClusterEndpoints Cluster::endpoints() const {
  ClusterEndpoints eps;
  for (const auto& node : nodes_) {
    auto info = node->info();
    auto& list = info.role == Role::kAgent ? eps.agents : info.role == Role::kCoordinator ? eps.coordinators : eps.dbservers;
    list.push_back(info.url);
  }
  return eps;
}

std::vector<ServerInfo> Cluster::servers() const {
  std::vector<ServerInfo> out;
  for (const auto& node : nodes_) out.push_back(node->info());
  return out;
}

std::optional<ServerInfo> Cluster::server(std::string_view id) const {
  if (ServerNode* n = node(id)) return n->info();
  return std::nullopt;
}

// Answers null for an unknown id. The pointer stays owned by the cluster.
ServerNode* Cluster::node(std::string_view id) const {
  for (const auto& n : nodes_) {
    if (n->id() == id) return n.get();
  }
  return nullptr;
}

std::string Cluster::EndpointsJSON() const {
  auto eps = endpoints();
  json::Writer w;
  w.BeginObject();
  auto list = [&](std::string_view key, const std::vector<std::string>& urls) {
    w.Key(key);
    w.BeginArray();
    for (const auto& u : urls) w.String(u);
    w.EndArray();
  };
  list("agents", eps.agents);
  list("coordinators", eps.coordinators);
  list("dbservers", eps.dbservers);
  if (jwt_secret_generated_) {
    w.Key("jwtSecret");
    w.String(jwt_secret());
  }
  w.EndObject();
  return w.Take();
}

// The process goes down first, so the failover and the election both find it not running. mu_ is
// taken only after that, since handlers still finishing may need it.
Result<void> Cluster::Kill(std::string_view id) {
  ServerNode* n = node(id);
  if (n == nullptr) return Failure(Errorf("no server {}", id));
  n->process().Kill();
  if (n->role() == Role::kDBServer) data_->FailOver(n->id());
  std::lock_guard lock(mu_);
  ElectLocked();
  return Ok();
}

Result<void> Cluster::MoveShardLeader(const std::string& shard, const std::string& server) {
  return data_->MoveShardLeader(shard, server);
}

// A server that is already running counts as success and keeps its rebootId. Otherwise the number
// rises only after a successful start, for example from 1 to 2, which shows readers of the agency
// that the server came back.
Result<void> Cluster::Restart(std::string_view id) {
  ServerNode* n = node(id);
  if (n == nullptr) return Failure(Errorf("no server {}", id));
  if (n->process().running()) return Ok();
  VZ_TRY(n->process().Start());
  if (n->role() != Role::kAgent) {
    agency_.Increment("/sorvel/Current/ServersKnown/" + n->id() + "/rebootId");
  }
  // Matters when every agent was down: the one just started can now lead.
  std::lock_guard lock(mu_);
  ElectLocked();
  return Ok();
}

// Keeps the leader while it runs; otherwise the first running agent after it
// leads, or none when every agent is down.
void Cluster::ElectLocked() {
  std::vector<ServerNode*> agents;
  for (const auto& n : nodes_) {
    if (n->role() == Role::kAgent) agents.push_back(n.get());
  }
  // leader_ counts agents only, not all servers, so it indexes this list and not nodes_.
  if (leader_ >= 0 && agents[leader_]->process().running()) return;
  int start = leader_ < 0 ? 0 : leader_;
  leader_ = -1;
  for (size_t i = 0; i < agents.size(); ++i) {
    // The search starts at the old leader and wraps round. With three agents and leader 1 down, it
    // tries 1, 2 and then 0; if none runs, leader_ stays -1.
    int candidate = static_cast<int>((start + i) % agents.size());
    if (agents[candidate]->process().running()) {
      leader_ = candidate;
      return;
    }
  }
}

// The counter i skips other roles to match the numbering ElectLocked uses. An agent that is down
// is refused, and so is the id of another kind of server; the leader then stays as it was.
Result<void> Cluster::SetAgencyLeader(std::string_view agent_id) {
  std::lock_guard lock(mu_);
  int i = 0;
  for (const auto& n : nodes_) {
    if (n->role() != Role::kAgent) continue;
    if (n->id() == agent_id) {
      if (!n->process().running()) return Failure(Errorf("agent {} is not running", agent_id));
      leader_ = i;
      return Ok();
    }
    ++i;
  }
  return Failure(Errorf("no agent {}", agent_id));
}

// An empty text means that no agent leads.
std::string Cluster::agency_leader() const {
  std::lock_guard lock(mu_);
  if (leader_ < 0) return "";
  int i = 0;
  for (const auto& n : nodes_) {
    if (n->role() != Role::kAgent) continue;
    if (i++ == leader_) return n->id();
  }
  return "";
}

Result<void> Cluster::SetFaults(std::string_view id, Faults faults) {
  ServerNode* n = node(id);
  if (n == nullptr) return Failure(Errorf("no server {}", id));
  // Copied out first, because the next line moves the faults away.
  CloseMode close = faults.close;
  n->faults().Set(std::move(faults));
  // If this fails the error is returned, but the new faults are already in force.
  return n->process().SetCloseMode(close);
}

Result<Faults> Cluster::GetFaults(std::string_view id) const {
  ServerNode* n = node(id);
  if (n == nullptr) return Failure(Errorf("no server {}", id));
  return n->faults().Get();
}

Time Cluster::Now() const { return clock().Now() + Duration(clock_offset_ns_.load()); }

// Expires keys at once, so a caller sees the effect on return instead of at the next tick.
void Cluster::StepClock(Duration d) {
  clock_offset_ns_ += d.count();
  agency_.ExpireDue();
}

void Cluster::SetJwtSecret(std::string secret) { auth_.SetJwtSecret(std::move(secret)); }

// Without a secret file this succeeds and changes nothing. If the file cannot be read or is empty,
// the old secret stays in use.
Result<void> Cluster::ReloadJwtSecret() {
  if (options_.jwt_secret_file.empty()) return Ok();
  auto secret = ReadTrimmed(options_.jwt_secret_file);
  if (!secret) return Failure(secret.error());
  if (secret->empty()) return Failure(Errorf("the JWT secret file {} is empty", options_.jwt_secret_file));
  SetJwtSecret(*secret);
  return Ok();
}

std::string Cluster::HealthJSON() const {
  std::string now = RFC3339(Now());
  // Read once before the loop, so that at most one agent is reported as leading even if the leader
  // changes meanwhile.
  std::string leader = agency_leader();
  json::Writer w;
  w.BeginObject();
  w.Key("ClusterId");
  w.String(cluster_id_);
  w.Key("Health");
  w.BeginObject();
  for (const auto& n : nodes_) {
    auto info = n->info();
    w.Key(info.id);
    w.BeginObject();
    w.Key("Endpoint");
    w.String(info.endpoint);
    w.Key("Role");
    w.String(HealthRoleName(info.role));
    w.Key("Status");
    w.String(info.running ? "GOOD" : "FAILED");
    w.Key("ShortName");
    w.String(info.short_name);
    w.Key("Host");
    w.String(host_id_);
    w.Key("CanBeDeleted");
    // Only a server that is down and is not an agent may be removed.
    w.Bool(!info.running && info.role != Role::kAgent);
    w.Key("Version");
    w.String(options_.version);
    w.Key("Engine");
    w.String("rocksdb");
    w.Key("LastHeartbeatAcked");
    // Both heartbeat times are the moment of this call, for servers that are down too.
    w.String(now);
    w.Key("LastHeartbeatSent");
    w.String(now);
    w.Key("LastHeartbeatStatus");
    w.String(info.running ? "" : "connection refused");
    if (info.role == Role::kAgent) {
      w.Key("Leader");
      w.String(leader);
      w.Key("Leading");
      w.Bool(leader == info.id);
    } else {
      w.Key("SyncStatus");
      w.String(info.running ? "SERVING" : "UNKNOWN");
      w.Key("AdvertisedEndpoint");
      w.String("");
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("error");
  w.Bool(false);
  w.Key("code");
  w.Int(200);
  w.EndObject();
  return w.Take();
}

// Answers in the Prometheus text format, or nothing for an unknown id. The disk sizes are the
// configured ones, not measurements, and the uptime is a constant 1.
std::optional<std::string> Cluster::MetricsText(std::string_view id) const {
  ServerNode* n = node(id);
  if (n == nullptr) return std::nullopt;
  // Doubled braces print as single ones in fmt, giving {serverId="..."}.
  std::string label = fmt::format("{{serverId=\"{}\"}}", n->id());
  std::string out;
  out += "# HELP rocksdb_total_disk_space Size of the file system holding the database directory, in bytes\n";
  out += "# TYPE rocksdb_total_disk_space gauge\n";
  out += fmt::format("rocksdb_total_disk_space{} {}\n", label, options_.disk_total_bytes);
  out += "# HELP rocksdb_free_disk_space Free space on the file system holding the database directory, in bytes\n";
  out += "# TYPE rocksdb_free_disk_space gauge\n";
  out += fmt::format("rocksdb_free_disk_space{} {}\n", label, options_.disk_free_bytes);
  out += "# HELP server_uptime_seconds Seconds since the server started\n";
  out += "# TYPE server_uptime_seconds gauge\n";
  out += fmt::format("server_uptime_seconds{} 1\n", label);
  return out;
}

}  // namespace vivodareze::emulator
