#pragma once
// A device plug-in, loaded the way the monitoring controller loads one: by
// path with dlopen, its providers from get_providers.

#include <memory>
#include <string>
#include <vector>

#include "host/velk_device.h"

namespace controller {

class PluginLibrary {
 public:
  // Throws StartupError for a file that does not load or offers no provider.
  explicit PluginLibrary(const std::string& path);
  // Every device created must be gone by now.
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return path_; }
  // A new device, constructed but not initialised.
  std::unique_ptr<SPModbus> CreateDevice() const;

 private:
  std::string path_;
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
};

// The plug-in used when none is named: kivrel.so beside this program, as in
// the build tree, or else where the installation puts it.
std::string default_plugin_path();

}  // namespace controller
