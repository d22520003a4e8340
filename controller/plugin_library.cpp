/*
 * Finds and loads the plug-in, and makes Modbus devices from the providers it offers. The
 * constructor opens the library and fetches the providers; CreateDevice asks them in turn. A
 * device's code lives in the library, so it must be destroyed before the PluginLibrary that made
 * it.
 */
#include "controller/plugin_library.h"

#include <dlfcn.h>

#include <filesystem>

#include "controller/startup_error.h"

namespace controller {

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

constexpr const char* kPluginName = "kivrel.so";

}  // namespace

std::string default_plugin_path() {
  std::error_code failed;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  // A name without a slash makes dlopen search its library paths.
  if (failed) return kPluginName;
  const std::filesystem::path beside = program.parent_path() / kPluginName;
  if (std::filesystem::exists(beside, failed)) return beside.string();
  return (program.parent_path() / KIVREL_PLUGIN_FROM_PROGRAM / kPluginName)
      .lexically_normal()
      .string();
}

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw StartupError("cannot load plug-in: " + std::string(dlerror()));
  dlerror();
  auto get = reinterpret_cast<GetProviders>(dlsym(handle_, "get_providers"));
  if (get == nullptr) {
    dlclose(handle_);
    throw StartupError("plug-in " + path + " has no get_providers");
  }
  providers_ = get();
}

PluginLibrary::~PluginLibrary() {
  // The providers' destructors are in the library too, so they are released before it is unloaded.
  providers_.clear();
  dlclose(handle_);
}

std::unique_ptr<SPModbus> PluginLibrary::CreateDevice() const {
  for (const auto& provider : providers_) {
    const auto* maker = dynamic_cast<const VelkSPDeviceProvider*>(provider.get());
    if (maker == nullptr) continue;
    // Ownership passes to the caller only once the cast succeeds; a device of another kind is
    // deleted here and the next provider is tried.
    std::unique_ptr<VelkSPDevice> device(maker->create());
    if (auto* modbus = dynamic_cast<SPModbus*>(device.get())) {
      device.release();
      return std::unique_ptr<SPModbus>(modbus);
    }
  }
  throw StartupError("plug-in " + path_ + " offers no Modbus device");
}

}  // namespace controller
