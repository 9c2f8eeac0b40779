// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "InputEventCircularReader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

// The ring is the first capacity slots of the buffer. An empty ring has readPos equal to writePos
// and freeSlots equal to capacity.
InputEventCircularReader::InputEventCircularReader(size_t capacity)
    : capacity(capacity),
      buffer(new input_event[capacity * 2]),
      ringStart(buffer.get()),
      ringEnd(buffer.get() + capacity),
      writePos(ringStart),
      readPos(ringStart),
      freeSlots(capacity)
{
}

ssize_t InputEventCircularReader::fill(int fd)
{
    if (freeSlots == 0) {
        return 0;
    }
    const ssize_t nread = read(fd, writePos, freeSlots * sizeof(input_event));
    if (nread < 0) {
        return -errno;
    }
    if (nread % sizeof(input_event) != 0) {
        return -EINVAL;
    }
    const size_t count = size_t(nread) / sizeof(input_event);
    if (count == 0) {
        return 0;
    }
    freeSlots -= count;
    writePos += count;
    // Events that landed past ringEnd belong at the start of the ring.
    if (writePos > ringEnd) {
        // Example with capacity 4: writePos at slot 3 and two events read puts writePos at slot 5.
        // One event is wrapped, so it is copied to slot 0 and writePos becomes slot 1.
        const size_t wrapped = size_t(writePos - ringEnd);
        memcpy(ringStart, ringEnd, wrapped * sizeof(input_event));
        writePos = ringStart + wrapped;
    }
    return ssize_t(count);
}

int InputEventCircularReader::readEvent(const input_event** event)
{
    *event = readPos;
    // Emptiness is told by freeSlots alone, because readPos equals writePos both when the ring is
    // empty and when it is full.
    return freeSlots < capacity ? 1 : 0;
}

void InputEventCircularReader::next()
{
    ++readPos;
    ++freeSlots;
    // Wraps at ringEnd because fill() has already copied the overflowed events to ringStart.
    if (readPos >= ringEnd) {
        readPos = ringStart;
    }
}
