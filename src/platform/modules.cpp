// Modules: the library itself, the built-in stack module and shared objects loaded by name, each
// with a 16-bit handle and its resources; string resources are read through them.
#include <dlfcn.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "../../resources/library_resources.h"

namespace {

// Error codes of the original platform's module loader (handles below 32).
constexpr uint16_t FILE_NOT_FOUND = 2;
constexpr uint16_t OUT_OF_MEMORY = 8;
constexpr uint16_t INVALID_FORMAT = 11;

constexpr uint16_t LIBRARY_HANDLE = MODULE_FIRST_VALID;
constexpr uint16_t STACK_HANDLE = MODULE_FIRST_VALID + 1;
constexpr uint16_t FIRST_LOADED_HANDLE = MODULE_FIRST_VALID + 2;
constexpr const char *STACK_MODULE_NAME = "sockdos.dll";

struct Module {
    void *object;  // dlopen handle; nullptr when the entry is free
    int references;
    const nl_module_resources *resources;
    char path[platform_internal::PATH_SIZE];  // the file it was loaded from, for diagnostics
};

// Trivial types only: the library's unload (an ELF destructor) frees modules after this file's
// C++ destructors could have run.
Module loaded[16];
int stack_references;

Module *find_loaded(uint16_t handle) {
    if (handle < FIRST_LOADED_HANDLE) return nullptr;
    std::size_t index = handle - FIRST_LOADED_HANDLE;
    if (index >= std::size(loaded) || loaded[index].object == nullptr) return nullptr;
    return &loaded[index];
}

// A resource block the library can read without walking off its tables.
bool usable(const nl_module_resources *r) {
    return r != nullptr && r->format_version == QNETLIB_RESOURCES_VERSION && r->string_count >= 0 &&
           (r->string_count == 0 || r->strings != nullptr) && r->dialog_count >= 0 &&
           (r->dialog_count == 0 || r->dialogs != nullptr);
}

uint16_t load_shared_object(const char *name) {
    platform_internal::PathBuffer path;
    if (!platform_internal::resolve_module_file(name, path)) return FILE_NOT_FOUND;
    void *object = dlopen(path.data(), RTLD_NOW | RTLD_LOCAL);
    if (object == nullptr) return INVALID_FORMAT;
    auto *resources =
        static_cast<const nl_module_resources *>(dlsym(object, QNETLIB_RESOURCES_SYMBOL));
    if (!usable(resources)) {
        dlclose(object);
        return INVALID_FORMAT;
    }
    // The same object loaded again keeps its handle and counts one more reference; the loader's
    // own count is held once per entry.
    Module *free_entry = nullptr;
    for (Module &m : loaded) {
        if (m.object == object) {
            dlclose(object);
            ++m.references;
            return static_cast<uint16_t>(FIRST_LOADED_HANDLE + (&m - loaded));
        }
        if (m.object == nullptr && free_entry == nullptr) free_entry = &m;
    }
    if (free_entry == nullptr) {
        dlclose(object);
        return OUT_OF_MEMORY;
    }
    *free_entry = Module{object, 1, resources, {}};
    std::memcpy(free_entry->path, path.data(), sizeof free_entry->path - 1);
    return static_cast<uint16_t>(FIRST_LOADED_HANDLE + (free_entry - loaded));
}

}  // namespace

uint16_t platform_library_instance() {
    return LIBRARY_HANDLE;
}

uint16_t LoadLibrary(const char *name) {
    if (name == nullptr || name[0] == '\0') return FILE_NOT_FOUND;
    if (platform_internal::equal_nocase(name, STACK_MODULE_NAME)) {
        ++stack_references;
        return STACK_HANDLE;
    }
    return load_shared_object(name);
}

void FreeLibrary(uint16_t module) {
    if (module == STACK_HANDLE) {
        if (stack_references > 0) --stack_references;
        return;
    }
    Module *m = find_loaded(module);
    if (m == nullptr || --m->references > 0) return;
    dlclose(m->object);
    *m = Module{};
}

const nl_module_resources *platform_module_resources(uint16_t module) {
    if (module == LIBRARY_HANDLE) return library_resources();
    Module *m = find_loaded(module);
    return m != nullptr ? m->resources : nullptr;
}

bool platform_module_loaded(uint16_t module) {
    if (module == LIBRARY_HANDLE) return true;
    if (module == STACK_HANDLE) return stack_references > 0;
    return find_loaded(module) != nullptr;
}

const char *platform_module_path(uint16_t module) {
    if (module == STACK_HANDLE) return STACK_MODULE_NAME;
    Module *m = find_loaded(module);
    return m != nullptr ? m->path : nullptr;
}

int16_t platform_modules_loaded_count() {
    int16_t count = stack_references > 0 ? 1 : 0;
    for (const Module &m : loaded) {
        if (m.object != nullptr) ++count;
    }
    return count;
}

int16_t LoadString(uint16_t instance, uint16_t id, char *out, int16_t size) {
    if (out == nullptr || size <= 0) return 0;
    out[0] = '\0';
    const nl_module_resources *resources = platform_module_resources(instance);
    if (resources == nullptr) return 0;
    for (int16_t i = 0; i < resources->string_count; ++i) {
        const nl_string_row &row = resources->strings[i];
        if (row.id != id || row.text == nullptr) continue;
        std::size_t length = strnlen(row.text, static_cast<std::size_t>(size) - 1);
        std::memcpy(out, row.text, length);
        out[length] = '\0';
        return static_cast<int16_t>(length);
    }
    return 0;
}
