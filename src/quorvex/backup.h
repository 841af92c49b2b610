// Hot backups: create, delete, restore, list, and transfers to and from a
// remote repository.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/clock.h"
#include "quorvex/connection.h"

namespace vivodareze::quorvex {

// A type of its own, so that signatures show which id is wanted: Delete, Restore and the transfers
// take a backup id, Progress and Abort a job id.
struct BackupID : record::TextType {
  using TextType::TextType;
};
struct BackupTransferJobID : record::TextType {
  using TextType::TextType;
};
// Kept as text and not as an enum, so a status word that this code does not know can still be
// passed on.
struct BackupTransferStatus : record::TextType {
  using TextType::TextType;
};

// There is no field table because Create writes the members by hand. An empty label, a false flag
// and a zero timeout are each left out of the request; a new option needs its own step there.
struct BackupCreateOptions {
  std::string Label;
  bool AllowInconsistent = false;
  Duration Timeout{0};
};

// Create fills this by position, so members must not be reordered or inserted without changing it
// too. The id of the new backup travels beside this record, as the first half of the pair.
struct BackupCreateResponse {
  uint64_t NumberOfFiles = 0;
  uint64_t NumberOfDBServers = 0;
  uint64_t SizeInBytes = 0;
  bool PotentiallyInconsistent = false;
  record::Timestamp CreationTime;
};

// Encoded through its field table, unlike the create and restore options. An empty ID is left out,
// so the request then names no particular backup.
struct BackupListOptions {
  BackupID ID;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("id", &BackupListOptions::ID, record::kOmitEmpty));
  }
};

// Restore reads the flag directly and adds it to the members that carry the backup id, hence no
// field table.
struct BackupRestoreOptions {
  bool IgnoreVersion = false;
};

// Wraps a single text because each element of "keys" is an object, {"sha256": "..."}, and not a
// bare string.
struct BackupMetaSha256 {
  std::string SHA256;
  static constexpr auto Fields() { return record::Table(record::MakeField("sha256", &BackupMetaSha256::SHA256)); }
};

// One entry of the map that List returns.
struct BackupMeta {
  BackupID ID;
  std::string Version;
  record::Timestamp DateTime;
  uint64_t NumberOfFiles = 0, NumberOfDBServers = 0, SizeInBytes = 0;
  bool PotentiallyInconsistent = false, Available = false;
  uint64_t NumberOfPiecesPresent = 0;
  std::vector<BackupMetaSha256> Keys;
  static constexpr auto Fields() {
    using R = BackupMeta;
    using record::kOmitEmpty;
    using record::MakeField;
    // Table has no using-declaration above; it is found through the namespace of its arguments.
    // DateTime is the one field here without kOmitEmpty.
    return Table(MakeField("id", &R::ID, kOmitEmpty), MakeField("version", &R::Version, kOmitEmpty),
                 MakeField("datetime", &R::DateTime), MakeField("nrFiles", &R::NumberOfFiles, kOmitEmpty),
                 MakeField("nrDBServers", &R::NumberOfDBServers, kOmitEmpty),
                 MakeField("sizeInBytes", &R::SizeInBytes, kOmitEmpty),
                 MakeField("potentiallyInconsistent", &R::PotentiallyInconsistent, kOmitEmpty),
                 MakeField("available", &R::Available, kOmitEmpty),
                 MakeField("nrPiecesPresent", &R::NumberOfPiecesPresent, kOmitEmpty),
                 MakeField("keys", &R::Keys, kOmitEmpty));
  }
};

// The wire names are capitalized in the transfer records, unlike those of BackupMeta, and must
// keep that spelling to match the answer. Timestamp is plain text here, so it is passed on without
// being parsed as a time.
struct BackupTransferProgress {
  int64_t Total = 0, Done = 0;
  std::string Timestamp;
  static constexpr auto Fields() {
    using R = BackupTransferProgress;
    return record::Table(record::MakeField("Total", &R::Total, record::kOmitEmpty),
                         record::MakeField("Done", &R::Done, record::kOmitEmpty),
                         record::MakeField("Timestamp", &R::Timestamp, record::kOmitEmpty));
  }
};

// The state of one server within a transfer. Error and ErrorMessage are data of the answer:
// Progress can succeed as a call while an entry here reports an error, so callers have to check
// both.
struct BackupTransferReport {
  BackupTransferStatus Status;
  int Error = 0;
  std::string ErrorMessage;
  BackupTransferProgress Progress;
  static constexpr auto Fields() {
    using R = BackupTransferReport;
    return record::Table(record::MakeField("Status", &R::Status, record::kOmitEmpty),
                         record::MakeField("Error", &R::Error, record::kOmitEmpty),
                         record::MakeField("ErrorMessage", &R::ErrorMessage, record::kOmitEmpty),
                         record::MakeField("Progress", &R::Progress));
  }
};

struct BackupTransferProgressReport {
  // The type is qualified because the member bears the same name and would otherwise hide it
  // within the class.
  quorvex::BackupID BackupID;
  bool Cancelled = false;
  std::string Timestamp;
  std::map<std::string, BackupTransferReport> DBServers;
  static constexpr auto Fields() {
    using R = BackupTransferProgressReport;
    return record::Table(record::MakeField("BackupID", &R::BackupID, record::kOmitEmpty),
                         record::MakeField("Cancelled", &R::Cancelled, record::kOmitEmpty),
                         record::MakeField("Timestamp", &R::Timestamp, record::kOmitEmpty),
                         record::MakeField("DBServers", &R::DBServers, record::kOmitEmpty));
  }
};

// The options pointers of Create, List and Restore may be null. A transfer runs in steps: Upload
// or Download returns a job id once the server has accepted the job, Progress is asked with that
// id, and Abort ends it.
class ClientBackup {
 public:
  virtual ~ClientBackup() = default;
  virtual Result<void> Abort(const Context& ctx, const BackupTransferJobID& job) = 0;
  virtual Result<std::pair<BackupID, BackupCreateResponse>> Create(const Context& ctx,
                                                                    const BackupCreateOptions* options) = 0;
  virtual Result<void> Delete(const Context& ctx, const BackupID& id) = 0;
  // A config that is null or an empty object is left out of the request, as is an empty
  // repository.
  virtual Result<BackupTransferJobID> Download(const Context& ctx, const BackupID& id, std::string_view repository,
                                               const Body& config) = 0;
  virtual Result<std::map<std::string, BackupMeta>> List(const Context& ctx, const BackupListOptions* options) = 0;
  virtual Result<BackupTransferProgressReport> Progress(const Context& ctx, const BackupTransferJobID& job) = 0;
  virtual Result<void> Restore(const Context& ctx, const BackupID& id, const BackupRestoreOptions* options) = 0;
  virtual Result<BackupTransferJobID> Upload(const Context& ctx, const BackupID& id, std::string_view repository,
                                             const Body& config) = 0;
};

// The client shares ownership of the connection, which therefore lives at least as long as the
// client.
std::shared_ptr<ClientBackup> NewClientBackup(ConnectionPtr conn);

}  // namespace vivodareze::quorvex
