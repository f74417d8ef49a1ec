// What a peer sends on the "file" channel, as the host's transport receives
// it: a sequence of text and binary messages. Whatever arrives, nothing is
// written outside the transport's destination folder, nothing is left in it
// but complete files once the transport closes, and every relative path the
// rules accept stays below the destination.
//
// Input: records of one kind byte (odd: binary), a two-byte length and the
// message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/file_folders.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/sink_channel.h"
#include "internal/rtc/filetransfer/file_message.h"
#include "internal/rtc/filetransfer/file_transport.h"
#include "internal/rtc/filetransfer/relative_path.h"

namespace fs = std::filesystem;
using namespace velto;
using namespace velto::rtc::filetransfer;

namespace {

using fuzz::SinkChannel;

const fs::path& root() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "velto-fuzz-file-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    fs::path made = pattern;
    fs::create_directories(made / "dest");
    fs::create_directories(made / "outside");
    // A link planted inside the destination, towards the outside.
    fs::create_directory_symlink(made / "outside", made / "dest" / "escape");
    return made;
  }();
  return path;
}

void checkRelative(const std::string& relative) {
  auto valid = validateRelative(relative);
  if (!valid.ok()) return;
  for (const std::string& part : splitRelative(*valid)) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(part.find_first_of(":/\\") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& base = root();
  FileTransportSettings settings;
  settings.destination = [&base] { return (base / "dest").string(); };
  auto transport = newFileTransport(base::Context(), std::make_shared<SinkChannel>(), settings);

  size_t at = 0;
  int messages = 0;
  while (at + 3 <= size && messages++ < 64) {
    bool binary = data[at] & 1;
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    std::span<const uint8_t> bytes(data + at, length);
    at += length;
    if (!binary) {
      auto decoded = DecodeFileMessage(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (decoded.ok()) {
        checkRelative(decoded->RelPath);
        // Pulls would read this machine's files; the sender's side is not
        // what this target is about.
        if (decoded->Type == kTypePull) continue;
      }
    }
    transport->receive(rtc::DataChannelMessage{binary, bytes});
  }
  transport->close();

  // Only the two folders, the outside one empty; the destination holds no
  // temporary file.
  fuzz::CheckNothingOutsideDest(base);
  for (const auto& item : fs::recursive_directory_iterator(base / "dest")) {
    FUZZ_CHECK(!item.path().filename().string().starts_with(".velto-transfer-"));
  }
  for (const auto& item : fs::directory_iterator(base / "dest")) {
    if (item.path().filename() != "escape") fs::remove_all(item.path());
  }
  return 0;
}
