// Parsing of JSON bodies as they arrive from peers: the host reads its local
// API requests and the control messages of a session with these parsers, so
// the cost must follow the size of the body, whatever its shape.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace velto::base::json {
namespace {

constexpr size_t kBodyBytes = 64 * 1024;

// Arg 0: a request as a client sends it, a few members around one long text
// (an offer's SDP). Arg 1: one object of about 6,600 distinct short keys.
// Arg 2: an array of small objects, the shape of a list of recent devices.
std::string makeBody(int64_t shape) {
  std::string body;
  switch (shape) {
    case 0: {
      body = R"({"pin":"123456","remember":true,"sdp":")";
      const std::string line = "a=candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host\\r\\n";
      while (body.size() + line.size() + 2 < kBodyBytes) body += line;
      body += "\"}";
      break;
    }
    case 1: {
      body = "{";
      for (int i = 0; body.size() + 12 < kBodyBytes; ++i) {
        if (i > 0) body += ',';
        body += "\"k" + std::to_string(i) + "\":1";
      }
      body += "}";
      break;
    }
    default: {
      body = "[";
      for (int i = 0; body.size() + 80 < kBodyBytes; ++i) {
        if (i > 0) body += ',';
        body += R"({"deviceId":")" + std::to_string(100000000 + i) +
                R"(","name":"desk","pinned":false,"lastSeen":1717243200})";
      }
      body += "]";
      break;
    }
  }
  return body;
}

void BM_ParseBody(benchmark::State& state) {
  const std::string body = makeBody(state.range(0));
  for (auto _ : state) {
    Result<Value> value = Parse(body);
    if (!value.ok()) {
      state.SkipWithError("the body does not parse");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  static const char* const kLabels[] = {"flat request", "6,600 keys", "array of small objects"};
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_ParseBody)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::base::json
