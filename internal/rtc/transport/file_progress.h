// Progress of one file transfer, as reported to the owner of a session.
#pragma once

#include <cstdint>
#include <string>

namespace velto::rtc {

struct FileProgress {
  std::string TransferID;
  std::string Name;
  int64_t SentBytes = 0;
  int64_t TotalBytes = 0;
  int Percent = 0;        // 0 ... 100
  std::string Direction;  // "send" or "receive"
  bool Done = false;
  std::string Error;  // empty when none
};

}  // namespace velto::rtc
