// Interface list from GetAdaptersAddresses, keyed by the adapter's friendly
// name ("Ethernet", "Wi-Fi"), the name the WebRTC library gives its networks
// in this build.
#include <winsock2.h>
// After winsock2.h.
#include <iphlpapi.h>

#include <vector>

#include "internal/base/win32/wide.h"
#include "internal/rtc/transport/interfaces.h"

namespace velto::rtc {

base::Result<std::map<std::string, InterfaceState>> ReadInterfaces() {
  // The list can grow between the size query and the read: a few tries.
  std::vector<unsigned char> buffer(16384);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(size + 4096);
  }
  std::map<std::string, InterfaceState> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS) {
    return base::MakeError("GetAdaptersAddresses: " + base::win32::SystemMessage(rc));
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    if (a->FriendlyName == nullptr) continue;
    InterfaceState& state = out[base::win32::FromWide(a->FriendlyName)];
    state.up = a->OperStatus == IfOperStatusUp;
    state.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  }
  return out;
}

}  // namespace velto::rtc
