/*
 * Gives null for any node and flags, without looking at either.
 */
#include "platform/device/deviceclient.h"

namespace Orvane14 {

Ref<DeviceClient> DeviceClient::create(const Ref<String>&, u32) { return nullptr; }

}  // namespace Orvane14
