#include "internal/protocol/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace velto::protocol {

namespace {

using base::Error;

constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // 16 + 15: gzip wrapper only
constexpr size_t kFirstOutputBlock = 64 * 1024;

Error zlibError(const char* prefix, int code, const z_stream& stream) {
  std::string text = prefix;
  text += stream.msg != nullptr ? stream.msg : zError(code);
  return Error::New(std::move(text));
}

// zlib's data errors named the way a reader of gzip streams reports them.
Error dataError(const z_stream& stream) {
  const char* msg = stream.msg != nullptr ? stream.msg : "";
  for (const char* header : {"incorrect header check", "unknown compression method",
                             "unknown header flags set", "header crc mismatch"}) {
    if (std::strcmp(msg, header) == 0) return Error::New("gzip: invalid header");
  }
  for (const char* check : {"incorrect data check", "incorrect length check"}) {
    if (std::strcmp(msg, check) == 0) return Error::New("gzip: invalid checksum");
  }
  return Error::New(std::string("flate: corrupt input: ") + msg);
}

// Ends the stream on every way out.
struct InflateGuard {
  z_stream* stream;
  ~InflateGuard() { inflateEnd(stream); }
};

struct DeflateGuard {
  z_stream* stream;
  ~DeflateGuard() { deflateEnd(stream); }
};

}  // namespace

base::Result<std::vector<uint8_t>> GzipCompress(std::span<const uint8_t> data) {
  if (data.size() > UINT_MAX / 2) return Error::New("gzip: input too large");
  z_stream stream{};
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("gzip: ", rc, stream);
  DeflateGuard guard{&stream};

  // Operating system "unknown" (255) rather than the build's own, so a code
  // made on one platform is byte for byte the code made on another.
  gz_header header{};
  header.os = 255;
  rc = deflateSetHeader(&stream, &header);
  if (rc != Z_OK) return zlibError("gzip: ", rc, stream);

  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());  // zlib's API is not const-correct
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) return zlibError("gzip: ", rc, stream);
  out.resize(out.size() - stream.avail_out);
  return out;
}

base::Result<std::string> GunzipLimited(std::span<const uint8_t> streamBytes, size_t maxBytes) {
  // Like any stream reader, no bytes at all is a clean end of data rather than
  // a cut-off stream.
  if (streamBytes.empty()) return Error::New("EOF");
  if (streamBytes.size() > UINT_MAX) return Error::New("gzip: input too large");

  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(streamBytes.data());  // zlib's API is not const-correct
  stream.avail_in = static_cast<uInt>(streamBytes.size());
  int rc = inflateInit2(&stream, kGzipWindowBits);
  if (rc != Z_OK) return zlibError("gzip: ", rc, stream);
  InflateGuard guard{&stream};

  // Grown as needed so a small code costs little; never beyond max_bytes.
  std::string out(std::min(maxBytes, kFirstOutputBlock), '\0');
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= maxBytes) break;  // the limit: read no further
      out.resize(std::min(maxBytes, out.size() * 2));
    }
    const size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    rc = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (rc == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // Another member follows; gzip readers join them.
      rc = inflateReset(&stream);
      if (rc != Z_OK) return zlibError("gzip: ", rc, stream);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (stream.avail_out == 0) continue;  // only the output was full
      return Error::New("unexpected EOF");
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return dataError(stream);
    return zlibError("gzip: ", rc, stream);
  }
  out.resize(produced);
  return out;
}

}  // namespace velto::protocol
