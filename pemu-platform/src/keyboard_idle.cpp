#include "pemu/platform/keyboard_idle.hpp"

#include <dlfcn.h>

#include <mutex>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace pemu::platform {

namespace {

// The libraries are loaded on first use, so a daemon on a machine without
// X (or without libXss) runs unchanged and simply finds no idle time.
struct XScreenSaver {
    using OpenDisplay = Display* (*)(const char*);
    using RootWindow = Window (*)(Display*);
    using Free = int (*)(void*);
    using QueryExtension = Bool (*)(Display*, int*, int*);
    using AllocInfo = XScreenSaverInfo* (*)();
    using QueryInfo = Status (*)(Display*, Drawable, XScreenSaverInfo*);

    OpenDisplay open_display = nullptr;
    RootWindow root_window = nullptr;
    Free free = nullptr;
    QueryExtension query_extension = nullptr;
    AllocInfo alloc_info = nullptr;
    QueryInfo query_info = nullptr;
    Display* display = nullptr;
    XScreenSaverInfo* info = nullptr;

    bool load() {
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* xss = x11 != nullptr ? ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (xss == nullptr) return false;
        open_display = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
        root_window = reinterpret_cast<RootWindow>(::dlsym(x11, "XDefaultRootWindow"));
        free = reinterpret_cast<Free>(::dlsym(x11, "XFree"));
        query_extension = reinterpret_cast<QueryExtension>(::dlsym(xss, "XScreenSaverQueryExtension"));
        alloc_info = reinterpret_cast<AllocInfo>(::dlsym(xss, "XScreenSaverAllocInfo"));
        query_info = reinterpret_cast<QueryInfo>(::dlsym(xss, "XScreenSaverQueryInfo"));
        if (!open_display || !root_window || !free || !query_extension || !alloc_info || !query_info) return false;
        // XOpenDisplay reads DISPLAY itself; without it there is nobody at a
        // keyboard we could interrupt.
        display = open_display(nullptr);
        if (display == nullptr) return false;
        int event_base = 0;
        int error_base = 0;
        if (!query_extension(display, &event_base, &error_base)) return false;
        info = alloc_info();
        return info != nullptr;
    }
};

std::mutex x_lock;

}  // namespace

std::optional<double> keyboard_idle_seconds() {
    static XScreenSaver* x = [] {
        auto* made = new XScreenSaver();  // kept for the process's life
        if (!made->load()) made->info = nullptr;
        return made;
    }();
    if (x->info == nullptr) return std::nullopt;
    const std::lock_guard guard(x_lock);
    if (x->query_info(x->display, x->root_window(x->display), x->info) == 0) return std::nullopt;
    return static_cast<double>(x->info->idle) / 1000.0;
}

}  // namespace pemu::platform
