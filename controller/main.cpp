// kivrel-host: loads a device plug-in the way the monitoring controller does,
// hands the device a cached data block and shows every call it makes into
// the host.

#include <dlfcn.h>

#include <json/json.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime/tracing_services.h"
#include "host/services.h"
#include "host/velk_device.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

std::string plugin_beside(const char* program) {
  const std::string path(program);
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
         "/kivrel.so";
}

std::string read_block(const std::string& path) {
  if (path.empty()) return std::string(558, '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = plugin_beside(argv[0]);
  std::string cache;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--plugin") plugin = argv[i + 1];
    else if (flag == "--cache") cache = argv[i + 1];
  }
  try {
    void* library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<GetProviders>(dlsym(library, "get_providers"));
    if (get == nullptr) throw std::runtime_error(plugin + " has no get_providers");
    auto providers = get();
    auto& provider = dynamic_cast<VelkSPDeviceProvider&>(*providers.at(0));
    std::unique_ptr<VelkSPDevice> device(provider.create());

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    host::TracingServices trace(host::default_services(), [&](const Json::Value& call) {
      std::cerr << Json::writeString(writer, call) << '\n';
    });
    device->AttachServices(&trace);
    device->Init({}, 1, Json::Value(Json::objectValue));
    std::cerr << "device type: " << device->DeviceType() << '\n';
    const bool taken = device->LoadFromCache(read_block(cache));
    std::cerr << "cached block taken: " << (taken ? "yes" : "no") << '\n';
    return taken ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "kivrel-host: " << error.what() << '\n';
    return 2;
  }
}
