/*
 * Pins down the wire format: the exact JSON text and key order, what decoding tolerates and
 * refuses, the layout and limits of chunk records, and the form of transfer IDs. The expected
 * strings are written out in full, so renaming or reordering a field in the tables fails here.
 */
#include "internal/rtc/filetransfer/file_message.h"

#include <gtest/gtest.h>

#include <set>

namespace velto::rtc::filetransfer {
namespace {

TEST(FileMessage, WritesOnlyTypeAndNonEmptyMembersAndEntriesInFull) {
  FileMessage start;
  start.Type = "file_start";
  start.TransferID = "t1";
  start.RelPath = "a/b.txt";
  EXPECT_EQ(EncodeFileMessage(start),
            R"({"type":"file_start","transferId":"t1","relPath":"a/b.txt"})");

  FileMessage listing;
  listing.Type = "fs_list_resp";
  listing.ReqID = "r";
  // Folder flag, size and time are all zero here, yet they must appear in the text, unlike the
  // empty members of the message around them.
  listing.Entries.push_back(FileEntry{"x", "/x", false, 0, 0});
  EXPECT_EQ(EncodeFileMessage(listing),
            R"({"type":"fs_list_resp","reqId":"r","entries":[{"name":"x","path":"/x",)"
            R"("isDir":false,"size":0,"modTime":0}]})");
}

TEST(FileMessage, DecodesKeysWithoutRegardToCaseAndRefusesWhatIsNotARecord) {
  auto decoded = DecodeFileMessage(
      R"({"TYPE":"file_ack","transferid":"t","OK":true,"savedPath":"/d/f","unknown":1,)"
      R"("entries":[{"Name":"n","isdir":true,"size":0,"modTime":5}]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->Type, "file_ack");
  EXPECT_EQ(decoded->TransferID, "t");
  EXPECT_TRUE(decoded->OK);
  EXPECT_EQ(decoded->SavedPath, "/d/f");
  ASSERT_EQ(decoded->Entries.size(), 1u);
  EXPECT_EQ(decoded->Entries[0], (FileEntry{"n", "", true, 0, 5}));

  // Wrong value types count as errors too: a size given as a string or isDir given as 1 isn't
  // converted.
  for (std::string_view bad : {"", "[]", "\"x\"", R"({"size":"12"})", R"({"isDir":1})", "{"}) {
    EXPECT_FALSE(DecodeFileMessage(bad).ok()) << bad;
  }
  // The path alone fills the whole limit, so the keys and quotes around it push the text over.
  std::string huge = R"({"type":"x","path":")" + std::string(kMaxFileMessageBytes, 'a') + "\"}";
  EXPECT_FALSE(DecodeFileMessage(huge).ok());
}

TEST(FileChunk, PacksTheTransferKeyBeforeTheDataWithinItsBounds) {
  std::vector<uint8_t> data{1, 2, 3};
  auto record = PackFileChunk("id", data);
  ASSERT_TRUE(record.ok());
  TransferKey key = FileTransferKey("id");
  // 16 key bytes plus 3 data bytes; the content therefore starts at index 16.
  ASSERT_EQ(record->size(), 19u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), record->begin()));
  EXPECT_EQ((*record)[16], 1);
  // SHA-256("id") begins a5 61.
  EXPECT_EQ(HexLower(std::span(key.data(), 2)), "a561");

  std::vector<uint8_t> full(kChunkPayloadBytes, 7);
  EXPECT_TRUE(PackFileChunk("id", full).ok());
  // One byte past the limit: 15,001 is refused where 15,000 just passed.
  full.push_back(7);
  for (auto [id, bytes] :
       {std::pair<std::string, std::vector<uint8_t>>{"", data}, {"id", {}}, {"id", full}}) {
    auto refused = PackFileChunk(id, bytes);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "invalid file chunk");
  }
}

TEST(TransferID, IsThirtyTwoFreshHexDigitsAndValidityBoundsLengthAndNul) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = transferID();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  // A repeated ID would leave the set smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(validTransferID("x"));
  EXPECT_TRUE(validTransferID(std::string(128, 'x')));
  EXPECT_FALSE(validTransferID(""));
  EXPECT_FALSE(validTransferID(std::string(129, 'x')));
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end after
  // "a".
  EXPECT_FALSE(validTransferID(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace velto::rtc::filetransfer
