/*
 * Keeps a tree of JSON values in memory and answers reads, conditional writes and long polls over
 * it, numbering its changes in a log. A write body is parsed in full into transactions; each one
 * is then checked against its preconditions, applied to the tree and appended to the log under a
 * single hold of mu_, so a reader cannot see a change without its index. Methods whose names end
 * in Locked expect the caller to hold that mutex. Transient writes go to a second tree with its
 * own counter and leave the log, the commit index and the expiry times alone. Read, Write and Poll
 * first remove keys whose time to live has run out, and these removals are logged like other
 * deletes, so a poller can follow them.
 */
#include "cluster-emulator/agency.h"

#include <algorithm>
#include <cmath>

#include "cluster-emulator/answer.h"
#include "cluster-emulator/clock_wait.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

// ParseOperation refuses a name outside this list, and ApplyLocked chooses its branch by the same
// strings. A name added here without a branch there would be accepted and take a log index but
// change nothing, as observe and unobserve do.
constexpr std::string_view kOperations[] = {"set",       "delete",    "push",    "pop",     "erase",
                                            "replace",   "increment", "decrement", "observe", "unobserve"};

AgencyAnswer BadRequest(std::string_view message) { return {400, ErrorBody(400, kErrorBadParameter, message)}; }

// The kind is tested first, so a string such as "5" is refused rather than converted.
std::optional<int64_t> IntegerOf(const json::Value& v) {
  if (v.kind() != json::Kind::kNumber) return std::nullopt;
  return Node::FromValue(v).AsInteger();
}

// True when `key` is `prefix` or lies below it.
bool Covers(std::string_view prefix, std::string_view key) {
  if (prefix == "/") return true;
  // The character after the prefix must be a slash: "/a" covers "/a" and "/a/b" but not "/ab".
  // Both arguments must be in normal form, since the comparison is by characters.
  return key.starts_with(prefix) && (key.size() == prefix.size() || key[prefix.size()] == '/');
}

// One precondition on one key; all listed checks must hold.
struct Check {
  std::string name;
  Node value;
};

struct Precondition {
  std::vector<std::string> path;
  std::vector<Check> checks;
};

// A missing key is a null n here, and each check decides for itself what that means: "old" and
// "in" fail, "oldNot" and "notin" hold.
bool Holds(const Node& root, const Precondition& p) {
  const Node* n = Lookup(root, p.path);
  for (const auto& c : p.checks) {
    bool flag = c.value.kind == json::Kind::kBool && c.value.scalar == "true";
    bool ok = true;
    if (c.name == "old") {
      ok = n != nullptr && *n == c.value;
    } else if (c.name == "oldNot") {
      ok = n == nullptr || !(*n == c.value);
    } else if (c.name == "oldEmpty") {
      // Compares two truths, so false is a demand too: oldEmpty true wants the key missing,
      // oldEmpty false wants it present.
      ok = (n == nullptr) == flag;
    } else if (c.name == "isArray") {
      ok = (n != nullptr && n->is_array()) == flag;
    } else if (c.name == "in" || c.name == "notin") {
      // Looks for the given value among the elements of the stored array. A stored value that is
      // not an array counts as not containing it.
      bool found = n != nullptr && n->is_array() && std::find(n->items.begin(), n->items.end(), c.value) != n->items.end();
      ok = (c.name == "in") == found;
    }
    if (!ok) return false;
  }
  return true;
}

// Decides whether an object lists checks or is itself the value to compare with. It lists checks
// only if it is not empty and all its names are known: {"old":1} is one check, while
// {"old":1,"x":2} and {} are compared whole with the stored value.
Result<Precondition> ParsePrecondition(const json::Member& m) {
  Precondition p{SplitKey(m.key), {}};
  static constexpr std::string_view kNames[] = {"old", "oldNot", "oldEmpty", "isArray", "in", "notin"};
  bool all_known = m.value.kind() == json::Kind::kObject && !m.value.members().empty();
  if (all_known) {
    for (const auto& c : m.value.members()) {
      if (std::find(std::begin(kNames), std::end(kNames), c.key) == std::end(kNames)) all_known = false;
    }
  }
  if (!all_known) {
    // A bare value asks for equality.
    p.checks.push_back({"old", Node::FromValue(m.value)});
    return p;
  }
  for (const auto& c : m.value.members()) {
    // Holds reads these two as a flag, and a value that is not a boolean would silently count as
    // false there.
    if ((c.key == "oldEmpty" || c.key == "isArray") && c.value.kind() != json::Kind::kBool) {
      return Failure(Errorf("precondition {} of {} must be a boolean", c.key, m.key));
    }
    p.checks.push_back({c.key, Node::FromValue(c.value)});
  }
  return p;
}

}  // namespace

// One parsed operation. The key in normal form is what expiry_ is indexed by, so spellings that
// normalise alike share one time to live.
struct Agency::Op {
  std::vector<std::string> path;
  std::string key;  // normal form
  std::string name;
  // For replace this is the value put in, and val is the value looked for.
  std::optional<Node> value;  // "new"
  std::optional<Node> val;    // "val"
  std::optional<int64_t> pos;
  int64_t step = 1;
  Duration ttl{};
  std::string item_json;  // as it goes into the log
};

// Turns one member of the operations object into an Op and checks that the fields ApplyLocked
// dereferences are there. An Op built elsewhere, as in Set, has to meet the same needs itself.
static Result<Agency::Op> ParseOperation(const json::Member& m) {
  Agency::Op op;
  op.path = SplitKey(m.key);
  op.key = JoinKey(op.path);
  op.item_json = json::Compact(m.value.raw());
  const json::Value& item = m.value;
  const json::Value* name = item.kind() == json::Kind::kObject ? item.Find("op") : nullptr;
  const json::Value* value = item.kind() == json::Kind::kObject ? item.Find("new") : nullptr;
  // An object with neither "op" nor "new" is plain data as well: {"x":1} stores that object at the
  // key.
  if (name == nullptr && value == nullptr) {
    // A bare value is a "set" of that value.
    op.name = "set";
    op.value = Node::FromValue(item);
    return op;
  }
  if (name != nullptr) {
    if (name->kind() != json::Kind::kString) return Failure(Errorf("operation of {} is not a string", m.key));
    op.name = name->string();
  } else {
    op.name = "set";
  }
  if (std::find(std::begin(kOperations), std::end(kOperations), op.name) == std::end(kOperations)) {
    return Failure(Errorf("unknown operation '{}' for key {}", op.name, m.key));
  }
  if (value != nullptr) op.value = Node::FromValue(*value);
  if (const json::Value* v = item.Find("val")) op.val = Node::FromValue(*v);
  if (const json::Value* p = item.Find("pos")) {
    op.pos = IntegerOf(*p);
    if (!op.pos) return Failure(Errorf("pos of {} is not an integer", m.key));
  }
  if (const json::Value* t = item.Find("ttl")) {
    if (t->kind() != json::Kind::kNumber) return Failure(Errorf("ttl of {} is not a number", m.key));
    double seconds = std::strtod(std::string(t->number_text()).c_str(), nullptr);
    // Zero or a negative number leaves ttl at zero, which ApplyLocked takes as no expiry.
    if (seconds > 0) op.ttl = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  }
  if (op.name == "increment" || op.name == "decrement") {
    const json::Value* s = item.Find("step");
    // The amount may come in "step" or, failing that, in "new"; with neither, the default of 1
    // stays.
    if (s == nullptr) s = value;
    if (s != nullptr) {
      auto step = IntegerOf(*s);
      if (!step) return Failure(Errorf("step of {} is not an integer", m.key));
      op.step = *step;
    }
  }
  if ((op.name == "set" || op.name == "push") && !op.value) {
    return Failure(Errorf("operation {} on {} needs \"new\"", op.name, m.key));
  }
  if (op.name == "replace" && (!op.value || !op.val)) {
    return Failure(Errorf("replace on {} needs \"new\" and \"val\"", m.key));
  }
  // When both are given, ApplyLocked goes by "val" and ignores "pos".
  if (op.name == "erase" && !op.val && !op.pos) {
    return Failure(Errorf("erase on {} needs \"val\" or \"pos\"", m.key));
  }
  return op;
}

namespace {

// The unit of a write: its preconditions hold together or none of its operations is applied.
struct Transaction {
  std::vector<Agency::Op> ops;
  std::vector<Precondition> preconditions;
  std::string client_id;
  std::string query_json;  // the operations object, compacted
};

}  // namespace

// Parses the entire body before anything is applied, so an error in the last transaction also
// stops the first. An empty list is valid and gives no transactions.
static Result<std::vector<Transaction>> ParseWrite(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Failure(Wrap(parsed.error(), "invalid JSON"));
  if (parsed->kind() != json::Kind::kArray) return Failure(New("a write must be a list of transactions"));
  std::vector<Transaction> out;
  for (const auto& t : parsed->items()) {
    if (t.kind() != json::Kind::kArray || t.items().empty() || t.items().size() > 3) {
      return Failure(New("a transaction must be a list of one to three elements"));
    }
    const auto& ops = t.items()[0];
    if (ops.kind() != json::Kind::kObject) return Failure(New("the operations of a transaction must be an object"));
    Transaction tx;
    tx.query_json = json::Compact(ops.raw());
    for (const auto& m : ops.members()) {
      auto op = ParseOperation(m);
      if (!op) return Failure(op.error());
      tx.ops.push_back(std::move(*op));
    }
    if (t.items().size() > 1) {
      const auto& pre = t.items()[1];
      if (pre.kind() != json::Kind::kObject) return Failure(New("the preconditions of a transaction must be an object"));
      for (const auto& m : pre.members()) {
        auto p = ParsePrecondition(m);
        if (!p) return Failure(p.error());
        tx.preconditions.push_back(std::move(*p));
      }
    }
    if (t.items().size() > 2) {
      if (t.items()[2].kind() != json::Kind::kString) return Failure(New("the client id must be a string"));
      tx.client_id = t.items()[2].string();
    }
    out.push_back(std::move(tx));
  }
  return out;
}

Agency::Agency(AgencyOptions options, std::function<Time()> now) : options_(options), now_(std::move(now)) {}

// Takes the next index, stores the entry and wakes waiting polls. Indexes in log_ run without
// gaps, which Poll relies on to find an entry by subtraction. Old entries leave at the front: with
// log_keep 3, appending index 7 leaves 5, 6 and 7. A log_keep of 0 counts as 1, so the newest
// entry stays.
uint64_t Agency::AppendLocked(std::string query_json) {
  uint64_t index = ++commit_;
  std::string entry = "{\"index\":" + std::to_string(index) + ",\"query\":" + query_json + "}";
  log_.push_back({index, std::move(entry)});
  while (log_.size() > std::max<size_t>(options_.log_keep, 1)) log_.pop_front();
  appended_.notify_all();
  return index;
}

// Applies one operation to the given tree. The caller appends to the log itself; `logged` only
// says whether expiry_ is touched, as its times belong to root_ and a transient write to the same
// key must not disturb them.
void Agency::ApplyLocked(Node& root, const Op& op, bool logged) {
  if (logged && (op.name == "set" || op.name == "delete")) {
    // The key's subtree is replaced or gone, and with it every time to live
    // below it.
    for (auto it = expiry_.begin(); it != expiry_.end();) {
      // Only times at or below the key go. Setting "/a/b" leaves a time to live on "/a" running.
      it = Covers(op.key, it->first) ? expiry_.erase(it) : std::next(it);
    }
  }
  if (op.name == "set") {
    MakePath(root, op.path) = *op.value;
    // Must follow the loop above, which would otherwise erase the new time. A set without a ttl
    // therefore makes a key that was due to expire permanent.
    if (logged && op.ttl > Duration::zero()) expiry_[op.key] = now_() + op.ttl;
  } else if (op.name == "delete") {
    Remove(root, op.path);
  } else if (op.name == "push") {
    Node& n = MakePath(root, op.path);
    // A value of another kind is dropped and an empty array takes its place: pushing 1 onto a
    // stored 5 gives [1].
    if (!n.is_array()) {
      n = Node();
      n.kind = json::Kind::kArray;
      n.scalar.clear();
    }
    n.items.push_back(*op.value);
  } else if (op.name == "pop") {
    // Lookup rather than MakePath, so that a pop on a missing key does not create it. The cast is
    // allowed because root itself is not const.
    Node* n = const_cast<Node*>(Lookup(root, op.path));
    if (n != nullptr && n->is_array() && !n->items.empty()) n->items.pop_back();
  } else if (op.name == "erase") {
    Node* n = const_cast<Node*>(Lookup(root, op.path));
    if (n == nullptr || !n->is_array()) return;
    if (op.val) {
      // Removes all equal elements, not just the first: erasing 2 from [2,3,2] leaves [3].
      std::erase(n->items, *op.val);
    } else if (*op.pos >= 0 && static_cast<size_t>(*op.pos) < n->items.size()) {
      n->items.erase(n->items.begin() + *op.pos);
    }
  } else if (op.name == "replace") {
    Node* n = const_cast<Node*>(Lookup(root, op.path));
    if (n == nullptr || !n->is_array()) return;
    for (auto& item : n->items) {
      if (item == *op.val) item = *op.value;
    }
  } else if (op.name == "increment" || op.name == "decrement") {
    Node& n = MakePath(root, op.path);
    // A value that is not an integer counts as 0, so a decrement by 3 on it stores -3.
    int64_t current = n.AsInteger().value_or(0);
    n = Node::Integer(op.name == "increment" ? current + op.step : current - op.step);
  }
  // observe and unobserve change no value.
}

// Removes the keys whose time has come and logs a delete for each one that was still there. The
// due keys are copied out first because the second loop erases from expiry_.
void Agency::ExpireDueLocked() {
  if (expiry_.empty()) return;
  Time now = now_();
  std::vector<std::pair<Time, std::string>> due;
  for (const auto& [key, when] : expiry_) {
    if (when <= now) due.emplace_back(when, key);
  }
  // Orders by time and then by key, so the log shows expiries in the order they fell due. With
  // equal times "/a" comes before "/a/b"; the second then finds nothing to remove and adds no log
  // entry.
  std::sort(due.begin(), due.end());
  for (const auto& [when, key] : due) {
    expiry_.erase(key);
    if (Remove(root_, SplitKey(key))) {
      json::Writer q;
      q.BeginObject();
      q.Key(key);
      q.BeginObject();
      q.Key("op");
      q.String("delete");
      q.EndObject();
      q.EndObject();
      AppendLocked(q.Take());
    }
  }
}

// Lets a caller run the expiry without a request. A waiting Poll does not check for expiry again
// by itself; a removal made here wakes it through AppendLocked.
void Agency::ExpireDue() {
  std::lock_guard lock(mu_);
  ExpireDueLocked();
}

AgencyAnswer Agency::Read(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return {400, ErrorBody(400, kErrorCorruptedJson, "invalid JSON: " + parsed.error().Text())};
  if (parsed->kind() != json::Kind::kArray) return BadRequest("a read must be a list of queries");
  // The whole body is checked before the lock is taken, so the loop further down can use the keys
  // as strings without testing them.
  for (const auto& q : parsed->items()) {
    if (q.kind() != json::Kind::kArray) return BadRequest("a query must be a list of keys");
    for (const auto& k : q.items()) {
      if (k.kind() != json::Kind::kString) return BadRequest("a key must be a string");
    }
  }
  std::lock_guard lock(mu_);
  ExpireDueLocked();
  json::Writer out;
  out.BeginArray();
  for (const auto& q : parsed->items()) {
    Node result = Node::Object();
    for (const auto& k : q.items()) {
      auto path = SplitKey(k.string());
      // Copies the value to the same path in the result, parents included: reading "/a/b" gives
      // {"a":{"b":...}}. A missing key is left out, so a query that finds nothing gives an empty
      // object.
      if (const Node* n = Lookup(root_, path)) MakePath(result, path) = *n;
    }
    result.WriteTo(out);
  }
  out.EndArray();
  return {200, out.Take()};
}

// Runs the transactions in order, each seeing what the earlier ones changed. If two both require
// "/a" to be missing and then set it, the first is applied and the second is refused; the results
// are the first one's index and 0, the status is 412, and the first change stays.
AgencyAnswer Agency::Write(std::string_view body, bool transient) {
  auto txs = ParseWrite(body);
  if (!txs) return BadRequest(txs.error().Text());
  std::lock_guard lock(mu_);
  ExpireDueLocked();
  Node& root = transient ? transient_ : root_;
  bool all_applied = true;
  json::Writer out;
  out.BeginObject();
  out.Key("results");
  out.BeginArray();
  for (const auto& tx : *txs) {
    bool holds = std::all_of(tx.preconditions.begin(), tx.preconditions.end(),
                             [&](const Precondition& p) { return Holds(root, p); });
    if (!holds) {
      all_applied = false;
      // 0 cannot be mistaken for success, since both counters are raised before they are reported.
      out.Uint(0);
      continue;
    }
    for (const auto& op : tx.ops) ApplyLocked(root, op, !transient);
    if (transient) {
      out.Uint(++transient_count_);
    } else {
      out.Uint(AppendLocked(tx.query_json));
    }
  }
  out.EndArray();
  out.EndObject();
  return {all_applied ? 200 : 412, out.Take()};
}

AgencyAnswer Agency::Poll(const Context& ctx, std::optional<uint64_t> index, std::optional<Duration> timeout) {
  std::unique_lock lock(mu_);
  ExpireDueLocked();
  // The oldest index that can still be served from the log; with an empty log that is the next one
  // to be written.
  uint64_t first_kept = log_.empty() ? commit_ + 1 : log_.front().index;
  json::Writer out;
  out.BeginObject();
  out.Key("result");
  out.BeginObject();
  // Without a usable starting index the caller gets the whole tree at once, marked by firstIndex
  // 0, and can go on polling from commitIndex + 1.
  if (!index || *index == 0 || *index < first_kept) {
    out.Key("commitIndex");
    out.Uint(commit_);
    out.Key("firstIndex");
    out.Uint(0);
    out.Key("readDB");
    root_.WriteTo(out);
  } else {
    if (*index > commit_) {
      // The caller's timeout, or the default when there is none, is cut to max_poll_wait.
      Duration wait = std::min(timeout.value_or(options_.poll_wait), options_.max_poll_wait);
      WaitOnClock(lock, appended_, options_.clock != nullptr ? *options_.clock : RealClock(), wait, ctx,
                  [&] { return commit_ >= *index; });
      // Other threads may append and trim during the wait, so the earlier value can be stale. With
      // log_keep 2 and a poll for 6, one write of three transactions adds 6, 7 and 8 and leaves
      // only 7 and 8.
      first_kept = log_.empty() ? commit_ + 1 : log_.front().index;
    }
    out.Key("commitIndex");
    out.Uint(commit_);
    // After a timeout the index still lies beyond commit_, neither branch runs, and the answer
    // holds commitIndex alone.
    if (*index <= commit_ && *index >= first_kept) {
      out.Key("firstIndex");
      out.Uint(*index);
      out.Key("log");
      out.BeginArray();
      // Gapless indexes make the difference a position: with 5 to 9 kept and 7 asked for, i starts
      // at 2 and entries 7, 8 and 9 are sent.
      for (size_t i = *index - first_kept; i < log_.size(); ++i) (void)out.Raw(log_[i].json);
      out.EndArray();
    } else if (*index <= commit_) {
      // The entries went while we waited: the whole state instead.
      out.Key("firstIndex");
      out.Uint(0);
      out.Key("readDB");
      root_.WriteTo(out);
    }
  }
  out.EndObject();
  out.EndObject();
  return {200, out.Take()};
}

// Does the work of a one-operation write without parsing or preconditions. The log text is built
// by hand in the form a client would send, with the key quoted by the JSON helper, so pollers see
// no difference.
uint64_t Agency::Set(std::string_view key, Node value) {
  Op op;
  op.path = SplitKey(key);
  op.key = JoinKey(op.path);
  op.name = "set";
  op.value = std::move(value);
  std::string query = "{";
  json::AppendQuoted(query, op.key);
  query += ":{\"op\":\"set\",\"new\":" + op.value->ToJSON() + "}}";
  std::lock_guard lock(mu_);
  ApplyLocked(root_, op, true);
  return AppendLocked(std::move(query));
}

uint64_t Agency::Delete(std::string_view key) {
  Op op;
  op.path = SplitKey(key);
  op.key = JoinKey(op.path);
  op.name = "delete";
  std::string query = "{";
  json::AppendQuoted(query, op.key);
  query += ":{\"op\":\"delete\"}}";
  std::lock_guard lock(mu_);
  ApplyLocked(root_, op, true);
  return AppendLocked(std::move(query));
}

// Returns the new value, not the log index as Set and Delete do. The logged operation names no
// step because the default of 1 applies.
int64_t Agency::Increment(std::string_view key) {
  Op op;
  op.path = SplitKey(key);
  op.key = JoinKey(op.path);
  op.name = "increment";
  std::string query = "{";
  json::AppendQuoted(query, op.key);
  query += ":{\"op\":\"increment\"}}";
  std::lock_guard lock(mu_);
  ApplyLocked(root_, op, true);
  AppendLocked(std::move(query));
  // The pointer cannot be null: ApplyLocked has just created the path, and the lock is still held.
  return Lookup(root_, op.path)->AsInteger().value_or(0);
}

// Hands out a copy, so the caller may use it after the lock is released. Expiry is not run here; a
// key past its time stays visible until another call removes it.
std::optional<Node> Agency::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Node* n = Lookup(root_, SplitKey(key));
  if (n == nullptr) return std::nullopt;
  return *n;
}

uint64_t Agency::commit_index() const {
  std::lock_guard lock(mu_);
  return commit_;
}

uint64_t Agency::first_kept_index() const {
  std::lock_guard lock(mu_);
  return log_.empty() ? commit_ + 1 : log_.front().index;
}

}  // namespace vivodareze::emulator
