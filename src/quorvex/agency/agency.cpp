/*
 * Turns reads and writes of agency keys into POST requests on a connection, and the answers into
 * values or errors. A write call fills a Transaction, TransactionBody renders it as JSON, and
 * Write sends it and checks the number that comes back. A read sends one full key and then walks
 * the answer down the same path before it decodes. The private Read and Write hand errors up bare,
 * and their callers wrap them with ApplyWithStack.
 */
#include "quorvex/agency/agency.h"

#include <fmt/format.h>

#include "platform/json/check.h"
#include "platform/json/text_reader.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "quorvex/codec.h"
#include "quorvex/errors.h"
#include "quorvex/http/response.h"

namespace vivodareze::quorvex::agency {
namespace {

// The answer to a write, such as {"results":[17]}. Write sends one transaction per request and so
// expects exactly one number.
struct WriteResult {
  std::vector<int64_t> Results;
  static constexpr auto Fields() { return record::Table(record::MakeField("results", &WriteResult::Results)); }
};

// Lists the elements up to and including index upto: for the key a, b, c and upto 1 it gives "[a
// b]". The second bound keeps a too large upto from reading past the key.
std::string PathList(const Key& key, size_t upto) {
  std::string out = "[";
  for (size_t i = 0; i <= upto && i < key.size(); ++i) {
    if (i > 0) out += ' ';
    out += key[i];
  }
  return out + "]";
}

// Renders the body first and then puts the finished text into the writer. The member's name is
// already written by then, so after a failure the writer's content is incomplete and must be
// dropped, as the callers do.
Result<void> WriteBody(json::Writer& w, const Body& b) {
  auto text = b.JSON();
  if (!text) return Failure(text.error());
  return w.Raw(*text);
}

// {"op": ..., "new": ..., "ttl": ..., "url": ..., "val": ...}; a value
// member is left out only when there is no value.
Result<void> WriteUpdate(json::Writer& w, const KeyChanger& op) {
  w.BeginObject();
  w.Key("op");
  w.String(op.GetOperation());
  if (auto v = op.GetNew()) {
    w.Key("new");
    if (auto r = WriteBody(w, *v); !r) return r;
  }
  // The cast cuts toward zero: 1900 ms is sent as 1, and 999 ms becomes 0, which leaves the member
  // out.
  int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(op.GetTTL()).count();
  if (ttl != 0) {
    w.Key("ttl");
    w.Int(ttl);
  }
  if (auto url = op.GetURL(); !url.empty()) {
    w.Key("url");
    w.String(url);
  }
  if (auto v = op.GetVal()) {
    w.Key("val");
    if (auto r = WriteBody(w, *v); !r) return r;
  }
  w.EndObject();
  return Ok();
}

class AgencyClient : public Agency {
 public:
  explicit AgencyClient(ConnectionPtr conn) : conn_(std::move(conn)) {}

  ConnectionPtr Connection() const override { return conn_; }

  Result<void> ReadKey(const Context& ctx, const Key& key, const Target& value) override {
    auto r = Read(ctx, key, value);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }

  Result<void> RegisterChangeCallback(const Context& ctx, const Key& key, const std::string& cb_url) override {
    Transaction t;
    t.AddKey(NewKeyObserve(key, cb_url, true));
    return WriteTransaction(ctx, t);
  }

  Result<void> UnregisterChangeCallback(const Context& ctx, const Key& key, const std::string& cb_url) override {
    Transaction t;
    // With false the operation is "unobserve"; the url is sent along just as when registering.
    t.AddKey(NewKeyObserve(key, cb_url, false));
    return WriteTransaction(ctx, t);
  }

  Result<void> RemoveKey(const Context& ctx, const Key& key, const std::vector<WriteCondition>& conditions) override {
    return WriteWithConditions(ctx, NewKeyDelete(key), conditions);
  }

  Result<void> RemoveKeyIfEqualTo(const Context& ctx, const Key& key, const Body& old_value) override {
    Transaction t;
    t.AddKey(NewKeyDelete(key));
    // The condition travels in the same transaction as the delete. A separate read before the
    // delete would leave a gap in which another writer could change the value.
    if (auto r = t.AddCondition(key, NewConditionIfEqual(old_value)); !r) return Failure(ApplyWithStack(r.error()));
    return WriteTransaction(ctx, t);
  }

  Result<void> WriteKey(const Context& ctx, const Key& key, const Body& value, Duration ttl,
                        const std::vector<WriteCondition>& conditions) override {
    return WriteWithConditions(ctx, NewKeySet(key, value, ttl), conditions);
  }

  Result<void> WriteKeyIfEmpty(const Context& ctx, const Key& key, const Body& value, Duration ttl) override {
    Transaction t;
    t.AddKey(NewKeySet(key, value, ttl));
    if (auto r = t.AddCondition(key, NewConditionOldEmpty(true)); !r) return Failure(ApplyWithStack(r.error()));
    return WriteTransaction(ctx, t);
  }

  Result<void> WriteKeyIfEqualTo(const Context& ctx, const Key& key, const Body& new_value, const Body& old_value,
                                 Duration ttl) override {
    Transaction t;
    t.AddKey(NewKeySet(key, new_value, ttl));
    if (auto r = t.AddCondition(key, NewConditionIfEqual(old_value)); !r) return Failure(ApplyWithStack(r.error()));
    return WriteTransaction(ctx, t);
  }

  Result<void> WriteTransaction(const Context& ctx, const Transaction& transaction) override {
    auto r = Write(ctx, transaction);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }

 private:
  // Two or more conditions fail before any request is made. One WriteCondition may still cover
  // several keys, since each entry it converts to becomes a precondition of its own.
  Result<void> WriteWithConditions(const Context& ctx, KeyChangerPtr op, const std::vector<WriteCondition>& conditions) {
    if (conditions.size() > 1) return Failure(ApplyWithStack(New("too many conditions")));
    Transaction t;
    if (!conditions.empty()) {
      for (auto& [full_key, c] : ConvertWriteCondition(conditions[0])) {
        if (auto r = t.AddConditionByFullKey(full_key, c); !r) return Failure(ApplyWithStack(r.error()));
      }
    }
    t.AddKey(std::move(op));
    return WriteTransaction(ctx, t);
  }

  Result<void> Read(const Context& ctx, const Key& key, const Target& value) {
    auto req = conn_->NewRequest("POST", "_api/agency/read");
    if (!req) return Failure(req.error());
    // One list with one path: the key a, b is sent as [["/a/b"]]. This is why the answer must be
    // an array of one element.
    std::vector<std::vector<std::string>> body{{CreateFullKey(key)}};
    if (auto r = (*req)->SetBody(BodyOf(body)); !r) return r;
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(resp.error());
    if (auto r = (*resp)->CheckStatus({200, 201, 202}); !r) return r;
    auto elements = (*resp)->ParseArrayBody();
    if (!elements) return Failure(elements.error());
    if (elements->size() != 1) return Failure(Errorf("Expected 1 element, got {}", elements->size()));
    ResponsePtr element = (*elements)[0];
    // The empty key asks for "/", so the element itself is the value and there is no path to walk.
    if (key.empty()) return element->ParseBody("", value);

    // Walk the path through the answer's objects where they stand in its
    // text: members keep their exact JSON text, so numbers arrive as the
    // agency wrote them, and nothing of the tree is copied on the way.
    record::RawJSON converted;
    // The view points into text owned by the element or, in the branch below, by converted. Both
    // must live until the decode at the end, so converted is declared outside the branch.
    std::optional<std::string_view> text = http::JSONText(*element);
    if (!text) {
      if (auto r = element->ParseBody("", TargetOf(&converted)); !r) return r;
      // The walk below relies on well-formed JSON, so text obtained this way is checked first.
      if (auto checked = json::Check(converted.text); !checked) return Failure(checked.error());
      text = converted.text;
    }
    std::string_view found = *text;
    for (size_t i = 0; i < key.size(); ++i) {
      // For the key a, b and the answer {"a":5}, step 0 finds 5 and step 1 stops here. The message
      // names "[a b]", the path being looked for, not the one that holds the 5.
      if (i > 0 && json::TextReader(found).Peek() != json::Kind::kObject) {
        return Failure(Errorf("Data is not an object at key {}", PathList(key, i)));
      }
      auto member = json::FindMember(found, key[i]);
      // The error carries the path only as far as the gap: for the key a, b, c and the answer
      // {"a":{}} it is a, b.
      if (!member) return Failure(MakeError<KeyNotFoundError>(Key(key.begin(), key.begin() + i + 1)));
      found = *member;
    }
    // Only the text at the end of the path is decoded, so the memory limit is measured against the
    // value found, not against the whole answer.
    return value.DecodeJSON(found, json::ReadOptions{.memory_per_byte = kReadMemoryPerByte});
  }

  Result<void> Write(const Context& ctx, const Transaction& transaction) {
    // The Transient option changes only the path; the body has the same form either way.
    auto req = conn_->NewRequest("POST", transaction.options().Transient ? "_api/agency/transient" : "_api/agency/write");
    if (!req) return Failure(req.error());
    auto body = TransactionBody(transaction);
    if (!body) return Failure(body.error());
    if (auto r = (*req)->SetBody(Body::FromJSON(std::move(*body))); !r) return r;
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(resp.error());
    if (auto r = (*resp)->CheckStatus({200, 201, 202}); !r) return r;
    WriteResult result;
    if (auto r = (*resp)->ParseBody("", TargetOf(&result)); !r) return r;
    // Must come before Results[0] is read, since an empty array is a possible answer.
    if (result.Results.size() != 1) {
      return Failure(Errorf("expected results of 1 long, got {}", result.Results.size()));
    }
    // 0: a precondition failed and nothing was applied.
    if (result.Results[0] == 0) return Failure(MakeError<SorvelError>(true, 412, 0, ""));
    // Any number other than 0 counts as applied; the number itself is not handed on.
    return Ok();
  }

  ConnectionPtr conn_;
};

}  // namespace

// Joins with slashes but without the leading one that CreateFullKey writes.
std::string KeyNotFoundError::Text() const {
  std::string joined;
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) joined += '/';
    joined += key[i];
  }
  return fmt::format("Key '{}' not found", joined);
}

// ReadKey wraps its errors, so the type is tested on the cause that CauseHook finds, not on the
// outermost error.
bool IsKeyNotFound(const Error& err) {
  if (!err) return false;
  return dynamic_cast<const KeyNotFoundError*>(CauseHook(err).node()) != nullptr;
}

std::shared_ptr<Agency> NewAgency(ConnectionPtr conn) { return std::make_shared<AgencyClient>(std::move(conn)); }

Result<std::string> TransactionBody(const Transaction& transaction) {
  // Operations and preconditions are objects keyed by full key, in key
  // order; a later operation on the same key replaces an earlier one.
  std::map<std::string, KeyChangerPtr> ops;
  // Setting s, pushing to p and then deleting s leaves two entries, the push on /p followed by the
  // delete on /s.
  for (const auto& op : transaction.keys()) ops[op->GetKey()] = op;
  json::Writer w;
  // The outer array is the list of transactions, here just one. The inner one holds the
  // operations, the preconditions and perhaps the client id, as in [[{...},{...},"c"]].
  w.BeginArray();
  w.BeginArray();
  w.BeginObject();
  for (const auto& [full_key, op] : ops) {
    w.Key(full_key);
    if (auto r = WriteUpdate(w, *op); !r) return Failure(r.error());
  }
  w.EndObject();
  // Written as {} even without conditions, so that a client id is always the third element.
  w.BeginObject();
  for (const auto& [full_key, cond] : transaction.conditions()) {
    w.Key(full_key);
    w.BeginObject();
    w.Key(cond->GetName());
    if (auto r = WriteBody(w, cond->GetValue()); !r) return Failure(r.error());
    w.EndObject();
  }
  w.EndObject();
  if (!transaction.client_id().empty()) w.String(transaction.client_id());
  w.EndArray();
  w.EndArray();
  return w.Take();
}

}  // namespace vivodareze::quorvex::agency
