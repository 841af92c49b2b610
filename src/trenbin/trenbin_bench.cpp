// Building and dumping a batch of typical documents (ten fields, a few
// hundred bytes each), next to nlohmann/json dumping the same documents.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "trenbin/builder.h"
#include "trenbin/dumper.h"
#include "trenbin/parser.h"

namespace vivodareze::trenbin {
namespace {

struct Doc {
  std::string key, rev, name, city, note;
  std::int64_t count;
  double score;
  bool active;
  std::vector<std::int64_t> tags;
  std::string ref;
};

std::vector<Doc> MakeDocs(int n) {
  std::vector<Doc> docs;
  for (int i = 0; i < n; ++i) {
    docs.push_back(Doc{"doc" + std::to_string(i), "_h" + std::to_string(i * 7919), "Customer number " + std::to_string(i),
                       i % 2 ? "Lisbon" : "Oslo",
                       "A note of moderate length about document " + std::to_string(i) +
                           " that keeps the record a few hundred bytes long, as real ones are.",
                       i * 1000003LL, i * 0.25 + 0.1, i % 3 == 0, {i, i + 1, i * 2, -i, 42},
                       "orders/" + std::to_string(i * 31)});
  }
  return docs;
}

void BuildDoc(Builder& b, const Doc& d) {
  (void)b.OpenObject();
  (void)b.AddKey("_key");
  (void)b.AddValue(NewStringValue(d.key));
  (void)b.AddKey("_rev");
  (void)b.AddValue(NewStringValue(d.rev));
  (void)b.AddKey("name");
  (void)b.AddValue(NewStringValue(d.name));
  (void)b.AddKey("city");
  (void)b.AddValue(NewStringValue(d.city));
  (void)b.AddKey("note");
  (void)b.AddValue(NewStringValue(d.note));
  (void)b.AddKey("count");
  (void)b.AddValue(NewIntValue(d.count));
  (void)b.AddKey("score");
  (void)b.AddValue(NewDoubleValue(d.score));
  (void)b.AddKey("active");
  (void)b.AddValue(NewBoolValue(d.active));
  (void)b.AddKey("tags");
  (void)b.OpenArray();
  for (auto t : d.tags) (void)b.AddValue(NewIntValue(t));
  (void)b.Close();
  (void)b.AddKey("ref");
  (void)b.AddValue(NewStringValue(d.ref));
  (void)b.Close();
}

nlohmann::json ToNlohmann(const Doc& d) {
  return nlohmann::json{{"_key", d.key},     {"_rev", d.rev},     {"name", d.name},   {"city", d.city},
                        {"note", d.note},    {"count", d.count},  {"score", d.score}, {"active", d.active},
                        {"tags", d.tags},    {"ref", d.ref}};
}

constexpr int kDocs = 1000;

// Bytes of JSON text per batch, the figure MB/s is reported against.
std::size_t JSONBytes(const std::vector<Doc>& docs) {
  std::size_t n = 0;
  for (const auto& d : docs) n += ToNlohmann(d).dump().size();
  return n;
}

void BM_TrenBinBuildAndDump(benchmark::State& state) {
  const auto docs = MakeDocs(kDocs);
  const std::size_t bytes = JSONBytes(docs);
  Builder b;
  std::string out;
  for (auto _ : state) {
    for (const auto& d : docs) {
      b.Clear();
      BuildDoc(b, d);
      out.clear();
      StringWriter w(&out);
      Dumper dumper(w);
      (void)dumper.Append(*b.Slice());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TrenBinBuildAndDump);

void BM_TrenBinDumpOnly(benchmark::State& state) {
  const auto docs = MakeDocs(kDocs);
  const std::size_t bytes = JSONBytes(docs);
  std::vector<std::vector<std::uint8_t>> encoded;
  for (const auto& d : docs) {
    Builder b;
    BuildDoc(b, d);
    encoded.push_back(*b.Release());
  }
  std::string out;
  for (auto _ : state) {
    for (const auto& e : encoded) {
      out.clear();
      StringWriter w(&out);
      Dumper dumper(w);
      (void)dumper.Append(Slice(e.data(), e.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TrenBinDumpOnly);

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  const auto docs = MakeDocs(kDocs);
  const std::size_t bytes = JSONBytes(docs);
  for (auto _ : state) {
    for (const auto& d : docs) {
      std::string out = ToNlohmann(d).dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannBuildAndDump);

void BM_NlohmannDumpOnly(benchmark::State& state) {
  const auto docs = MakeDocs(kDocs);
  const std::size_t bytes = JSONBytes(docs);
  std::vector<nlohmann::json> values;
  for (const auto& d : docs) values.push_back(ToNlohmann(d));
  for (auto _ : state) {
    for (const auto& v : values) {
      std::string out = v.dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpOnly);

// ---- parsing JSON text ----

std::vector<std::string> JSONTexts() {
  std::vector<std::string> texts;
  for (const auto& d : MakeDocs(kDocs)) texts.push_back(ToNlohmann(d).dump());
  return texts;
}

std::size_t TotalBytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

void BM_TrenBinParseJSON(benchmark::State& state) {
  const auto texts = JSONTexts();
  Builder b;
  for (auto _ : state) {
    for (const auto& t : texts) {
      b.Clear();
      Parser p(t, b);
      (void)p.Parse();
      benchmark::DoNotOptimize(b.Bytes()->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(texts)));
}
BENCHMARK(BM_TrenBinParseJSON);

void BM_NlohmannParse(benchmark::State& state) {
  const auto texts = JSONTexts();
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto v = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(&v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(texts)));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
}  // namespace vivodareze::trenbin

BENCHMARK_MAIN();
