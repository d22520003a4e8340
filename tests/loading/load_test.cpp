// The built plug-in, as a host program loads it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/velk_device.h"
#include "tests/loading/elf_dynamic.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

TEST(PluginLoading, LoadsResolvesEverythingAndMakesADevice) {
  void* library = dlopen(KIVREL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto get = reinterpret_cast<GetProviders>(dlsym(library, "get_providers"));
  ASSERT_NE(get, nullptr) << dlerror();
  {
    auto providers = get();
    ASSERT_EQ(providers.size(), 1u);
    auto* provider = dynamic_cast<VelkSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(provider, nullptr);
    std::unique_ptr<VelkSPDevice> device(provider->create());
    EXPECT_EQ(device->DeviceType(), "kivrel");
    EXPECT_FALSE(device->LoadFromCache(std::string(557, '\0')));
  }
  dlclose(library);
}

TEST(PluginLoading, DynamicSectionNamesOnlyTheSystemLibraries) {
  const auto dynamic = test_support::read_dynamic_section(KIVREL_PLUGIN_PATH);
  EXPECT_EQ(dynamic.soname, "kivrel.so");
  const std::vector<std::string> allowed = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                            "libc.so.6"};
#ifndef KIVREL_SANITIZED
  for (const auto& needed : dynamic.needed)
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), needed), allowed.end()) << needed;
#endif
}

// The entry, and the type information a host's dynamic_cast of a provider
// meets: Provider and VelkSPDeviceProvider. Nothing else of the plug-in can
// take the place of the host's own copies.
TEST(PluginLoading, ExportsOnlyItsEntryAndTheProvidersTypeInformation) {
  auto exported = test_support::read_dynamic_section(KIVREL_PLUGIN_PATH).defined_symbols;
  std::sort(exported.begin(), exported.end());
  EXPECT_EQ(exported, (std::vector<std::string>{"_ZTI20VelkSPDeviceProvider", "_ZTI8Provider",
                                                "get_providers"}));
}

}  // namespace
