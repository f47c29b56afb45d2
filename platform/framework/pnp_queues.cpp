// Where the device's power events meet its queues and its node's
// resources: one small function each, over the queues of the device.
#include <algorithm>

#include "platform/framework/impl.h"
#include "platform/framework/pnp.h"
#include "platform/framework/resources.h"

namespace vxa::fx {
namespace {

// Walks the whole object table and keeps the queues whose device handle equals this device's. The
// result is a snapshot of shared pointers: each queue stays alive while a caller works through the
// list, and a queue inserted later is not in it.
std::vector<std::shared_ptr<FxQueue>> QueuesOf(FxDevice& device)
{
    std::vector<std::shared_ptr<FxQueue>> queues;
    const WDFDEVICE handle = device.HandleAs<WDFDEVICE>();
    for (const auto& live : Objects().Live()) {
        // The list from Live() is looked up again handle by handle, and an entry that yields null
        // is skipped before its type is read.
        ObjectPtr object = Objects().Peek(live.handle);
        if (object != nullptr && object->Type() == ObjectType::Queue) {
            auto queue = std::static_pointer_cast<FxQueue>(object);
            if (queue->Device() == handle) {
                queues.push_back(std::move(queue));
            }
        }
    }
    return queues;
}

}  // namespace

void PowerDownQueues(FxDevice& device)
{
    for (auto& queue : QueuesOf(device)) {
        queue->PowerDown();
    }
}

void PowerUpQueues(FxDevice& device)
{
    for (auto& queue : QueuesOf(device)) {
        queue->PowerUp();
    }
}

void PurgeQueues(FxDevice& device)
{
    for (auto& queue : QueuesOf(device)) {
        queue->Purge();
    }
}

bool RequestsInProgress(FxDevice& device)
{
    // The first queue that answers true ends the scan; a device without queues reports false.
    for (auto& queue : QueuesOf(device)) {
        if (queue->RequestsInProgress()) {
            return true;
        }
    }
    return false;
}

bool RequestsHeld(FxDevice& device)
{
    for (auto& queue : QueuesOf(device)) {
        if (queue->Dispatcher().RequestsHeld()) {
            return true;
        }
    }
    return false;
}

Ticks LastIoCompletion(FxDevice& device)
{
    // Starting from 0 makes a device without queues report 0. OnRequestGone stores a time for
    // power-managed queues only, so completions on other queues do not move this value forward.
    Ticks last = 0;
    for (auto& queue : QueuesOf(device)) {
        last = std::max(last, queue->Dispatcher().LastCompletion());
    }
    return last;
}

std::pair<WDFCMRESLIST, WDFCMRESLIST> CreateStartResources(FxDevice& device)
{
    return CreateResourceLists(device);
}

void DeleteStartResources(WDFCMRESLIST raw, WDFCMRESLIST translated)
{
    constexpr CallSite site = CallSite::current();
    // Either handle may be null, and the other one is still deleted.
    for (WDFCMRESLIST list : {raw, translated}) {
        if (list != nullptr) {
            Objects().Delete(WdfObjectFromHandle(list), site, false);
        }
    }
}

}  // namespace vxa::fx
