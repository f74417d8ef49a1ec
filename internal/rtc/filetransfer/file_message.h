// The wire format of the "file" channel: JSON records for requests,
// metadata and acknowledgements, and binary chunk records with content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace velto::rtc::filetransfer {

inline constexpr std::string_view kTypeList = "fs_list";
inline constexpr std::string_view kTypeListResponse = "fs_list_resp";
inline constexpr std::string_view kTypePull = "file_pull";
inline constexpr std::string_view kTypeStart = "file_start";
inline constexpr std::string_view kTypeDone = "file_done";
inline constexpr std::string_view kTypeAck = "file_ack";
inline constexpr std::string_view kTypeCancel = "file_cancel";

// Asks the receiver to choose the folder itself (see resolveDestination).
inline constexpr std::string_view kActiveExplorer = "__ACTIVE_EXPLORER__";

inline constexpr size_t kChunkPayloadBytes = 15000;
inline constexpr size_t kTransferKeyBytes = 16;
inline constexpr size_t kMinChunkRecordBytes = kTransferKeyBytes + 1;
inline constexpr size_t kMaxChunkRecordBytes = kTransferKeyBytes + kChunkPayloadBytes;
inline constexpr size_t kMaxFileMessageBytes = 1048576;
inline constexpr size_t kMaxTransferIDBytes = 128;
inline constexpr int64_t kMaxTransferEntries = 100000;

// One item of a folder listing; every key is always written.
struct FileEntry {
  std::string Name;
  std::string Path;  // the full path on the listed side
  bool IsDir = false;
  int64_t Size = 0;     // 0 for folders
  int64_t ModTime = 0;  // seconds since the Unix epoch

  bool operator==(const FileEntry&) const = default;
};

// Every text message of the channel. Only "type" is always written; every
// other member is left out when empty, zero or false.
struct FileMessage {
  std::string Type;
  std::string ReqID;
  std::string Path;
  std::vector<FileEntry> Entries;
  std::string TransferID;
  std::string RelPath;
  std::string DestDir;
  std::string SrcPath;
  int64_t Size = 0;
  bool IsDir = false;
  int64_t TotalFiles = 0;
  int64_t TotalBytes = 0;
  std::string SHA256;
  bool OK = false;
  std::string SavedPath;
  std::string Error;
};

base::json::Value ToJSON(const FileMessage& message);
std::string EncodeFileMessage(const FileMessage& message);
// Received text longer than kMaxFileMessageBytes, or text that is not one
// object of the record, is an error. Never throws.
base::Result<FileMessage> DecodeFileMessage(std::string_view text);

using TransferKey = std::array<uint8_t, kTransferKeyBytes>;

// The first 16 bytes of the SHA-256 of the transfer ID.
TransferKey FileTransferKey(std::string_view transferID);

// The chunk record: the transfer key, then 1 to 15,000 bytes of content.
// "invalid file chunk" for an empty ID, empty data or too much data.
base::Result<std::vector<uint8_t>> PackFileChunk(std::string_view transferID,
                                                 std::span<const uint8_t> data);

// 16 random bytes as 32 lower-case hex digits; the clock's nanoseconds when
// the random source fails. Listing request IDs are made the same way.
std::string transferID();
// 1 to 128 bytes without a NUL character.
bool validTransferID(std::string_view id);

// Lower-case hex.
std::string HexLower(std::span<const uint8_t> bytes);

}  // namespace velto::rtc::filetransfer
