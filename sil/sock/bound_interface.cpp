#include "sil/sock/bound_interface.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sil/sock/socket.h"

namespace SILSock {

Status silSockBindToInterface(int32_t descriptor, uint32_t interfaceIndex) {
  // Some kernels take any index and then drop the traffic: refuse one that
  // names no interface, as the binding by name does.
  char name[IF_NAMESIZE];
  if (interfaceIndex != 0 && !::if_indextoname(interfaceIndex, name)) return kStatusSilNoDevice;
  const int index = static_cast<int>(interfaceIndex);
  if (::setsockopt(descriptor, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return kStatusSuccess;
  if (errno == ENOPROTOOPT) return silSockBindToDevice(descriptor, interfaceIndex);
  return silSockErrnoToResult(errno);
}

Status silSockBindToDevice(int32_t descriptor, uint32_t interfaceIndex) {
  char name[IF_NAMESIZE] = {};
  socklen_t length = 0;
  if (interfaceIndex != 0) {
    if (!::if_indextoname(interfaceIndex, name)) return kStatusSilNoDevice;
    length = static_cast<socklen_t>(std::strlen(name) + 1);
  }
  if (::setsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, name, length) != 0) return silSockErrnoToResult(errno);
  return kStatusSuccess;
}

Status silSockBoundInterface(int32_t descriptor, uint32_t* interfaceIndex) {
  if (!interfaceIndex) return kStatusSilInvalidArg;
  *interfaceIndex = 0;
  int index = 0;
  socklen_t length = sizeof index;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &length) != 0) {
    return silSockErrnoToResult(errno);
  }
  *interfaceIndex = static_cast<uint32_t>(index);
  return kStatusSuccess;
}

}  // namespace SILSock
