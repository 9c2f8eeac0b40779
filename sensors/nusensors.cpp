// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "nusensors.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <type_traits>

#include "ProximitySensor.h"
#include "VelSensor.h"
#include "log.h"

namespace {

const char kTag[] = "Nusensors";

// The byte activate() writes to end a waiting poll.
const unsigned char kWakeMessage = 0x57;

// How often a waiting poll looks again at a driver descriptor that has hung
// up (a FIFO whose writer left may get a new one).
const int kHungUpRecheckMs = 250;

// What poll reports for a descriptor that has hung up or failed.
const short kHangUp = POLLERR | POLLHUP | POLLNVAL;

// A driver descriptor that has hung up or failed makes every poll return at
// once, with or without POLLIN (a FIFO without writer; a removed input
// device, whose reads all fail, queued events or not). Its driver is asked
// once, as for POLLIN: what it reads comes out, and an input device that
// says it is gone (ENODEV) is left out of the poll for good, since a removed
// evdev node never comes back (the driver keeps and closes its descriptor).
// Any other that gives nothing is left out (descriptor -1, which poll
// ignores) for the rest of one pollEvents call, or until a bounded wait runs
// out, so that the poll thread neither spins nor holds collected events
// back.
class HungUpEntries {
public:
    explicit HungUpEntries(struct pollfd* entries) : entries_(entries)
    {
        for (int& fd : fds_) {
            fd = -1;
        }
    }
    ~HungUpEntries() { restore(); }
    HungUpEntries(const HungUpEntries&) = delete;
    HungUpEntries& operator=(const HungUpEntries&) = delete;

    // Sets aside entry i, whose driver gave nothing from it.
    void setAside(int i)
    {
        fds_[i] = entries_[i].fd;
        entries_[i].fd = -1;
        entries_[i].revents = 0;
    }

    // Leaves entry i out for good.
    void remove(int i)
    {
        fds_[i] = -1;
        entries_[i].fd = -1;
        entries_[i].revents = 0;
    }

    bool any() const
    {
        for (int fd : fds_) {
            if (fd >= 0) {
                return true;
            }
        }
        return false;
    }

    void restore()
    {
        for (int i = 0; i < sensors_poll_context_t::numDrivers; ++i) {
            if (fds_[i] >= 0) {
                entries_[i].fd = fds_[i];
                fds_[i] = -1;
            }
        }
    }

private:
    struct pollfd* entries_;
    int fds_[sensors_poll_context_t::numDrivers];
};

sensors_poll_context_t* contextOf(sensors_poll_device_t* dev)
{
    return reinterpret_cast<sensors_poll_context_t*>(dev);
}

int poll__close(hw_device_t* dev)
{
    delete reinterpret_cast<sensors_poll_context_t*>(dev);
    return 0;
}

int poll__activate(sensors_poll_device_t* dev, int handle, int enabled)
{
    return contextOf(dev)->activate(handle, enabled);
}

int poll__setDelay(sensors_poll_device_t* dev, int handle, int64_t ns)
{
    return contextOf(dev)->setDelay(handle, ns);
}

int poll__poll(sensors_poll_device_t* dev, sensors_event_t* data, int count)
{
    return contextOf(dev)->pollEvents(data, count);
}

}  // namespace

// The record pointer the service holds is the context's address.
static_assert(std::is_standard_layout<sensors_poll_context_t>::value, "context must be standard-layout");
static_assert(offsetof(sensors_poll_context_t, device) == 0, "the device record must come first");

const int32_t sensors_poll_context_t::slotOfHandle[11] = {
    velSlot, velSlot, velSlot, -EINVAL, -EINVAL, -EINVAL, -EINVAL, proximitySlot, velSlot, velSlot, velSlot,
};

sensors_poll_context_t::sensors_poll_context_t() : firstSlot(proximitySlot)
{
    drivers[proximitySlot] = new ProximitySensor();
    pollEntries[proximitySlot] = {drivers[proximitySlot]->getFd(), POLLIN, 0};
    drivers[velSlot] = new VelSensor();
    pollEntries[velSlot] = {drivers[velSlot]->getFd(), POLLIN, 0};

    int wakeFds[2];
    if (pipe2(wakeFds, O_CLOEXEC) < 0) {
        LOGE(kTag, "error creating wake pipe (%s)", strerror(errno));
        // Without a pipe poll ignores the entry and every wake write fails
        // (and is logged) instead of touching someone else's descriptor.
        wakeFds[0] = -1;
        wakeFds[1] = -1;
    } else {
        fcntl(wakeFds[0], F_SETFL, O_NONBLOCK);
        fcntl(wakeFds[1], F_SETFL, O_NONBLOCK);
    }
    wakeWriteFd = wakeFds[1];
    pollEntries[wakeEntry] = {wakeFds[0], POLLIN, 0};
}

sensors_poll_context_t::~sensors_poll_context_t()
{
    for (SensorBase*& driver : drivers) {
        delete driver;
        driver = nullptr;
    }
    if (pollEntries[wakeEntry].fd >= 0) {
        close(pollEntries[wakeEntry].fd);
    }
    if (wakeWriteFd >= 0) {
        close(wakeWriteFd);
    }
}

int sensors_poll_context_t::slotFor(int handle)
{
    if (handle < 0 || handle >= int(sizeof(slotOfHandle) / sizeof(slotOfHandle[0]))) {
        return -EINVAL;
    }
    return slotOfHandle[handle];
}

int sensors_poll_context_t::activate(int handle, int enabled)
{
    const int slot = slotFor(handle);
    if (slot < 0) {
        return slot;
    }
    const int err = drivers[slot]->enable(handle, enabled);
    if (enabled == 0 || err != 0) {
        return err;
    }
    // A sensor just switched on may hold an event its descriptor will not
    // announce: make a waiting poll return and ask the drivers again.
    if (write(wakeWriteFd, &kWakeMessage, 1) < 0) {
        LOGE(kTag, "error sending wake message (%s)", strerror(errno));
    }
    return 0;
}

int sensors_poll_context_t::setDelay(int handle, long long ns)
{
    const int slot = slotFor(handle);
    if (slot < 0) {
        return slot;
    }
    return drivers[slot]->setDelay(handle, ns);
}

int sensors_poll_context_t::pollEvents(sensors_event_t* data, int count)
{
    // A negative room would let a driver write where the caller has none.
    if (count < 0) {
        return -EINVAL;
    }
    if (count == 0) {
        return 0;
    }
    for (;;) {
        const int collected = collect(data, count);
        if (collected <= 0) {
            return collected;
        }
        const int kept = dropSwitchedOff(data, collected);
        if (kept > 0) {
            return kept;
        }
        // Nothing left to hand back: wait for what comes next.
    }
}

int sensors_poll_context_t::collect(sensors_event_t* data, int count)
{
    HungUpEntries hungUp(pollEntries);
    refreshReadiness();
    const int first = firstSlot;
    int filledBy = proximitySlot;
    int collected = 0;
    while (count > 0) {
        const int collectedBefore = collected;
        for (int k = 0; k < numDrivers && count > 0; ++k) {
            const int i = (first + k) % numDrivers;
            SensorBase* const driver = drivers[i];
            const short revents = pollEntries[i].revents;
            if (!((revents & (POLLIN | kHangUp)) || driver->hasPendingEvents())) {
                continue;
            }
            int nb = driver->readEvents(data, count);
            if (nb == -ENODEV) {
                hungUp.remove(i);
            } else if (nb <= 0 && (revents & kHangUp)) {
                hungUp.setAside(i);
            }
            // A failed read yields nothing from this driver in this pass.
            if (nb < 0) {
                nb = 0;
            }
            if (nb < count) {
                // Drained: the next poll says whether there is more. A driver
                // that filled the room keeps POLLIN and is read again.
                pollEntries[i].revents = 0;
            } else {
                filledBy = i;
            }
            count -= nb;
            collected += nb;
            data += nb;
        }
        if (count == 0) {
            break;
        }
        // With events in hand, a pass that added none ends the call: a
        // descriptor that stays busy without giving events (a storm of wake
        // bytes, packets no published sensor takes, junk) must not hold them
        // back. What it has is read by the next call.
        if (collected > 0 && collected == collectedBefore) {
            break;
        }
        // Wait only while there is nothing to hand back.
        const int timeout = collected ? 0 : hungUp.any() ? kHungUpRecheckMs : -1;
        const int n = poll(pollEntries, numEntries, timeout);
        if (n < 0) {
            const int err = errno;
            LOGE(kTag, "poll() failed (%s)", strerror(err));
            // Events already in the caller's buffer must not be lost.
            return collected ? collected : -err;
        }
        if (pollEntries[wakeEntry].revents & POLLIN) {
            drainWakePipe();
        }
        if (n == 0) {
            if (collected) {
                break;
            }
            // The bounded wait ran out: look at the hung-up entries again.
            hungUp.restore();
        }
    }
    // A driver that fills the room call after call (a backlog in the pipe,
    // with room for one event) must not keep the other waiting: the next
    // call asks the other first. Either waits at most one call so.
    firstSlot = count == 0 ? (filledBy + 1) % numDrivers : proximitySlot;
    return collected;
}

// Entries that kept POLLIN since the last call (their driver filled the room
// and may hold more than its descriptor shows) are read without a poll; the
// others' readiness is that of the last poll, and is looked at again here
// without waiting. Only a call that begins with a kept POLLIN pays for this
// poll, one per call at most.
void sensors_poll_context_t::refreshReadiness()
{
    short kept[numDrivers];
    bool any = false;
    for (int i = 0; i < numDrivers; ++i) {
        kept[i] = pollEntries[i].revents;
        any = any || (kept[i] & POLLIN);
    }
    if (!any) {
        return;
    }
    // A failed poll changes nothing; the call's own poll reports it.
    if (poll(pollEntries, numDrivers, 0) < 0) {
        for (int i = 0; i < numDrivers; ++i) {
            pollEntries[i].revents = 0;
        }
    }
    for (int i = 0; i < numDrivers; ++i) {
        pollEntries[i].revents |= kept[i];
    }
}

// A sensor switched off while the call collected (activate on another
// thread) may have given events before its switch took effect in its
// driver: once activate(h, 0) has returned, none of h may come out of a
// call that had not returned yet. A switch-off between this look and the
// return can still let one through.
int sensors_poll_context_t::dropSwitchedOff(sensors_event_t* data, int collected) const
{
    int kept = 0;
    for (int i = 0; i < collected; ++i) {
        const int slot = slotFor(data[i].sensor);
        if (slot >= 0 && !drivers[slot]->isEnabled(data[i].sensor)) {
            continue;
        }
        if (kept != i) {
            data[kept] = data[i];
        }
        ++kept;
    }
    return kept;
}

// Takes one wake message per pass.
void sensors_poll_context_t::drainWakePipe()
{
    unsigned char msg;
    const ssize_t r = read(pollEntries[wakeEntry].fd, &msg, 1);
    if (r < 0) {
        LOGE(kTag, "error reading from wake pipe (%s)", strerror(errno));
    } else if (r == 1 && msg != kWakeMessage) {
        LOGE(kTag, "unknown message on wake queue (0x%02x)", msg);
    }
    pollEntries[wakeEntry].revents = 0;
}

extern "C" int init_nusensors(const hw_module_t* module, hw_device_t** device)
{
    sensors_poll_context_t* dev = new sensors_poll_context_t();
    memset(&dev->device, 0, sizeof(dev->device));
    dev->device.common.tag = HARDWARE_DEVICE_TAG;
    dev->device.common.version = 0;
    dev->device.common.module = const_cast<hw_module_t*>(module);
    dev->device.common.close = poll__close;
    dev->device.activate = poll__activate;
    dev->device.setDelay = poll__setDelay;
    dev->device.poll = poll__poll;
    *device = &dev->device.common;
    return 0;
}
