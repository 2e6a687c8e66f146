/*
 * Implements the libftdi calls for listing, opening and closing bridges on top of one in-memory
 * bus record. Listing hands out small records disguised as libusb devices, each remembering the
 * context that found it; opening copies that session into a handle, and closing or freeing a
 * context is checked against those handles. Misuse is written down as a fault and the call still
 * goes through, so a test can inspect the counts and faults afterwards.
 */
#include "devices/bus/libftdi_fake.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <libftdi1/ftdi.h>
#include <memory>
#include <set>

namespace libftdi_fake {
namespace {

// What a libusb_device pointer from this fake really points at. It is owned by the device list and
// dies with it.
struct bridge {
    ftdi_context* session;
    std::size_t index;
};

// The two contexts differ when a bridge was opened on another context than its finder. Closing
// matches opened_on, while the check in ftdi_free matches session.
struct handle {
    ftdi_context* opened_on;
    ftdi_context* session;
};

struct bus {
    std::size_t bridges = 0;
    std::set<ftdi_context*> contexts;
    std::vector<handle> handles;
    std::vector<std::string> faults;
};

// One instance for the whole process, built on first use; its contents carry over from test to
// test until reset() clears them.
bus& the_bus() {
    static bus b;
    return b;
}

} // namespace

void reset(std::size_t bridges) {
    bus& b = the_bus();
    b.bridges = bridges;
    b.contexts.clear();
    b.handles.clear();
    b.faults.clear();
}

std::size_t contexts_alive() {
    return the_bus().contexts.size();
}

std::size_t handles_open() {
    return the_bus().handles.size();
}

const std::vector<std::string>& faults() {
    return the_bus().faults;
}

} // namespace libftdi_fake

using libftdi_fake::the_bus;

ftdi_context* ftdi_new() {
    // Allocated with calloc to pair with std::free in ftdi_free, and zeroed so that no field holds
    // garbage.
    auto* ctx = static_cast<ftdi_context*>(std::calloc(1, sizeof(ftdi_context)));
    the_bus().contexts.insert(ctx);
    return ctx;
}

void ftdi_free(ftdi_context* ctx) {
    auto& b = the_bus();
    // Looks for handles before the context is forgotten. The handle stays recorded after the
    // fault, so handles_open() still counts it.
    if (std::any_of(b.handles.begin(), b.handles.end(),
                    [ctx](const libftdi_fake::handle& h) { return h.session == ctx; })) {
        b.faults.push_back("context freed under an open handle of its session");
    }
    b.contexts.erase(ctx);
    std::free(ctx);
}

int ftdi_usb_find_all(ftdi_context* ctx, ftdi_device_list** list, int, int) {
    auto& b = the_bus();
    *list = nullptr;
    // Counting down while prepending leaves the list in ascending order: for 3 bridges, i runs 2,
    // 1, 0 and the list reads 0, 1, 2. With no bridges the list stays null.
    for (std::size_t i = b.bridges; i-- > 0;) {
        auto* item = new ftdi_device_list;
        item->dev = reinterpret_cast<libusb_device*>(new libftdi_fake::bridge{ctx, i});
        item->next = *list;
        *list = item;
    }
    return static_cast<int>(b.bridges);
}

void ftdi_list_free2(ftdi_device_list* list) {
    while (list != nullptr) {
        // Read before the delete, since the item is gone afterwards. The bridge must be deleted
        // through its real type.
        ftdi_device_list* next = list->next;
        delete reinterpret_cast<libftdi_fake::bridge*>(list->dev);
        delete list;
        list = next;
    }
}

int ftdi_usb_get_strings(ftdi_context*, libusb_device* dev, char*, int, char* description,
                         int description_size, char* serial, int serial_size) {
    const std::string name =
        "bridge " + std::to_string(reinterpret_cast<libftdi_fake::bridge*>(dev)->index);
    // Either buffer may be null and is then skipped; snprintf cuts a long name to the given size
    // and terminates it.
    if (description != nullptr) {
        std::snprintf(description, static_cast<std::size_t>(description_size), "%s", name.c_str());
    }
    if (serial != nullptr) {
        std::snprintf(serial, static_cast<std::size_t>(serial_size), "%s", name.c_str());
    }
    return 0;
}

int ftdi_usb_open_dev(ftdi_context* ctx, libusb_device* dev) {
    auto& b = the_bus();
    const auto* found = reinterpret_cast<libftdi_fake::bridge*>(dev);
    if (found->session != ctx) {
        b.faults.push_back("bridge opened on another context than the one that found it");
    }
    // The session is copied out of the bridge, so the handle stays valid after the device list is
    // freed.
    b.handles.push_back({ctx, found->session});
    return 0;
}

int ftdi_usb_close(ftdi_context* ctx) {
    auto& b = the_bus();
    // Drops the handles opened on this context; closing a context without one changes nothing and
    // still returns 0.
    b.handles.erase(
        std::remove_if(b.handles.begin(), b.handles.end(),
                       [ctx](const libftdi_fake::handle& h) { return h.opened_on == ctx; }),
        b.handles.end());
    return 0;
}
