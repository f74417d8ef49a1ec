/*
 * Turns file channel messages into JSON text and back, and builds the binary chunk records that
 * travel beside them. One field table per struct drives both directions: encoding walks it to
 * write a record, decoding walks it to fill one. Chunks carry no JSON; a fixed-size key hashed
 * from the transfer ID ties each of them to the messages that name that ID.
 */
#include "internal/rtc/filetransfer/file_message.h"

#include <openssl/sha.h>

#include <chrono>

#include "internal/base/json_record.h"
#include "internal/base/random.h"

namespace velto::rtc::filetransfer {

namespace json = base::json;

namespace {

using json::Member;
using json::OmitEmpty;

constexpr auto kEntryFields =
    json::Fields(Member("name", &FileEntry::Name), Member("path", &FileEntry::Path),
                 Member("isDir", &FileEntry::IsDir), Member("size", &FileEntry::Size),
                 Member("modTime", &FileEntry::ModTime));

// A member missing from this table is neither sent nor read, so a new field of FileMessage needs a
// line here.
constexpr auto kMessageFields = json::Fields(
    Member("type", &FileMessage::Type), OmitEmpty("reqId", &FileMessage::ReqID),
    OmitEmpty("path", &FileMessage::Path),
    OmitEmpty("entries", &FileMessage::Entries, json::Nested(kEntryFields)),
    OmitEmpty("transferId", &FileMessage::TransferID), OmitEmpty("relPath", &FileMessage::RelPath),
    OmitEmpty("destDir", &FileMessage::DestDir), OmitEmpty("srcPath", &FileMessage::SrcPath),
    OmitEmpty("size", &FileMessage::Size), OmitEmpty("isDir", &FileMessage::IsDir),
    OmitEmpty("totalFiles", &FileMessage::TotalFiles),
    OmitEmpty("totalBytes", &FileMessage::TotalBytes), OmitEmpty("sha256", &FileMessage::SHA256),
    OmitEmpty("ok", &FileMessage::OK), OmitEmpty("savedPath", &FileMessage::SavedPath),
    OmitEmpty("error", &FileMessage::Error));

}  // namespace

json::Value ToJSON(const FileMessage& message) {
  return json::WriteRecord(message, kMessageFields);
}

std::string EncodeFileMessage(const FileMessage& message) { return json::Write(ToJSON(message)); }

base::Result<FileMessage> DecodeFileMessage(std::string_view text) {
  base::Result<json::Value> value = json::ParseLimited(text, kMaxFileMessageBytes);
  if (!value.ok()) return value.error();
  // Valid JSON such as [] or "x" parses without error, so the kind is checked before members are
  // read.
  if (!value->is_object()) return base::MakeError("file message is not an object");
  FileMessage message;
  if (base::Error err = json::ReadRecord(*value, message, kMessageFields)) return err;
  return message;
}

TransferKey FileTransferKey(std::string_view transferID) {
  // SHA256 writes all 32 bytes, so the buffer has the full digest size although only the first 16
  // go into the key.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(transferID.data()), transferID.size(), digest);
  TransferKey key;
  std::copy_n(digest, key.size(), key.begin());
  return key;
}

base::Result<std::vector<uint8_t>> PackFileChunk(std::string_view transferID,
                                                 std::span<const uint8_t> data) {
  if (transferID.empty() || data.empty() || data.size() > kChunkPayloadBytes) {
    return base::MakeError("invalid file chunk");
  }
  TransferKey key = FileTransferKey(transferID);
  std::vector<uint8_t> record;
  record.reserve(key.size() + data.size());
  record.insert(record.end(), key.begin(), key.end());
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xa5 gives 'a' from 0xa5 >> 4 = 10, then '5' from the low four bits.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string transferID() {
  std::array<uint8_t, 16> bytes{};
  // RandomBytes returns an error that tests true on failure, hence the negation. The fallback
  // below is a decimal number, so callers can't count on 32 hex digits.
  if (!base::RandomBytes(bytes.data(), bytes.size())) return HexLower(bytes);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

bool validTransferID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxTransferIDBytes && id.find('\0') == std::string_view::npos;
}

}  // namespace velto::rtc::filetransfer
