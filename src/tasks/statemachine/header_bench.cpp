// Reading the header of a received task message, against simdjson's
// on-demand walk of the same message's top-level members (the least any
// reader of the header does), measured in the same run.
//
//   build/bench/src/tasks/statemachine/vz_tasks_statemachine_bench
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::statemachine {
namespace {

// A data message around a body of `body_bytes` of text.
std::shared_ptr<const std::string> Message(size_t body_bytes) {
  HeaderMessage h;
  h.MessageVersion = std::string(kDataMessageVersion);
  h.Counter = 17;
  h.SenderID = "sender-0123456789";
  h.SenderState = 3;
  h.ActionID = "ACT12345";
  h.Type = 7;
  h.ReceiverID = "receiver-0123456789";
  json::Writer w;
  w.BeginObject();
  (void)WriteHeaderFields(w, h);
  std::string text = w.Take();
  text += R"(,"data":{"documents":[)";
  while (text.size() < body_bytes) text += R"({"_key":"k12345","_rev":"_h1234567","value":[1,2.5,"text \"quoted\""]},)";
  text += R"({}]}})";
  text.reserve(text.size() + 64);  // as the queue client holds a message
  return std::make_shared<const std::string>(std::move(text));
}

void Header(benchmark::State& state) {
  auto message = Message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto h = CreateHeaderMessage(message);
    if (!h) state.SkipWithError(h.error().Text().c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message->size()));
}

void Reference(benchmark::State& state) {
  auto message = Message(static_cast<size_t>(state.range(0)));
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(*message);
  for (auto _ : state) {
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc)) state.SkipWithError("reference failed");
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj)) state.SkipWithError("reference failed");
    size_t members = 0;
    for (auto field : obj) {
      std::string_view key;
      if (field.unescaped_key().get(key)) state.SkipWithError("reference failed");
      std::string_view raw = field.value().raw_json_token();
      benchmark::DoNotOptimize(raw);
      ++members;
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message->size()));
}

BENCHMARK(Header)->Arg(300)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(Reference)->Arg(300)->Arg(64 << 10)->Arg(4 << 20);

// Prints each size's ratio of header reading to the reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      const std::string size = name.substr(name.find('/') + 1);
      (name.starts_with("Header/") ? header_ : reference_)[size] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, t] : header_) {
      if (reference_.contains(size)) {
        std::printf("header reading of a %s-byte message: %.2fx the reference\n", size.c_str(), t / reference_[size]);
      }
    }
  }

 private:
  std::map<std::string, double> header_, reference_;
};

}  // namespace
}  // namespace vivodareze::tasks::statemachine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vivodareze::tasks::statemachine::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
