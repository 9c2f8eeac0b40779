// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// A fixed-capacity ring of Linux input events. One fill() reads every whole
// event that fits in a single read(); readEvent()/next() hand them out in
// place, in arrival order, without copying.
#ifndef BRELT_SENSORS_INPUTEVENTCIRCULARREADER_H
#define BRELT_SENSORS_INPUTEVENTCIRCULARREADER_H

#include <linux/input.h>
#include <sys/types.h>

#include <memory>

class InputEventCircularReader {
public:
    explicit InputEventCircularReader(size_t capacity);
    InputEventCircularReader(const InputEventCircularReader&) = delete;
    InputEventCircularReader& operator=(const InputEventCircularReader&) = delete;

    // Reads from fd once, for at most the free room. Returns the number of
    // events added, -errno when the read fails, -EINVAL when it returns a
    // partial event (those bytes are dropped); the ring is unchanged then.
    // Blocks if fd is a blocking descriptor without data.
    ssize_t fill(int fd);
    // Points *event at the oldest held event; 1 if there is one, else 0.
    int readEvent(const input_event** event);
    // Steps past the event readEvent() returned.
    void next();

private:
    const size_t capacity;
    // Twice the capacity: a read that starts at writePos (never beyond
    // ringEnd) always has room for freeSlots events.
    std::unique_ptr<input_event[]> buffer;
    input_event* const ringStart;
    input_event* const ringEnd;
    input_event* writePos;
    const input_event* readPos;
    size_t freeSlots;
};

#endif
