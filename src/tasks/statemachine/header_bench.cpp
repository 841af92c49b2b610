// Reading the header of a received task message, against simdjson's
// on-demand walk of the same message's top-level members (the least any
// reader of the header does), measured in the same run.
//
//   build/bench/src/tasks/statemachine/vz_tasks_statemachine_bench
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "platform/json/writer.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::statemachine {
namespace {

// A data message around a body of `body_bytes` of text.
std::shared_ptr<const std::string> Message(size_t body_bytes) {
  // Nonzero and nonempty values matter here: a type of 0 or an empty action would be left out of
  // the written header, giving the reader fewer members to parse.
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
  // The object is still open in the taken text, so the body is appended by hand. Each element adds
  // 71 bytes while the whole text, header included, is short of the target; the final {} makes the
  // trailing comma valid, and the closing brackets bring the overshoot to at most 75 bytes.
  text += R"(,"data":{"documents":[)";
  while (text.size() < body_bytes) text += R"({"_key":"k12345","_rev":"_h1234567","value":[1,2.5,"text \"quoted\""]},)";
  text += R"({}]}})";
  text.reserve(text.size() + 64);  // as the queue client holds a message
  // Moving hands over the buffer with its reserved room; a copy could lose it, and a text without
  // room is read from a copy.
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
  // The padded copy is made once, outside the timed loop, as is the parser, whose buffers are
  // reused between iterations.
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
      // For "data" this is only the opening token; advancing to the next field then skips the
      // nested body, so the walk still covers the whole message.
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

// Each size's time of header reading over the reference's.
void PrintRatios(const bench::RatioReporter& reporter) {
  // These must spell out the registered arguments (64 << 10 is 65536, 4 << 20 is 4194304): a size
  // without both medians prints no line.
  for (const char* size : {"300", "65536", "4194304"}) {
    auto header = reporter.Median("real_time", fmt::format("Header/{}", size));
    auto reference = reporter.Median("real_time", fmt::format("Reference/{}", size));
    if (header && reference && *reference > 0) {
      // Medians of 300 for the header and 200 for the reference print as 1.50x.
      std::printf("header reading of a %s-byte message: %.2fx the reference\n", size, *header / *reference);
    }
  }
}

}  // namespace
}  // namespace vivodareze::tasks::statemachine

int main(int argc, char** argv) {
  vivodareze::bench::RatioReporter reporter;
  // The callback reads the medians from the same reporter that the run is given.
  return vivodareze::bench::RunInRounds(argc, argv, {}, reporter,
                                        [&] { vivodareze::tasks::statemachine::PrintRatios(reporter); });
}
