// The flat interface of the legacy message model, used by the update
// service: each function fetches the manager and forwards. Codes as in
// manager.h and the transports.
#pragma once

#include <cstdint>

namespace legacymodel {

class IOMsgPreProcessor;
class SubScribeEventCallBack;

uint32_t InitEvModel(int32_t workers);
uint32_t StartEvModel();
uint32_t StopEvModel();
void DestroyEvModel();
// 12 unless running; else 0 a socket was made, 72 the address had one, 33
// failure. Null ip: any address.
uint32_t SetDefaultLocalUdpAddr(const char* ip, int32_t port);
// 12 unless running; else 0 listening, 8 IP or port 0, 53 failure.
uint32_t SetDefaultLocalTcpAddr(const char* ip, int32_t port);
// False for null or a state other than initialised or running.
bool AddIOMsgPreProcessor(IOMsgPreProcessor* preprocessor);
void SetSubScribeEventCallBack(SubScribeEventCallBack* subscriber);
uint32_t PostSessionMsg(uint32_t dst_sid, uint32_t msg_id, const void* data, uint32_t length, uint8_t shared);

}  // namespace legacymodel
