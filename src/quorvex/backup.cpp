/*
 * Turns backup operations into POST requests under _admin/backup/ and reads the JSON answers back
 * into the public types. The operations prepare a body, then go through Call, which sends it,
 * checks the status and fills a target record. Answers arrive wrapped in a "result" member, so the
 * records at the top mirror that wrapper and the methods return what is inside. Upload and
 * Download share Transfer and yield a job id, which Progress and Abort take later. The connection
 * is the only state kept between calls.
 */
#include "quorvex/backup.h"

#include "platform/json/writer.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex {
namespace {

// Mirrors the answer of the create route. The id sits among the counts here, while Create hands it
// out beside a BackupCreateResponse, which has no member for it.
struct CreateResult {
  struct Inner {
    std::string ID;
    bool PotentiallyInconsistent = false;
    uint64_t NumberOfFiles = 0, NumberOfDBServers = 0, SizeInBytes = 0;
    record::Timestamp DateTime;
    static constexpr auto Fields() {
      using R = Inner;
      return record::Table(record::MakeField("id", &R::ID),
                           record::MakeField("potentiallyInconsistent", &R::PotentiallyInconsistent),
                           record::MakeField("nrFiles", &R::NumberOfFiles),
                           record::MakeField("nrDBServers", &R::NumberOfDBServers),
                           record::MakeField("sizeInBytes", &R::SizeInBytes), record::MakeField("datetime", &R::DateTime));
    }
  } result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &CreateResult::result)); }
};

struct ListResult {
  struct Inner {
    std::map<std::string, BackupMeta> list;
    static constexpr auto Fields() { return record::Table(record::MakeField("list", &Inner::list)); }
  } result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &ListResult::result)); }
};

// One record serves both directions: the answer is read into whichever id it names, the other
// stays empty, and Transfer picks the one that fits the direction.
struct TransferResult {
  struct Inner {
    std::string uploadId, downloadId;
    static constexpr auto Fields() {
      return record::Table(record::MakeField("uploadId", &Inner::uploadId),
                           record::MakeField("downloadId", &Inner::downloadId));
    }
  } result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &TransferResult::result)); }
};

class Backups : public ClientBackup {
 public:
  explicit Backups(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<std::pair<BackupID, BackupCreateResponse>> Create(const Context& ctx,
                                                            const BackupCreateOptions* options) override {
    // Null options send no body at all, while options left at their defaults send "{}". The
    // optional lives until the method ends, so the pointer passed to Call stays valid throughout.
    std::optional<Body> body;
    if (options != nullptr) {
      json::Writer w;
      w.BeginObject();
      if (!options->Label.empty()) {
        w.Key("label");
        w.String(options->Label);
      }
      if (options->AllowInconsistent) {
        w.Key("allowInconsistent");
        w.Bool(true);
      }
      // A zero timeout means the member is left out. Otherwise it is written as a floating-point
      // number of seconds, so 1500 milliseconds become 1.5.
      if (options->Timeout != Duration(0)) {
        w.Key("timeout");
        (void)w.Double(DurationSeconds(options->Timeout));
      }
      w.EndObject();
      body = Body::FromJSON(w.Take());
    }
    CreateResult answer;
    auto r = Call(ctx, "_admin/backup/create", body ? &*body : nullptr, {201}, TargetOf(&answer));
    // Call has already passed the error through the stack hook, so it is handed on as it is;
    // wrapping it here would apply the hook twice.
    if (!r) return Failure(r.error());
    // Filled by position, so the order must match the declaration of BackupCreateResponse. The
    // three leading counts have the same type, and swapping them there would still compile and mix
    // up the numbers.
    BackupCreateResponse out{answer.result.NumberOfFiles, answer.result.NumberOfDBServers, answer.result.SizeInBytes,
                             answer.result.PotentiallyInconsistent, answer.result.DateTime};
    return std::pair<BackupID, BackupCreateResponse>{BackupID(answer.result.ID), out};
  }

  Result<void> Delete(const Context& ctx, const BackupID& id) override {
    Body body = Object({{"id", BodyOf(id.value)}});
    return Call(ctx, "_admin/backup/delete", &body, {200}, Target());
  }

  Result<void> Restore(const Context& ctx, const BackupID& id, const BackupRestoreOptions* options) override {
    MergeMap members{{"id", BodyOf(id.value)}};
    // Only a true flag adds the member, so null options and IgnoreVersion = false produce the same
    // request.
    if (options != nullptr && options->IgnoreVersion) members["ignoreVersion"] = BodyOf(true);
    Body body = Object(members);
    return Call(ctx, "_admin/backup/restore", &body, {200}, Target());
  }

  // The map comes back as the server keyed it. Without options no body is sent; with them the body
  // is built from the field table of BackupListOptions.
  Result<std::map<std::string, BackupMeta>> List(const Context& ctx, const BackupListOptions* options) override {
    std::optional<Body> body;
    if (options != nullptr) body = BodyOf(*options);
    ListResult answer;
    auto r = Call(ctx, "_admin/backup/list", body ? &*body : nullptr, {200}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    return answer.result.list;
  }

  Result<BackupTransferJobID> Upload(const Context& ctx, const BackupID& id, std::string_view repository,
                                     const Body& config) override {
    return Transfer(ctx, "_admin/backup/upload", id, repository, config, true);
  }
  Result<BackupTransferJobID> Download(const Context& ctx, const BackupID& id, std::string_view repository,
                                       const Body& config) override {
    return Transfer(ctx, "_admin/backup/download", id, repository, config, false);
  }

  // Both directions are asked and aborted at the upload route.
  Result<BackupTransferProgressReport> Progress(const Context& ctx, const BackupTransferJobID& job) override {
    // The id goes out as "uploadId" for downloads too, so a job id from Download works here
    // unchanged.
    Body body = Object({{"uploadId", BodyOf(job.value)}});
    struct Answer {
      BackupTransferProgressReport result;
      static constexpr auto Fields() { return record::Table(record::MakeField("result", &Answer::result)); }
    } answer;
    auto r = Call(ctx, "_admin/backup/upload", &body, {200}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    return answer.result;
  }

  Result<void> Abort(const Context& ctx, const BackupTransferJobID& job) override {
    // The "abort" member is what sets this request apart from the one Progress sends to the same
    // route, and the expected status is 202 instead of 200.
    Body body = Object({{"uploadId", BodyOf(job.value)}, {"abort", BodyOf(true)}});
    return Call(ctx, "_admin/backup/upload", &body, {202}, Target());
  }

 private:
  // Every member of these bodies is left out when empty: null, false, zero,
  // an empty text, list or object.
  static Body Object(const MergeMap& members) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : members) {
      // Emptiness is judged on the encoded text, which works for every kind of body. The
      // comparison is exact: 0 is dropped, but a number written as 0.0 would stay.
      std::string text = v.JSON().value_or("null");
      if (text == "null" || text == "false" || text == "0" || text == "\"\"" || text == "[]" || text == "{}") continue;
      // The flag changes only once a member is kept, so skipped ones leave no stray comma. Members
      // follow the key order of the map: {"uploadId": "7", "abort": true} gives
      // {"abort":true,"uploadId":"7"}, and with an empty id just {"abort":true}.
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, k);
      out += ':';
      out += text;
    }
    return Body::FromJSON(out + "}");
  }

  Result<BackupTransferJobID> Transfer(const Context& ctx, const std::string& path, const BackupID& id,
                                       std::string_view repository, const Body& config, bool upload) {
    // An empty repository or a null or empty config drops out of the body in Object.
    Body body = Object({{"id", BodyOf(id.value)}, {"remoteRepository", BodyOf(std::string(repository))},
                        {"config", config}});
    TransferResult answer;
    // 202 means that the transfer was accepted, not that it has finished; its course is read with
    // Progress.
    auto r = Call(ctx, path, &body, {202}, TargetOf(&answer));
    if (!r) return Failure(r.error());
    return BackupTransferJobID(upload ? answer.result.uploadId : answer.result.downloadId);
  }

  // The backup routes take the request options of the context, applied
  // before the body is set.
  Result<void> Call(const Context& ctx, const std::string& path, const Body* body, std::initializer_list<int> accepted,
                    const Target& target) {
    auto req = conn_->NewRequest("POST", path);
    if (!req) return Failure(ApplyWithStack(req.error()));
    ApplyContextSettings(ctx, **req);
    if (body != nullptr) {
      if (auto r = (*req)->SetBody(*body); !r) return Failure(ApplyWithStack(r.error()));
    }
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus(accepted); !r) return Failure(ApplyWithStack(r.error()));
    // Delete, Restore and Abort pass an empty target, so success rests on the status alone and the
    // answer's body is not parsed.
    if (target.empty()) return Ok();
    // The empty field name asks for the whole answer, since the target records contain the
    // "result" wrapper themselves.
    if (auto r = (*resp)->ParseBody("", target); !r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

  ConnectionPtr conn_;
};

}  // namespace

std::shared_ptr<ClientBackup> NewClientBackup(ConnectionPtr conn) { return std::make_shared<Backups>(std::move(conn)); }

}  // namespace vivodareze::quorvex
