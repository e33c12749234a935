#include "DisplayBusHandshake.h"

#include <atomic>
#include <cstdio>

bool DisplayBusHandshake::map(const std::string& recordName) {
    name = recordName;
    SharedMemoryBlock::Sharing sharing;
    sharing.mode = 0; // root's only, as the daemon makes it
    sharing.unlinkWhenDone = false;
    if (!block.open(name, SIZE, SIZE, sharing)) {
        printf("Could not open the shared record %s: %s; the daemon cannot borrow the display's bus\n", name.c_str(),
               block.error().c_str());
        return false;
    }
    return true;
}

void DisplayBusHandshake::afterMend() {
    if (block.lostSharing()) {
        printf("The shared record %s was replaced under the front panel; mapping it again\n", name.c_str());
        map(name);
    } else {
        printf("The shared record %s was cut short by another process; it has its size back\n", name.c_str());
    }
    fflush(stdout);
    // What this side wrote went with the cut: write it again.
    field(0).store(written[0]);
    field(4).store(written[1]);
}

std::atomic_ref<int32_t> DisplayBusHandshake::field(size_t offset) const noexcept {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(block.data() + offset));
}

int DisplayBusHandshake::load(size_t offset) noexcept {
    if (!block.isOpen()) {
        return 0;
    }
    int v = field(offset).load();
    // A fault in that access was mended already; the value read is the
    // mended record's.
    if (block.takeMended()) {
        afterMend();
        v = field(offset).load();
    }
    return v;
}

void DisplayBusHandshake::store(size_t offset, int v) noexcept {
    written[offset / 4] = v;
    if (!block.isOpen()) {
        return;
    }
    field(offset).store(v);
    if (block.takeMended()) {
        afterMend();
    }
}
