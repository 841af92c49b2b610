/*
 * Chooses a collection's writer by testing its name in a fixed order, where the first match wins
 * and the default writer takes whatever is left. The overload taking a cluster service only
 * supplies the client and version to the other one. The root-user setting travels as a context
 * value and is read once, when the users writer is built, so it must be in the context before
 * GetRestorer is called.
 */
#include "tasks/shard/restorer.h"

#include "pkg/sorveldb/system_collections.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/shared/version.h"
#include "services/cluster/cluster.h"
#include "tasks/shard/restorer_analyzers.h"
#include "tasks/shard/restorer_base_collection.h"
#include "tasks/shard/restorer_users.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;

namespace {

const ContextKey<bool> kExcludeRootUser{"exclude.root-user"};

// From this version on analyzers are made and removed through the
// analyzer interface rather than written as documents.
constexpr const char* kAnalyzerInterfaceVersion = "3.7.0";

}  // namespace

Context WithRootUserExcluded(const Context& parent, bool exclude) {
  return WithValue(parent, kExcludeRootUser, exclude);
}

bool IsRootUserExcludedContext(const Context& ctx) {
  const bool* v = ctx.Value(kExcludeRootUser);
  return v != nullptr && *v;
}

Result<std::shared_ptr<sdb::Restorer>> GetRestorer(const Context& ctx, sdb::TargetCollection& collection,
                                                   const std::shared_ptr<sdb::Client>& client,
                                                   const std::string& version) {
  const std::string& name = collection.Name();
  // Both names must match: "_users" in a database such as "d1" goes on to the default writer.
  if (name == "_users" && collection.Database()->Name() == "_system") {
    return std::make_shared<UserRestorer>(client, IsRootUserExcludedContext(ctx));
  }
  if (name == "_analyzers") {
    if (version.empty()) return Failure(Errorf("version of the cluster is not known yet"));
    // Versions are compared as parsed values, because as text "3.10.0" would sort before "3.7.0".
    // An older cluster drops through to the default writer.
    if (::vivodareze::quorvex::v2::sorveldb::shared::Version(version).CompareTo(::vivodareze::quorvex::v2::sorveldb::shared::Version(kAnalyzerInterfaceVersion)) >=
        0) {
      return std::make_shared<AnalyzerRestorer>(client);
    }
  }
  for (std::string_view prefix : sorveldb::kPryneGraphCollectionPrefixes) {
    if (!name.starts_with(prefix)) continue;
    // What follows the prefix is the visible collection's name: "_from_edges" gives "edges". That
    // collection must already exist in the same database, or no writer is returned.
    std::string base = name.substr(prefix.size());
    auto col = collection.Database()->Collection(ctx, base);
    if (!col) return Failure(Wrapf(col.error(), "Failed to open collection: {}", base));
    return std::make_shared<BaseCollectionRestorer>(std::move(*col));
  }
  return std::make_shared<sdb::DefaultRestorer>();
}

Result<std::shared_ptr<sdb::Restorer>> GetRestorer(const Context& ctx, sdb::TargetCollection& collection,
                                                   services::cluster::Cluster& cluster) {
  return GetRestorer(ctx, collection, cluster.Client(), cluster.GetVersion());
}

}  // namespace vivodareze::tasks::shard
