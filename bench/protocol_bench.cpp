// Throughput of the wire formats on the paths that run per frame, per input
// event and per connection.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/protocol/compact_sdp.h"
#include "internal/protocol/control.h"
#include "internal/protocol/pin_hash.h"
#include "internal/protocol/video.h"

namespace velto::protocol {
namespace {

// Keeps a JPEG beside the header it will be sent under, because ChunkTile takes the two as
// separate arguments. The vector owns its bytes, so the tiles stay valid after makeFrame returns.
struct FrameTile {
  Header header;
  std::vector<uint8_t> jpeg;
};

// A 1920x1080 canvas as an 8x6 grid of 240x180 tiles whose JPEGs are 6 to 9
// KB of incompressible bytes, as entropy-coded JPEG data is; or, for
// full_frame, one keyframe JPEG of the whole canvas (about 250 KB).
std::vector<FrameTile> makeFrame(bool fullFrame) {
  // The seed is fixed and the standard defines the output of mt19937, so each run chunks and
  // reassembles identical bytes and timings from different builds can be compared.
  std::mt19937 random(20240601);
  auto bytes = [&](size_t size) {
    std::vector<uint8_t> jpeg(size);
    // The cast keeps the low 8 bits of each 32-bit output, one generator call per byte.
    for (uint8_t& b : jpeg) b = static_cast<uint8_t>(random());
    return jpeg;
  };
  std::vector<FrameTile> tiles;
  if (fullFrame) {
    Header h;
    // A keyframe is a single tile, so it carries both flags: it is the whole picture and also the
    // last tile of its frame. TileIdx, X and Y keep the defaults of Header.
    h.Flags = kFlagFullFrame | kFlagLastTile;
    h.FrameID = 1;
    // The tile's size must equal the canvas size here, as the one tile covers all of it.
    h.CanvasW = h.W = 1920;
    h.CanvasH = h.H = 1080;
    tiles.push_back({h, bytes(250 * 1000)});
    return tiles;
  }
  for (int i = 0; i < kTileCount; ++i) {
    Header h;
    // Exactly one tile, the one with the highest index, is marked as the last of the frame. The
    // others carry no flags, so they read as parts of a delta rather than as a full picture.
    h.Flags = i == kTileCount - 1 ? kFlagLastTile : 0;
    h.TileIdx = static_cast<uint8_t>(i);
    h.FrameID = 1;
    h.CanvasW = 1920;
    h.CanvasH = 1080;
    // Indexes run row by row. With 8 columns, tile 13 lies in column 5 of row 1, so X = 1200 and Y
    // = 180; tile 47 lies at 1680, 900 and ends exactly at the canvas corner 1920, 1080. A change
    // of the grid constants needs new values for 240 and 180.
    h.X = static_cast<uint16_t>((i % kTileColumns) * 240);
    h.Y = static_cast<uint16_t>((i / kTileColumns) * 180);
    h.W = 240;
    h.H = 180;
    // Spreads the sizes over 6000 to 8999 bytes without using the generator: tile 0 gets 6000,
    // tile 4 gets 6000 + 2452 = 8452, and tile 5 wraps round to 6000 + 3065 % 3000 = 6065. Uneven
    // sizes keep the tiles from all splitting at the same place.
    tiles.push_back({h, bytes(6000 + (i * 613) % 3000)});
  }
  return tiles;
}

// Counts the JPEG payload alone, without the headers that chunking adds. Both frame benchmarks use
// this sum, so their bytes per second refer to the same quantity.
int64_t jpegBytes(const std::vector<FrameTile>& tiles) {
  int64_t total = 0;
  for (const FrameTile& tile : tiles) total += static_cast<int64_t>(tile.jpeg.size());
  return total;
}

// Arg 0: a frame of 48 changed tiles; arg 1: one full-frame keyframe tile.
void BM_ChunkTileFrame(benchmark::State& state) {
  // The frame is built before the loop, which keeps the cost of generating random bytes out of the
  // timing.
  const std::vector<FrameTile> tiles = makeFrame(state.range(0) == 1);
  for (auto _ : state) {
    for (const FrameTile& tile : tiles) {
      // The returned messages are destroyed at the end of each pass of the inner loop, so the time
      // covers freeing the chunks as well as building them.
      auto messages = ChunkTile(tile.jpeg, tile.header);
      benchmark::DoNotOptimize(messages.data());
    }
  }
  // One iteration handles a whole frame, hence iterations times the bytes of all its tiles, not of
  // one tile.
  state.SetBytesProcessed(state.iterations() * jpegBytes(tiles));
  state.SetLabel(state.range(0) == 1 ? "1 keyframe tile" : "48 tiles");
}
BENCHMARK(BM_ChunkTileFrame)->Arg(0)->Arg(1);

void BM_ReassembleFrame(benchmark::State& state) {
  const std::vector<FrameTile> tiles = makeFrame(state.range(0) == 1);
  std::vector<std::vector<uint8_t>> messages;
  for (const FrameTile& tile : tiles) {
    // Chunking happens once, ahead of the timing. The chunks are flattened into one list in
    // sending order, tile after tile, so the loop below measures reassembly of a stream that
    // arrives complete and in order.
    for (auto& message : ChunkTile(tile.jpeg, tile.header)) messages.push_back(std::move(message));
  }
  // One reassembler serves all iterations, and each of them pushes the same messages with FrameID
  // 1 again. Whatever state a pass leaves behind is therefore what the next pass starts from.
  TileReassembler reassembler;
  for (auto _ : state) {
    for (const auto& message : messages) {
      auto tile = reassembler.Push(message);
      // An ok result is expected for each chunk, whatever its place in the tile; an error marks
      // the benchmark as failed, so a rejected stream cannot pass for a fast one.
      if (!tile.ok()) state.SkipWithError(tile.error().Message().c_str());
      benchmark::DoNotOptimize(tile);
    }
  }
  state.SetBytesProcessed(state.iterations() * jpegBytes(tiles));
  state.SetLabel(state.range(0) == 1 ? "1 keyframe tile" : "48 tiles");
}
BENCHMARK(BM_ReassembleFrame)->Arg(0)->Arg(1);

void BM_HashPIN(benchmark::State& state) {
  const std::string pin = "482913";
  // The PIN string is made outside the loop, so an iteration is one call of HashPIN and the
  // reported time is the cost of one hash. DoNotOptimize keeps the compiler from dropping the
  // unused result.
  for (auto _ : state) benchmark::DoNotOptimize(HashPIN(pin));
}
BENCHMARK(BM_HashPIN);

// A data-channel offer of about 4 KB with the candidates of a machine with
// several interfaces (host, mDNS, server-reflexive and relay, UDP and TCP).
const char kOffer[] =
    "v=0\r\n"
    "o=- 8317465190256613520 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 50123 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 203.0.113.47\r\n"
    "a=candidate:1 1 udp 2122260223 192.168.1.20 50123 typ host generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:2 1 udp 2122194687 10.8.0.6 41870 typ host generation 0 network-id 2 network-cost 50\r\n"
    "a=candidate:3 1 udp 2122129151 172.17.0.1 58012 typ host generation 0 network-id 3 network-cost 50\r\n"
    "a=candidate:4 1 udp 2122063615 fd00:1:2:3:a1b2:c3d4:e5f6:789 46223 typ host generation 0 network-id 4 network-cost 10\r\n"
    "a=candidate:5 1 udp 2121998079 2001:db8:85a3::8a2e:370:7334 60011 typ host generation 0 network-id 5 network-cost 10\r\n"
    "a=candidate:6 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:7 1 tcp 1518214911 10.8.0.6 9 typ host tcptype active generation 0 network-id 2 network-cost 50\r\n"
    "a=candidate:8 1 tcp 1518149375 172.17.0.1 9 typ host tcptype active generation 0 network-id 3 network-cost 50\r\n"
    "a=candidate:9 1 tcp 1518083839 fd00:1:2:3:a1b2:c3d4:e5f6:789 9 typ host tcptype active generation 0 network-id 4 network-cost 10\r\n"
    "a=candidate:10 1 udp 1686052607 203.0.113.47 50123 typ srflx raddr 192.168.1.20 rport 50123 generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:11 1 udp 1685987071 198.51.100.23 41870 typ srflx raddr 10.8.0.6 rport 41870 generation 0 network-id 2 network-cost 50\r\n"
    "a=candidate:12 1 udp 1685921535 203.0.113.47 58013 typ srflx raddr 172.17.0.1 rport 58012 generation 0 network-id 3 network-cost 50\r\n"
    "a=candidate:13 1 udp 41885439 198.51.100.200 61234 typ relay raddr 203.0.113.47 rport 50123 generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:14 1 udp 41819903 198.51.100.200 61870 typ relay raddr 198.51.100.23 rport 41870 generation 0 network-id 2 network-cost 50\r\n"
    "a=candidate:15 1 udp 25108223 198.51.100.201 49170 typ relay raddr 203.0.113.47 rport 58013 generation 0 network-id 3 network-cost 50\r\n"
    "a=candidate:16 1 udp 16777215 2001:db8:ffff::1 52000 typ relay raddr 2001:db8:85a3::8a2e:370:7334 rport 60011 generation 0 network-id 5 network-cost 10\r\n"
    "a=candidate:17 1 udp 2121932543 3b1f9c52-7a4e-4d21-9a0b-6c1e2f3d4a5b.local 53344 typ host generation 0 network-id 6 network-cost 10\r\n"
    "a=candidate:18 1 udp 2121867007 8e4d2a10-55c1-4b9e-8f73-0d9a1c2b3e4f.local 39871 typ host generation 0 network-id 7 network-cost 50\r\n"
    "a=candidate:19 1 udp 2121801471 100.64.12.7 47001 typ host generation 0 network-id 8 network-cost 50\r\n"
    "a=candidate:20 1 udp 2121735935 fe80::1c2d:3e4f:5a6b:7c8d 51515 typ host generation 0 network-id 9 network-cost 10\r\n"
    "a=candidate:21 1 tcp 1518018303 100.64.12.7 9 typ host tcptype active generation 0 network-id 8 network-cost 50\r\n"
    "a=candidate:22 1 tcp 1517952767 2001:db8:85a3::8a2e:370:7334 9 typ host tcptype active generation 0 network-id 5 network-cost 10\r\n"
    "a=candidate:23 1 tcp 1517887231 192.168.1.20 54400 typ host tcptype passive generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:24 1 tcp 1517821695 10.8.0.6 54401 typ host tcptype passive generation 0 network-id 2 network-cost 50\r\n"
    "a=candidate:25 1 udp 1685856000 198.51.100.77 47001 typ srflx raddr 100.64.12.7 rport 47001 generation 0 network-id 8 network-cost 50\r\n"
    "a=candidate:26 1 udp 1685790463 2001:db8:85a3::8a2e:370:7334 60011 typ srflx raddr 2001:db8:85a3::8a2e:370:7334 rport 60011 generation 0 network-id 5 network-cost 10\r\n"
    "a=candidate:27 1 tcp 8331263 198.51.100.200 443 typ relay raddr 203.0.113.47 rport 50124 generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:28 1 tcp 8265727 198.51.100.200 443 typ relay raddr 198.51.100.23 rport 41871 generation 0 network-id 2 network-cost 50\r\n"
    "a=candidate:29 1 udp 41754367 198.51.100.200 62001 typ relay raddr 198.51.100.77 rport 47001 generation 0 network-id 8 network-cost 50\r\n"
    "a=candidate:30 1 udp 25042687 198.51.100.201 49171 typ relay raddr 198.51.100.23 rport 41870 generation 0 network-id 2 network-cost 50\r\n"
    "a=ice-ufrag:Q7hL\r\n"
    "a=ice-pwd:f3K9xYpLq2Vw8RzN0bTcJ6mA\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 4F:2A:91:C3:7E:D0:15:8B:66:E2:A9:3C:F1:07:BD:52:98:44:0E:C7:3B:A6:19:D5:E8:72:0F:C4:5A:B1:63:9D\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

void BM_EncodeCompactSDP(benchmark::State& state) {
  // Copies the literal once, so that building the string is not timed; its length also serves as
  // the byte count below.
  const std::string sdp = kOffer;
  for (auto _ : state) {
    auto code = EncodeCompactSDP(sdp);
    benchmark::DoNotOptimize(code);
  }
  // Throughput is counted in bytes of SDP text going in, not in bytes of the code coming out.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sdp.size()));
  // Encodes once more after the timed loop, only to report the length of the code beside the time.
  state.counters["code_bytes"] = static_cast<double>(EncodeCompactSDP(sdp)->size());
}
BENCHMARK(BM_EncodeCompactSDP);

void BM_DecodeCompactSDP(benchmark::State& state) {
  const std::string sdp = kOffer;
  // The input of the decoder comes from the encoder itself, so this benchmark depends on
  // EncodeCompactSDP accepting kOffer.
  const std::string code = *EncodeCompactSDP(sdp);
  for (auto _ : state) {
    auto decoded = DecodeCompactSDP(code);
    if (!decoded.ok()) state.SkipWithError(decoded.error().Message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  // Uses the length of the SDP text, not that of the shorter input, so the figure can be set
  // directly against the one from BM_EncodeCompactSDP.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sdp.size()));
}
BENCHMARK(BM_DecodeCompactSDP);

// The host decodes every input event; pointer moves arrive at the mouse's rate.
void BM_DecodeControlMessage(benchmark::State& state) {
  // The text is written by the program's own encoder before timing starts, so a change of the wire
  // format reaches this benchmark without an edit here.
  const std::string text = Encode(MouseMoveMessage{.Mode = "abs", .X = 0.4821, .Y = 0.1937});
  for (auto _ : state) {
    // The text was made from a MouseMoveMessage but is decoded as a ControlMessage: the caller
    // does not name the kind of message, unlike in BM_DecodeHelloMessage.
    auto message = Decode<ControlMessage>(text);
    benchmark::DoNotOptimize(message);
  }
  // One message per iteration, so the items per second in the report are messages per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeControlMessage);

// The controller encodes every input event it sends.
void BM_EncodeControlMessage(benchmark::State& state) {
  const MouseMoveMessage move{.Mode = "abs", .X = 0.4821, .Y = 0.1937};
  for (auto _ : state) {
    // Times EncodeForSend, whereas the decoding benchmarks prepare their input with Encode. The
    // message is constant, so only the encoding is repeated.
    auto text = EncodeForSend(move);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeControlMessage);

// The one record with a nested list: a hello announcing four monitors, read
// by the controller once per session.
void BM_DecodeHelloMessage(benchmark::State& state) {
  HelloMessage hello;
  hello.UserID = "u-1024";
  hello.DeviceID = "482913057";
  for (int i = 0; i < 4; ++i) {
    // The values are given by position, so they follow the field order of the monitor type. The
    // last one is true for the first monitor alone.
    hello.Monitors.push_back({i, "DP-" + std::to_string(i), 2560, 1440, i == 0});
  }
  hello.Preset = "hd";
  const std::string text = Encode(hello);
  for (auto _ : state) {
    // Names HelloMessage directly, so the time is that of reading this one record with its four
    // list entries.
    auto message = Decode<HelloMessage>(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeHelloMessage);

}  // namespace
}  // namespace velto::protocol
