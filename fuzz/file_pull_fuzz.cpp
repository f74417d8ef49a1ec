// What a host may send on the "file" channel to a controller that pulled
// the folder "share" from it: a sequence of text and binary messages.
// Whatever arrives, nothing is written outside the controller's folder,
// nothing already in it changes, everything that lands there is the pulled
// item under a name of its own ("share (1)", ...), and no temporary file is
// left once the transport closes.
//
// Input: records of one kind byte, a two-byte length and the message. An
// odd kind is a binary message, sent as a chunk of the pull when bit 1 is
// set (the pull's key goes in front of it) and as it is otherwise. A text
// message whose transferId is "P" is given the pull's transfer ID.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/file_folders.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/sink_channel.h"
#include "internal/rtc/filetransfer/file_message.h"
#include "internal/rtc/filetransfer/file_transport.h"

namespace fs = std::filesystem;
using namespace velto;
using namespace velto::rtc::filetransfer;

namespace {

using fuzz::SinkChannel;

constexpr char kKept[] = "kept";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path& root() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "velto-fuzz-pull-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    fs::path made = pattern;
    fs::create_directories(made / "dest");
    fs::create_directories(made / "outside");
    // What the controller's folder held before: a file with the pulled
    // item's name, another file, and a link towards the outside.
    std::ofstream(made / "dest" / "share", std::ios::binary) << kKept;
    std::ofstream(made / "dest" / "notes.txt", std::ios::binary) << kKept;
    fs::create_directory_symlink(made / "outside", made / "dest" / "escape");
    return made;
  }();
  return path;
}

bool before(const fs::path& name) {
  return name == "share" || name == "notes.txt" || name == "escape";
}

// "share (n)" for some n of 1 or more.
bool numberedShare(const std::string& name) {
  if (!name.starts_with("share (") || !name.ends_with(")") || name.size() < 9) return false;
  std::string digits = name.substr(7, name.size() - 8);
  return digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& base = root();
  FileTransportSettings settings;
  settings.servePeer = false;
  auto transport = newFileTransport(base::Context(), std::make_shared<SinkChannel>(), settings);
  auto pulled = transport->pull(base::Context(), "/srv/share", (base / "dest").string());
  FUZZ_CHECK(pulled.ok());
  const std::string& id = *pulled;
  const TransferKey key = FileTransferKey(id);

  size_t at = 0;
  int messages = 0;
  while (at + 3 <= size && messages++ < 64) {
    uint8_t kind = data[at];
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    if (kind & 1) {
      if (kind & 2) bytes.insert(bytes.begin(), key.begin(), key.end());
      transport->receive(rtc::DataChannelMessage{true, bytes});
      continue;
    }
    auto decoded =
        DecodeFileMessage(std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
    if (decoded.ok() && decoded->TransferID == "P") {
      decoded->TransferID = id;
      std::string text = EncodeFileMessage(*decoded);
      bytes.assign(text.begin(), text.end());
    }
    transport->receive(rtc::DataChannelMessage{false, bytes});
  }
  transport->close();

  // Only the two folders, the outside one empty.
  fuzz::CheckNothingOutsideDest(base);
  // What was there is unchanged; anything new is the pulled item under a
  // free name.
  FUZZ_CHECK(readAll(base / "dest" / "share") == kKept);
  FUZZ_CHECK(readAll(base / "dest" / "notes.txt") == kKept);
  FUZZ_CHECK(fs::is_symlink(base / "dest" / "escape"));
  for (const auto& item : fs::directory_iterator(base / "dest")) {
    std::string name = item.path().filename().string();
    FUZZ_CHECK(before(name) || numberedShare(name));
  }
  for (const auto& item : fs::recursive_directory_iterator(base / "dest")) {
    FUZZ_CHECK(!item.path().filename().string().starts_with(".velto-transfer-"));
  }
  for (const auto& item : fs::directory_iterator(base / "dest")) {
    if (!before(item.path().filename())) fs::remove_all(item.path());
  }
  return 0;
}
